#!/bin/sh
# The thread rule against every fixed count on the affinity sets of six and eight processors, which
# need the whole machine quiet (no build, no test run beside it): moving busy programs at none, half,
# one less than, once and one and a half times the set's size, and `ninja -j` builds of half, once
# and twice its size; fixed counts 1, 2, 3, 4 and the set's size; 3 rounds, interleaved and rotated
# as threads_bench does. About half an hour on 8 cores; prints the table (table.py) at the end.
# Usage: bench/threads/quiet.sh [<Release build tree, default build-release> [<output folder>]]
# (MUREL_BENCH_ROUNDS overrides the rounds.)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-release}
out=${2:-/tmp/murel-threads-quiet-$(date +%Y%m%d-%H%M)}
[ -x "$build/bin/threads_bench" ] || { echo "no $build/bin/threads_bench: build it first (cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMUREL_ENGINE=ON; cmake --build build-release --target threads_bench)" >&2; exit 2; }
[ "$(nproc --all)" -ge 8 ] || { echo "needs 8 processors" >&2; exit 2; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the machine should be quiet)"
export MUREL_BENCH_ROUNDS=${MUREL_BENCH_ROUNDS:-3}
MUREL_BENCH_COUNTS=1,2,3,4,6 MUREL_BENCH_LOADS=moving:0,moving:3,moving:5,moving:6,moving:9,build:3,build:6,build:12 \
    "$root/bench/threads/table.sh" "$build" "$out" 0-5 > "$out.6.md"
MUREL_BENCH_COUNTS=1,2,3,4,8 MUREL_BENCH_LOADS=moving:0,moving:4,moving:7,moving:8,moving:12,build:4,build:8,build:16 \
    "$root/bench/threads/table.sh" "$build" "$out" 0-7 > "$out.8.md"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); every run's output is in $out"
python3 "$root/bench/threads/table.py" "$out"/set-*.json
