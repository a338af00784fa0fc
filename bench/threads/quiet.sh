#!/bin/sh
# The thread rule against every fixed count on the affinity sets of two, four, six and eight
# processors, one set after the other with the whole machine quiet (no build, no test run beside
# it): moving busy programs at none, half, one less than, once and one and a half times the set's
# size, and `ninja -j` builds of half, once and twice its size; fixed counts 1 to 4 and the set's
# size; 3 rounds, interleaved and rotated as threads_bench does. About 45 minutes on 8 cores; prints
# the table (table.py) at the end.
# Usage: bench/threads/quiet.sh [<Release build tree, default build-release> [<output folder>]]
# (MUREL_BENCH_ROUNDS overrides the rounds, MUREL_BENCH_SETS the sets, e.g. "6 8".)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-release}
out=${2:-/tmp/murel-threads-quiet-$(date +%Y%m%d-%H%M)}
[ -x "$build/bin/threads_bench" ] || { echo "no $build/bin/threads_bench: build it first (cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMUREL_ENGINE=ON; cmake --build build-release --target threads_bench)" >&2; exit 2; }
[ "$(nproc --all)" -ge 8 ] || { echo "needs 8 processors" >&2; exit 2; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (the machine should be quiet)"
export MUREL_BENCH_ROUNDS=${MUREL_BENCH_ROUNDS:-3}
mkdir -p "$out"
for n in ${MUREL_BENCH_SETS:-2 4 6 8}; do
    counts=$(seq -s, 1 $((n < 4 ? n : 4)))
    [ "$n" -le 4 ] || counts="$counts,$n"
    loads=$(printf '%s\n' moving:0 moving:$((n / 2)) moving:$((n - 1)) moving:$n moving:$((n * 3 / 2)) \
        build:$((n / 2)) build:$n build:$((n * 2)) | awk '!seen[$0]++' | paste -sd,)
    MUREL_BENCH_COUNTS=$counts MUREL_BENCH_LOADS=$loads \
        "$root/bench/threads/table.sh" "$build" "$out" "0-$((n - 1))" > "$out.$n.md"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); every run's output is in $out"
python3 "$root/bench/threads/table.py" "$out"/set-*.json
