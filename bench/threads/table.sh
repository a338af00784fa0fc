#!/bin/sh
# threads_bench's RecognitionUnderLoad on affinity sets, one after the other, then the table of all
# of them. Usage: bench/threads/table.sh <build tree> <output folder> <processor list>...
# e.g. bench/threads/table.sh build /tmp/threads 0-1 0-3 0-5 0-7 (MUREL_BENCH_* as threads_bench).
set -eu
[ $# -ge 3 ] || { echo "usage: $0 <build tree> <output folder> <processor list>..." >&2; exit 2; }
build=$1
out=$2
shift 2
mkdir -p "$out"
for processors in "$@"; do
    taskset -c "$processors" "$build/bin/threads_bench" --benchmark_filter='^RecognitionUnderLoad' \
        --benchmark_out="$out/set-$processors.json" --benchmark_out_format=json
done
python3 "$(dirname "$0")/table.py" "$out"/set-*.json
