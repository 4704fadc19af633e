#!/usr/bin/env bash
# The Debian package on a clean system. Builds the release package
# (scripts/package.sh) and a second package from a build with the demo keys, makes
# a minimal system of this machine's Debian release with debootstrap, and in it,
# checks each package in turn with scripts/package-check.sh: installed there with
# apt, its programs run inside, and velkran --selbsttest against the stand-in
# service of the demo-keys build, which runs outside on 127.0.0.1 (the chroot shares
# the network); the release package's window also starts there under Xvfb. The
# source and build folders are out of the system's reach.
#
# Needs root and the network, and takes several minutes.
#   bash scripts/package-test.sh [FOLDER]   (the clean system, default
#   /var/tmp/velkran-sauber; made anew and removed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "package-test.sh braucht root (debootstrap, chroot)" >&2; exit 1; }
root=${1:-/var/tmp/velkran-sauber}
root=$(realpath -m "$root")
jobs=$(nproc)

bash scripts/deps.sh
echo "== Paket aus der Release-Konfiguration"
release_deb=$(bash scripts/package.sh | tail -n 1)

echo "== Paket aus einem Build mit Demo-Schlüsseln, dazu Dienst und Demo-Daten"
demo=build-package-demo
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKRAN_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >/dev/null
cmake --build "$demo" -j "$jobs" --target velkran velkran-release velkran-service velkran-demo-data
rm -f "$demo"/velkran_*.deb
(cd "$demo" && cpack -G DEB >/dev/null)
demo_deb=$(ls "$PWD/$demo"/velkran_*.deb)

mounted() { grep -q " $root/" /proc/mounts; }
cleanup() {
  for m in dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount "$root/$m"
  done
  if mounted; then
    echo "$root bleibt stehen: darunter ist noch etwas eingehängt" >&2
  else
    rm -rf "$root"
  fi
  rm -f "$log"
}
log=$(mktemp)
if [ -e "$root" ]; then
  mounted && { echo "Unter $root ist etwas eingehängt; bitte erst aushängen" >&2; exit 1; }
  rm -rf "$root"
fi
trap cleanup EXIT

. /etc/os-release
mirror=http://deb.debian.org/debian
echo "== Sauberes System: debootstrap --variant=minbase $VERSION_CODENAME nach $root"
debootstrap --variant=minbase "$VERSION_CODENAME" "$root" "$mirror" >"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; exit 1; }
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $VERSION_CODENAME main
deb $mirror $VERSION_CODENAME-updates main
deb http://deb.debian.org/debian-security $VERSION_CODENAME-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
chroot "$root" apt-get update -q >/dev/null

echo "== Im sauberen System: $(basename "$release_deb") aus der Release-Konfiguration"
bash scripts/package-check.sh --chroot "$root" --fenster "$release_deb" "$demo" none
echo "== Im sauberen System: $(basename "$demo_deb") mit den Demo-Schlüsseln"
bash scripts/package-check.sh --chroot "$root" "$demo_deb" "$demo" demo
echo "== Sauberes System: beide Pakete wie erwartet"
