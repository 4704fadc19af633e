#!/usr/bin/env bash
# Builds the libraries of the Windows build from Debian's own source packages of
# this release (apt-get source), static, with MinGW-w64, into a cache folder outside
# the checkout:
#   ~/.cache/velkran/windows-deps/<key>     (VELKRAN_WINDOWS_DEPS_CACHE moves the root)
# The key is taken from the versions of the source packages and of the compiler,
# the toolchain file and the flags, so that a machine builds each set once and
# every later run (and every checkout) reuses it. The folder of the current key is
# also reached as ~/.cache/velkran/windows-deps/current, which the windows preset
# reads. Prints that folder as its last line.
#
# Each library is one function build_<name> and one line in `libs`; the next ones
# (OpenSSL's libcrypto, curl with Schannel, libarchive) slot in the same way.
# zlib comes from Debian's libz-mingw-w64-dev; nlohmann/json and {fmt} are used
# header-only from Debian's headers, copied into the prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root="${VELKRAN_WINDOWS_DEPS_CACHE:-${HOME:-/root}/.cache/velkran/windows-deps}"
toolchain="$top/cmake/mingw-w64.cmake"
jobs="${VELKRAN_JOBS:-$(nproc)}"
flags="-O2"

# name:source package, in build order
libs=(googletest:googletest)
# Debian packages whose headers are copied into the prefix
headers=(libfmt-dev:fmt nlohmann-json3-dev:nlohmann)

srcversion() {  # the candidate version of a source package
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }'
}
binversion() { dpkg-query -W -f='${Version}' "$1"; }

# The key: everything that decides what lands in the prefix.
describe() {
  echo "flags $flags"
  echo "compiler $(x86_64-w64-mingw32-g++-posix --version | head -n 1) $(binversion g++-mingw-w64-x86-64-posix)"
  echo "mingw $(binversion mingw-w64-x86-64-dev) zlib $(binversion libz-mingw-w64-dev)"
  sha256sum <"$toolchain" | cut -d' ' -f1
  sha256sum <"$0" | cut -d' ' -f1
  for l in "${libs[@]}"; do
    local v
    v=$(srcversion "${l#*:}")
    [ -n "$v" ] || { echo "windows-deps: Quellpaket ${l#*:} nicht gefunden (fehlt der deb-src-Eintrag? scripts/deps.sh legt ihn an)" >&2; exit 1; }
    echo "${l#*:} $v"
  done
  for h in "${headers[@]}"; do echo "${h%%:*} $(binversion "${h%%:*}")"; done
}
desc=$(describe)
key=$(echo "$desc" | sha256sum | cut -c1-16)
prefix="$root/$key"

if [ -e "$prefix/.complete" ]; then
  ln -sfn "$key" "$root/current"
  echo "windows-deps: vorhanden ($prefix)" >&2
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velkran-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage/include"

fetch() {  # unpacks Debian's source package $1 (with Debian's patches) into $work/$1
  local pkg=$1 v
  v=$(srcversion "$pkg")
  mkdir -p "$work/src-$pkg"
  (cd "$work/src-$pkg" && apt-get source -q "$pkg=$v" >/dev/null 2>"$work/src-$pkg.log") || {
    cat "$work/src-$pkg.log" >&2
    exit 1
  }
  find "$work/src-$pkg" -mindepth 1 -maxdepth 1 -type d -print -quit
}

cmake_build() {  # source folder, then extra CMake arguments
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_PREFIX_PATH="$stage" -DVELKRAN_WINDOWS_DEPS="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >"$src.configure.log" 2>&1 ||
    { cat "$src.configure.log" >&2; exit 1; }
  cmake --build "$src/build-win" -j "$jobs" >"$src.build.log" 2>&1 || { tail -n 50 "$src.build.log" >&2; exit 1; }
  cmake --install "$src/build-win" >/dev/null
}

build_googletest() {
  local src
  src=$(fetch googletest)
  cmake_build "$src" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

for h in "${headers[@]}"; do cp -a "/usr/include/${h#*:}" "$stage/include/"; done
for l in "${libs[@]}"; do
  echo "windows-deps: baue ${l%%:*}" >&2
  "build_${l%%:*}"
done
echo "$desc" >"$stage/KEY"

# Into place whole or not at all: a build that stopped half way leaves no prefix.
mkdir -p "$root"
rm -rf "$prefix.part"
cp -a "$stage" "$prefix.part"
touch "$prefix.part/.complete"
rm -rf "$prefix"
mv "$prefix.part" "$prefix"
ln -sfn "$key" "$root/current"
echo "windows-deps: gebaut ($prefix)" >&2
echo "$prefix"
