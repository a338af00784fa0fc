#!/bin/sh
# threads_bench's RecognitionUnderLoad on affinity sets, one after the other, then the table of all
# of them. Usage: bench/threads/table.sh <build tree> <output folder> <processor list>...
# e.g. bench/threads/table.sh build-release /tmp/threads 4-7 4-5+6-7 (MUREL_BENCH_* as threads_bench:
# MUREL_BENCH_LOADS picks the loads, by default moving busy programs and builds for the set's size;
# a list joined by "+" runs its sets at the same time, each with its own loads).
set -eu
[ $# -ge 3 ] || { echo "usage: $0 <build tree> <output folder> <processor list>..." >&2; exit 2; }
build=$1
out=$2
shift 2
mkdir -p "$out"
# Each load in a run of its own, so that what has been measured is kept if the table is cut short.
measure() {
    processors=$1
    loads=$(taskset -c "$processors" "$build/bin/threads_bench" --benchmark_list_tests \
        --benchmark_filter='^RecognitionUnderLoad/' | sed -n 's|^RecognitionUnderLoad/\([a-z]*:[0-9]*\).*|\1|p')
    for load in $loads; do
        MUREL_BENCH_LOADS=$load taskset -c "$processors" "$build/bin/threads_bench" \
            --benchmark_filter='^RecognitionUnderLoad/' --benchmark_out="$out/set-$processors-$(echo "$load" | tr -d :).json" \
            --benchmark_out_format=json >> "$out/set-$processors.txt" 2>&1
    done
}
for step in "$@"; do
    for processors in $(echo "$step" | tr '+' ' '); do measure "$processors" & done
    wait
done
python3 "$(dirname "$0")/table.py" "$out"/set-*.json
