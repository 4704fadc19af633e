#!/usr/bin/env bash
# Builds and runs the download benchmark: throughput against curl -o, pacing at
# set limits, how fast a new limit takes effect, and peak memory, all measured in
# one run. It takes a few minutes and writes a 2 GiB package; run it on its own.
#
#   scripts/bench-download.sh [build dir] [benchmark options]
#   e.g. scripts/bench-download.sh build --size-mib 512 --seconds 5
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift

command -v curl >/dev/null || { echo "bench-download: curl fehlt" >&2; exit 1; }
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DVELKRAN_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKRAN_BENCH=ON >/dev/null
fi
cmake --build "$build" --target download_bench -j2
exec "$build/download_bench" "$@"
