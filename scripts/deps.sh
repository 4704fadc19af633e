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
  chromium nodejs fonts-dejavu-core fonts-noto-color-emoji
  # the window, and its tests under Xvfb driven through WebDriver
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver xdotool
  # the Debian package (dpkg-shlibdeps, file), its checks and its test on a clean system
  dpkg-dev file desktop-file-utils debootstrap
)
# Some Node.js builds bring their own npm, which Debian's npm package conflicts with.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: alles da"
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
