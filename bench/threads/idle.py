#!/usr/bin/env python3
"""The table of bench/threads/idle.sh's runs (threads_bench JSON files named
idle-<set>-<policy>-<pass>.json): for each set and length of speech, the median seconds of the cap's
recognitions with sleeping waits (OMP_WAIT_POLICY=passive) and with spinning ones (active) over every
pass, their ratio (goal: within 1.05x), each pass's ratio, and the machine's load average during
the runs."""
import collections
import os
import re
import statistics
import sys

from reports import benchmarks


def runs(files):
    for file in files:
        match = re.fullmatch(r"idle-(.+)-(passive|active)-(\d+)\.json", os.path.basename(file))
        if not match:
            continue
        for run in benchmarks(file):
            if run.get("name", "").startswith("RecognitionUnderLoad/"):
                yield match.group(1), match.group(2), int(match.group(3)), run


def main(files):
    # (set, audio) -> policy -> pass -> seconds (the fixed cap's and the program's medians, averaged)
    seconds = collections.defaultdict(lambda: collections.defaultdict(dict))
    sizes, loads = {}, collections.defaultdict(list)
    for processors, policy, number, run in runs(files):
        sizes[processors] = int(run.get("processors", 0))
        loads[processors] += [run.get("load_before", 0.0), run.get("load_after", 0.0)]
        for key in run:
            match = re.fullmatch(r"rule_(\d+)s", key)
            if match:
                audio = int(match.group(1))
                fixed = [run[k] for k in run if re.fullmatch(rf"t\d+_{audio}s", k)]
                seconds[(processors, audio)][policy][number] = statistics.mean([run[key]] + fixed)
    print("| processors | speech | asleep (median s) | spinning (median s) | asleep ÷ spinning | each pass | load average |")
    print("|---|---|---|---|---|---|---|")
    pooled = []
    for (processors, audio), by_policy in sorted(seconds.items(), key=lambda i: (sizes[i[0][0]], i[0][1])):
        asleep, spinning = by_policy.get("passive", {}), by_policy.get("active", {})
        if not asleep or not spinning:
            continue
        ratio = statistics.median(asleep.values()) / statistics.median(spinning.values())
        pooled.append(ratio)
        each = " ".join(f"{asleep[p] / spinning[p]:.2f}" for p in sorted(asleep) if p in spinning)
        load = loads[processors]
        print(f"| {sizes[processors]} ({processors}) | {audio} s | {statistics.median(asleep.values()):.3f} | "
              f"{statistics.median(spinning.values()):.3f} | {ratio:.2f}× | {each} | {min(load):.1f}–{max(load):.1f} |")
    if pooled:
        print(f"\nPooled over the rows: median {statistics.median(pooled):.2f}×, from {min(pooled):.2f}× to {max(pooled):.2f}×.")


if __name__ == "__main__":
    main(sys.argv[1:])
