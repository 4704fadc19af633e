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
# Each library is one function build_<name> and one line in `libs`: GoogleTest,
# OpenSSL's libcrypto (nothing else of OpenSSL is built), libarchive (ZIP, tar and
# gzip: zlib only, every other codec and crypto off), curl (HTTP and HTTPS only,
# TLS through Schannel) and, for the tests' fake service, cpp-httplib's single
# header from its source package. zlib comes from Debian's libz-mingw-w64-dev; nlohmann/json,
# {fmt} and xxHash (used inline, XXH_INLINE_ALL) are used header-only from Debian's
# headers, copied into the prefix. Each build's time goes to standard error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root="${VELKRAN_WINDOWS_DEPS_CACHE:-${HOME:-/root}/.cache/velkran/windows-deps}"
toolchain="$top/cmake/mingw-w64.cmake"
jobs="${VELKRAN_JOBS:-$(nproc)}"
flags="-O2"

# name:source package, in build order
libs=(googletest:googletest openssl:openssl libarchive:libarchive curl:curl cpphttplib:cpp-httplib)
# Debian packages whose headers are copied into the prefix
headers=(libfmt-dev:fmt nlohmann-json3-dev:nlohmann libxxhash-dev:xxhash.h libxxhash-dev:xxh3.h)

srcversions() {  # the versions of a source package that apt knows, newest first
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u -r -V
}
srcversion() { srcversions "$1" | head -n 1; }  # the newest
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
  # The newest version first; when a mirror lists a version whose files it does not
  # (yet) hold, the next older one of this release is taken and named in KEY.
  local pkg=$1 v
  mkdir -p "$work/src-$pkg"
  for v in $(srcversions "$pkg"); do
    if (cd "$work/src-$pkg" && apt-get source -q "$pkg=$v" >/dev/null 2>"$work/src-$pkg.log"); then
      echo "source $pkg $v" >>"$work/fetched"
      find "$work/src-$pkg" -mindepth 1 -maxdepth 1 -type d -print -quit
      return 0
    fi
    echo "windows-deps: $pkg $v nicht zu holen, versuche die nächste Version" >&2
    find "$work/src-$pkg" -mindepth 1 -delete
  done
  cat "$work/src-$pkg.log" >&2
  exit 1
}

cmake_build() {  # source folder, then extra CMake arguments; a last "--target T" builds only T, uninstalled
  local src=$1 target=""
  shift
  if [ $# -ge 2 ] && [ "${*: -2:1}" = --target ]; then
    target=${*: -1}
    set -- "${@:1:$(($# - 2))}"
  fi
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_PREFIX_PATH="$stage" -DVELKRAN_WINDOWS_DEPS="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >"$src.configure.log" 2>&1 ||
    { cat "$src.configure.log" >&2; exit 1; }
  cmake --build "$src/build-win" -j "$jobs" ${target:+--target "$target"} >"$src.build.log" 2>&1 ||
    { tail -n 50 "$src.build.log" >&2; exit 1; }
  [ -n "$target" ] || cmake --install "$src/build-win" >/dev/null
}

build_googletest() {
  local src
  src=$(fetch googletest)
  cmake_build "$src" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

# OpenSSL's own build (perl Configure and make), only the static libcrypto and its
# headers: no programs, tests, engines, modules or libssl. Its assembler code stays.
build_openssl() {
  local src
  src=$(fetch openssl)
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module no-engine no-dso --prefix="$stage" --libdir=lib \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    RC=x86_64-w64-mingw32-windres $flags >"$src.configure.log" 2>&1) || { cat "$src.configure.log" >&2; exit 1; }
  (cd "$src" && make -j "$jobs" build_generated && make -j "$jobs" libcrypto.a) >"$src.build.log" 2>&1 ||
    { tail -n 50 "$src.build.log" >&2; exit 1; }
  mkdir -p "$stage/include/openssl" "$stage/lib"
  cp "$src"/include/openssl/*.h "$stage/include/openssl/"
  cp "$src/libcrypto.a" "$stage/lib/"
}

# libarchive reads ZIP and gzip-compressed tar: zlib (Debian's MinGW-w64 package)
# and nothing else; no programs, tests, crypto, character set conversion or XML.
# Its try_run checks run under Wine (the toolchain's emulator).
build_libarchive() {
  local src
  src=$(fetch libarchive)
  cmake_build "$src" -DENABLE_ZLIB=ON -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF \
    -DENABLE_TEST=OFF -DENABLE_WERROR=OFF -DPOSIX_REGEX_LIB=NONE -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    --target archive_static
  # Only the static library and its two headers (the install step wants the DLL too).
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$stage/include/"
  cp "$src/build-win/libarchive/libarchive_static.a" "$stage/lib/libarchive.a"
}

# cpp-httplib for the tests' fake service: the single header of the source package
# (Debian's binary package splits it into a header and a shared library).
build_cpphttplib() {
  local src
  src=$(fetch cpp-httplib)
  cp "$src/httplib.h" "$stage/include/"
}

# curl: the library alone, HTTP and HTTPS (Schannel) and nothing else.
build_curl() {
  local src
  src=$(fetch curl)
  cmake_build "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON
}

for h in "${headers[@]}"; do cp -a "/usr/include/${h#*:}" "$stage/include/"; done
for l in "${libs[@]}"; do
  echo "windows-deps: baue ${l%%:*}" >&2
  started=$(date +%s)
  "build_${l%%:*}"
  echo "windows-deps: ${l%%:*} in $(($(date +%s) - started)) s" >&2
done
{ echo "$desc"; cat "$work/fetched"; } >"$stage/KEY"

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
