#!/usr/bin/env bash
# Builds the Debian package from the release configuration (no tests, no demo
# keys) into build-release/ and prints the package's path as the last line.
# Only the two programs of the package are compiled.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh >&2
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >&2
cmake --build --preset release -j "$(nproc)" --target velkran velkran-release >&2
rm -f build-release/velkran_*.deb
(cd build-release && cpack -G DEB >&2)
deb=$(ls build-release/velkran_*.deb)
echo "$PWD/$deb"
