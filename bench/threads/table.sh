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
# Each busy count in a run of its own, so that what has been measured is kept if the table is cut
# short. A list joined by "+" runs its sets at the same time (disjoint sets, e.g. 0-1+2-7).
measure() {
    processors=$1
    count=$(taskset -c "$processors" nproc)
    for busy in $(seq 0 "$count"); do
        MUREL_BENCH_BUSY=$busy taskset -c "$processors" "$build/bin/threads_bench" \
            --benchmark_filter='^RecognitionUnderLoad' --benchmark_out="$out/set-$processors-busy$busy.json" \
            --benchmark_out_format=json >> "$out/set-$processors.txt" 2>&1
    done
}
for step in "$@"; do
    for processors in $(echo "$step" | tr '+' ' '); do measure "$processors" & done
    wait
done
python3 "$(dirname "$0")/table.py" "$out"/set-*.json
