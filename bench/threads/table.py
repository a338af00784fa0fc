#!/usr/bin/env python3
"""The table of threads_bench's RecognitionUnderLoad runs (its JSON output files, any number):
one row per affinity set and load, the meter's median reading and the rule's thread counts, each
fixed count's median seconds for 4 s / 10 s of audio, the rule's, the rule over the best fixed
count (goal: within 1.25x, and 1.10x on an idle set; pinned loads are shown against the same goal
but are not a real load), the rule's picks priced at the fixed counts' median times of the same run
over the best (the median of its picks' prices; this takes out the noise between two measurements of
the same count, and leaves out picks that are no fixed count), and each of the rule's recognitions
as audio:meter>threads."""
import re
import statistics
import sys

from reports import benchmarks

ORDER = {"moving": 0, "build": 1, "pinned": 2}


def rows(files):
    for file in files:
        # table.sh names each output after its processor list and load: set-<list>-<kind><n>.json
        name = re.sub(r"^.*set-|-(moving|build|pinned)\d+\.json$|\.json$", "", file)
        for run in benchmarks(file):
            match = re.match(r"RecognitionUnderLoad/(moving|build|pinned):(\d+)", run.get("name", ""))
            if not match:
                continue
            yield int(run.get("processors", 0)), name, ORDER[match.group(1)], match.group(1), int(match.group(2)), run


def describe(kind, count):
    if kind == "build":
        return f"`ninja -j{count}`"
    return f"{count} {kind}"


def priced(run, audio):
    """The median price of the rule's picks for `audio` ("4s") at the fixed counts' times, over the best."""
    picks = [int(t) for a, t in re.findall(r"(\d+s):[\d.]+>(\d+)", run.get("label", "")) if a == audio]
    prices = [run[f"t{t}_{audio}"] for t in picks if f"t{t}_{audio}" in run]
    if not prices:
        return "–"
    return f"{statistics.median(prices) / run[f'best_{audio}']:.2f}×"


def main(files):
    print("| processors | load | load average | meter: free | rule's threads | fixed counts: 4 s / 10 s | "
          "rule: 4 s / 10 s | rule ÷ best: 4 s / 10 s | goal | picks at the fixed times ÷ best | "
          "each recognition of the rule |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for processors, name, _, kind, count, run in sorted(rows(files), key=lambda r: r[:3] + (r[4],)):
        counts = sorted(int(k[1:-3]) for k in run if re.fullmatch(r"t\d+_4s", k))
        fixed = " · ".join(f"{c}: {run[f't{c}_4s']:.2f} / {run[f't{c}_10s']:.2f}" for c in counts)
        ratios = [run["rule_vs_best_4s"], run["rule_vs_best_10s"]]
        goal = 1.10 if count == 0 else 1.25
        met = "met" if max(ratios) <= goal else "**missed**"
        low, mid, high = run["rule_threads_min"], run["rule_threads"], run["rule_threads_max"]
        threads = f"{mid:g}" if low == high else f"{mid:g} ({low:g}–{high:g})"
        print(f"| {processors} ({name}) | {describe(kind, count)} | {run['load_before']:.1f}–{run['load_after']:.1f} | "
              f"{run['rule_free']:.2f} | {threads} | {fixed} | {run['rule_4s']:.2f} / {run['rule_10s']:.2f} | "
              f"{ratios[0]:.2f}× / {ratios[1]:.2f}× | {met} (≤ {goal:.2f}×) | "
              f"{priced(run, '4s')} / {priced(run, '10s')} | {run.get('label', '')} |")


if __name__ == "__main__":
    main(sys.argv[1:])
