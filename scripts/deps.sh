#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: refreshes the package lists once and installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev libfmt-dev libxxhash-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
  curl libarchive-tools zip unzip openssl
  g++-mingw-w64-x86-64
  # the Windows build: MinGW-w64 with posix threads, its zlib, Wine to run the tests
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  # the Windows program's icon, drawn from the PNG at build time
  python3
  chromium nodejs fonts-dejavu-core fonts-noto-color-emoji
  # the window, and its tests under Xvfb driven through WebDriver
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver xdotool
  # the Debian package (dpkg-shlibdeps, file), its checks and its test on a clean system
  dpkg-dev file desktop-file-utils debootstrap
)
# Some Node.js builds bring their own npm, which Debian's npm package conflicts with.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# Source packages (the Windows build compiles some libraries from Debian's own
# sources): a deb-src entry for each of the machine's own Debian sources of this
# release, with the same addresses, in a sources file of its own. Written only
# when it changes; returns 0 when it did.
debsrc_file=/etc/apt/sources.list.d/velkran-deb-src.sources
write_debsrc() {
  local codename want
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  want=$(
    {
      # deb822 files: stanzas separated by blank lines
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$debsrc_file" ] && { cat "$f"; echo; }
      done
      # one-line files, turned into stanzas
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -e 's/#.*//' "$f" | awk '$1 == "deb" {
          opts = ""; i = 2
          if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
          signed = ""; if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
          printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:", $i, $(i + 1)
          for (k = i + 2; k <= NF; k++) printf " %s", $k
          printf "\n"; if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n" }'
      done
    } | awk -v rel="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no") {
          n = split(suites, s, " "); keep = ""
          for (k = 1; k <= n; k++) if (s[k] == rel || index(s[k], rel "-") == 1) keep = keep (keep == "" ? "" : " ") s[k]
          if (keep != "") {
            printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, keep, comps
            if (signed != "") printf "Signed-By: %s\n", signed
            printf "\n"
          }
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, ""); val = $0 }
      key == "types" { types = val } key == "uris" { uris = val } key == "suites" { suites = val }
      key == "components" { comps = val } key == "signed-by" { signed = val } key == "enabled" { enabled = tolower(val) }
      END { flush() }'
  )
  [ -n "$want" ] || return 1
  if [ -f "$debsrc_file" ] && [ "$(cat "$debsrc_file")" = "$want" ]; then return 1; fi
  echo "$want" | $SUDO tee "$debsrc_file" >/dev/null
}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
debsrc_new=0
write_debsrc && debsrc_new=1

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$debsrc_new" -eq 1 ] && $SUDO apt-get update -q
  echo "deps: alles da"
  exit 0
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
