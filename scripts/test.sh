#!/usr/bin/env bash
# Everything from a fresh Debian machine to passing tests. The full run (what CI
# runs, about 40 minutes on two cores with a cold cache) does, in order:
#   1. installs the Debian packages (scripts/deps.sh);
#   2. builds the dev preset (GCC) and runs its ctest: unit, integration, the
#      stand-in service and release tool as programs, the crash test, the
#      benchmarks in miniature; everything but the window;
#   3. builds the windows preset (MinGW-w64; base, checks, service, install,
#      library and app, its libraries from scripts/windows-deps.sh, cached) and
#      runs its tests under Wine, among them
#      velkran-release.exe against the Linux tool of step 2; then velkran.exe
#      with the demo keys of step 2 (windows-demo) and its self-test under Wine
#      against the stand-in service (scripts/windows-selftest.sh);
#   4. runs the real window under Xvfb, driven through WebKitWebDriver;
#   5. runs the page's browser tests in headless Chromium;
#   6. builds the Debian package of the release build, checks its files and
#      fields, installs it on this machine with apt, runs the installed
#      self-test against the stand-in service and removes the package again;
#   7. builds with clang-19's thread-safety analysis as errors;
#   8. fuzzes every reader of outside input for a short while (scripts/fuzz.sh);
#   9. runs the threaded tests under ThreadSanitizer;
#  10. runs the tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash scripts/test.sh            the full run
#   bash scripts/test.sh --quick    steps 1 and 2 only: the developer's fast path
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "Aufruf: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
# Sanitizer reports with function names and lines.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer

bash scripts/deps.sh

# ccache keys on paths relative to the checkout, so that a clone in another folder
# reuses what the last build on this machine compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

echo "== Build (GCC) and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --test-dir build -LE window --output-on-failure -j "$jobs" --timeout 600
if [ "$quick" -eq 1 ]; then
  exit 0
fi

echo "== Windows build (MinGW-w64) and its tests under Wine"
bash scripts/windows-deps.sh >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
echo "== velkran.exe with the demo keys: its self-test under Wine against the stand-in service"
cmake --preset windows-demo >/dev/null
cmake --build --preset windows-demo -j "$jobs" --target velkran
bash scripts/windows-selftest.sh

echo "== The program in its window under Xvfb, driven through WebKitWebDriver"
xvfb-run -a -s "-screen 0 1400x900x24" ctest --test-dir build -L window --output-on-failure --timeout 600

echo "== Page tests (headless Chromium)"
bash scripts/page-test.sh

echo "== Debian package of the release build: its files and fields, installed here, self-test of /usr/bin/velkran"
deb=$(bash scripts/package.sh | tail -n 1)
bash scripts/package-check.sh "$deb" build none

echo "== Thread-safety analysis (clang-19, warnings are errors)"
cmake --preset tsa >/dev/null
cmake --build --preset tsa -j "$jobs"

echo "== Short fuzz runs of every reader of outside input"
bash scripts/fuzz.sh

echo "== Tests under ThreadSanitizer (the ones that use threads)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target base_test library_test app_test install_test service_test velkran-release
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp external_symbolizer_path=$symbolizer"
# The two entry-limit tests of the package extraction run on one thread and take
# long under the sanitizer: they are left to the other runs.
ctest --test-dir build-tsan -L 'base|library|app|install' -E 'Unpack\.(Zip|Tar)EntryCount' --output-on-failure \
  -j "$jobs" --timeout 900
# Of the service, the package download: it hashes on a thread of its own.
ctest --test-dir build-tsan -R '^(DownloadTest|PartHasher)[.]' --output-on-failure -j "$jobs" --timeout 900
unset TSAN_OPTIONS

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target base_test checks_test library_test service_test install_test app_test velkran-release
ASAN_OPTIONS="detect_leaks=1 external_symbolizer_path=$symbolizer" \
  UBSAN_OPTIONS="print_stacktrace=1 external_symbolizer_path=$symbolizer" \
  ctest --test-dir build-asan -L 'base|checks|library|service|install|app' --output-on-failure -j "$jobs" --timeout 900
