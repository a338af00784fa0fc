#!/usr/bin/env python3
"""The table of threads_bench's RecognitionUnderLoad runs (its JSON output files, any number):
one row per affinity set and busy count, each fixed count's median seconds for 4 s / 10 s of audio,
the rule's, and the rule over the best fixed count (goal: within 1.25x, and 1.10x with none busy)."""
import json
import re
import sys


def rows(files):
    for file in files:
        # table.sh names each output after its processor list and busy count: set-<list>-busy<n>.json
        name = re.sub(r"^.*set-|(-busy\d+)?\.json$", "", file)
        try:
            with open(file) as f:
                report = json.load(f)
        except ValueError:
            print(f"{file}: not a whole report (a run still going or cut short)", file=sys.stderr)
            continue
        for run in report.get("benchmarks", []):
            match = re.match(r"RecognitionUnderLoad/busy:(\d+)", run.get("name", ""))
            if not match or run.get("error_occurred"):
                continue
            yield int(run.get("processors", 0)), name, int(match.group(1)), run


def main(files):
    print("| processors | busy | load | free (meter) | rule's threads | fixed counts: 4 s / 10 s | rule: 4 s / 10 s | "
          "rule ÷ best: 4 s / 10 s | goal |")
    print("|---|---|---|---|---|---|---|---|---|")
    for processors, name, busy, run in sorted(rows(files), key=lambda r: r[:3]):
        counts = sorted(int(k[1:-3]) for k in run if re.fullmatch(r"t\d+_4s", k))
        fixed = " · ".join(f"{c}: {run[f't{c}_4s']:.2f} / {run[f't{c}_10s']:.2f}" for c in counts)
        ratios = [run["rule_vs_best_4s"], run["rule_vs_best_10s"]]
        goal = 1.10 if busy == 0 else 1.25
        met = "met" if max(ratios) <= goal else "**missed**"
        low, mid, high = run["rule_threads_min"], run["rule_threads"], run["rule_threads_max"]
        threads = f"{mid:g}" if low == high else f"{mid:g} ({low:g}–{high:g})"
        print(f"| {processors} ({name}) | {busy} | {run['load_before']:.1f}–{run['load_after']:.1f} | {run['rule_free']:.2f} | "
              f"{threads} | {fixed} | {run['rule_4s']:.2f} / {run['rule_10s']:.2f} | "
              f"{ratios[0]:.2f}× / {ratios[1]:.2f}× | {met} (≤ {goal:.2f}×) |")


if __name__ == "__main__":
    main(sys.argv[1:])
