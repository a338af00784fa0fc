#!/bin/sh
# Short utterances on idle processors, the engine's threads waiting asleep (the program's policy)
# against spinning (OMP_WAIT_POLICY=active). The OpenMP runtime fixes its policy for a whole process,
# so each policy runs in a process of its own: on each set the two alternate, their order swapped
# from pass to pass. Each run recognises 1 s and 2 s of speech with the cap (the set's size), as
# the fixed count and as the program's own choice, MUREL_BENCH_ROUNDS rounds (default 5), each
# recognition after the same second of sampling; idle.py prints the ratios at the end.
# Usage: bench/threads/idle.sh [<Release build tree, default build-release> [<output folder>]]
# (MUREL_BENCH_PASSES passes, default 3; MUREL_BENCH_SETS processor lists, default "0-1 0-3 0-7";
# MUREL_BENCH_AUDIO the seconds of speech, default "1,2").
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-release}
out=${2:-/tmp/murel-threads-idle-$(date +%Y%m%d-%H%M)}
[ -x "$build/bin/threads_bench" ] || { echo "no $build/bin/threads_bench: build it first" >&2; exit 2; }
mkdir -p "$out"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
passes=${MUREL_BENCH_PASSES:-3}
pass=1
while [ "$pass" -le "$passes" ]; do
    for set in ${MUREL_BENCH_SETS:-0-1 0-3 0-7}; do
        n=$(taskset -c "$set" nproc)
        [ "$n" -le 8 ] || n=8
        policies="passive active"
        [ $((pass % 2)) -eq 0 ] && policies="active passive"
        for policy in $policies; do
            OMP_WAIT_POLICY=$policy MUREL_BENCH_AUDIO=${MUREL_BENCH_AUDIO:-1,2} MUREL_BENCH_LOADS=moving:0 \
                MUREL_BENCH_COUNTS=$n MUREL_BENCH_ROUNDS=${MUREL_BENCH_ROUNDS:-5} \
                taskset -c "$set" "$build/bin/threads_bench" --benchmark_filter='^RecognitionUnderLoad/' \
                --benchmark_out="$out/idle-$set-$policy-$pass.json" --benchmark_out_format=json \
                >> "$out/idle.txt" 2>&1
        done
    done
    pass=$((pass + 1))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); every run's output is in $out"
python3 "$root/bench/threads/idle.py" "$out"/idle-*.json
