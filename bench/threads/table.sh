#!/bin/sh
# threads_bench's RecognitionUnderLoad on affinity sets, one after the other, then the table of all
# of them. Usage: bench/threads/table.sh <build tree> <output folder> <processor list>...
# e.g. bench/threads/table.sh build /tmp/threads 0-7 0-1+2-7 0-3 (MUREL_BENCH_* as threads_bench; a
# list joined by "+" runs its sets at the same time).
set -eu
[ $# -ge 3 ] || { echo "usage: $0 <build tree> <output folder> <processor list>..." >&2; exit 2; }
build=$1
out=$2
shift 2
mkdir -p "$out"
# A list joined by "+" runs its sets at the same time (disjoint sets, e.g. 0-1+2-7).
for step in "$@"; do
    for processors in $(echo "$step" | tr '+' ' '); do
        taskset -c "$processors" "$build/bin/threads_bench" --benchmark_filter='^RecognitionUnderLoad' \
            --benchmark_out="$out/set-$processors.json" --benchmark_out_format=json > "$out/set-$processors.txt" 2>&1 &
    done
    wait
done
python3 "$(dirname "$0")/table.py" "$out"/set-*.json
