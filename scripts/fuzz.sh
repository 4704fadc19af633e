#!/usr/bin/env bash
# Short fuzz runs of every reader of outside input: libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer, each target from the small corpus that
# build-fuzz/fuzz_seeds writes and with its dictionary. Builds all targets once,
# then runs them one after the other.
#
# Lengths in seconds: VELKRAN_FUZZ_SECONDS sets every target (default: extract 60,
# the others 15); VELKRAN_FUZZ_SECONDS_<TARGET> (e.g. VELKRAN_FUZZ_SECONDS_STATE)
# sets one. Arguments name the targets to run (default: all). A target that finds
# something stops the script; its input is in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(extract state gameconfig answers url signature)
[ $# -gt 0 ] && targets=("$@")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DVELKRAN_FUZZ=ON -DVELKRAN_TESTS=OFF -DVELKRAN_DEMO_KEYS=OFF -DVELKRAN_SANITIZE=address,undefined \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_seeds $(printf '%s_fuzz ' "${targets[@]}")

corpus=build-fuzz/corpus
rm -rf "$corpus"
build-fuzz/fuzz_seeds "$corpus"
mkdir -p build-fuzz/findings

# Packages, game folders and state files live in memory where there is room: the
# runs are dominated by creating and removing small files.
fuzz_tmp=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && fuzz_tmp=/dev/shm
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer

dict_of() {
  case $1 in
    extract) echo fuzz/extract.dict ;;
    state | gameconfig | answers) echo fuzz/json.dict ;;
    *) echo "fuzz/$1.dict" ;;
  esac
}

for t in "${targets[@]}"; do
  default=15
  [ "$t" = extract ] && default=60
  var=VELKRAN_FUZZ_SECONDS_${t^^}
  seconds=${!var:-${VELKRAN_FUZZ_SECONDS:-$default}}
  echo "== fuzz: $t, $seconds s"
  log=build-fuzz/findings/$t.log
  if ! TMPDIR=$fuzz_tmp \
    ASAN_OPTIONS="detect_leaks=1 external_symbolizer_path=$symbolizer" \
    UBSAN_OPTIONS="print_stacktrace=1 external_symbolizer_path=$symbolizer" \
    "build-fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -dict="$(dict_of "$t")" -artifact_prefix="build-fuzz/findings/$t-" -print_final_stats=1 "$corpus/$t" >"$log" 2>&1; then
    grep -av '^#' "$log" | tail -n 60
    echo "fuzz: $t found something; the input is in build-fuzz/findings/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|INITED' "$log" || true
done
