#!/usr/bin/env bash
# A short fuzz run of the package extraction: libFuzzer with AddressSanitizer, from
# a small corpus of well-formed and hostile archives. VELKRAN_FUZZ_SECONDS sets the
# length (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VELKRAN_FUZZ_SECONDS:-60}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DVELKRAN_FUZZ=ON -DVELKRAN_TESTS=OFF -DVELKRAN_SANITIZE=address >/dev/null
cmake --build build-fuzz --target extract_fuzz extract_fuzz_seeds -j "$(nproc)"

corpus=build-fuzz/extract-corpus
mkdir -p "$corpus"
build-fuzz/extract_fuzz_seeds "$corpus"
# Packages and destinations live in memory where there is room: the runs are
# dominated by creating and removing small files.
fuzz_tmp=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && fuzz_tmp=/dev/shm
TMPDIR=$fuzz_tmp ASAN_OPTIONS=detect_leaks=1 build-fuzz/extract_fuzz -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -dict=fuzz/extract.dict -print_final_stats=1 "$corpus"
