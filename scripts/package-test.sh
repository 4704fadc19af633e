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
# The package sources of the clean system (the release, its updates and its
# security updates) are those this machine's apt uses, read from its own source
# lists at run time; the repository names no package server.
#
# Needs root and the network, and takes several minutes.
#   bash scripts/package-test.sh [FOLDER]   (the clean system, default
#   /var/tmp/velkran-sauber; made anew and removed at the end)
#   bash scripts/package-test.sh --quellen  (only shows the sources it would use)
set -euo pipefail
cd "$(dirname "$0")/.."

# Every "deb" source of this machine's apt as "ADDRESS SUITE", one a line: the
# one-line lists (sources.list, sources.list.d/*.list) and the deb822 files
# (sources.list.d/*.sources). Disabled stanzas and deb-src are left out.
# APT_DIR: another folder in place of /etc/apt, to try the reading on samples.
apt_dir=${APT_DIR:-/etc/apt}
apt_sources() {
  local f
  for f in "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [option=value ...] ADDRESS SUITE COMPONENT...
    sed -e 's/#.*//' "$f" | awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i, $(i + 1)
    }'
  done
  for f in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush(   n, m, a, b, u, s) {
        if ((" " types " ") ~ / deb / && tolower(enabled) != "no") {
          n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) if (u[a] != "" && s[b] != "") print u[a], s[b]
        }
        types = uris = suites = enabled = key = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ {  # a continued field
        v = $0; sub(/^[ \t]+/, "", v)
        if (key == "types") types = types " " v
        else if (key == "uris") uris = uris " " v
        else if (key == "suites") suites = suites " " v
        next
      }
      {
        c = index($0, ":"); if (c == 0) next
        key = tolower(substr($0, 1, c - 1)); v = substr($0, c + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", v)
        if (key == "types") types = v
        else if (key == "uris") uris = v
        else if (key == "suites") suites = v
        else if (key == "enabled") enabled = v
      }
      END { flush() }' "$f"
  done
}

# The address of the first network source that carries the suite, without a
# final slash; empty when there is none.
source_for() {
  apt_sources | awk -v want="$1" '
    $1 ~ /^(https?|ftp):\/\// && ($2 == want || $2 == want "/") { sub(/\/+$/, "", $1); print $1; exit }'
}

. /etc/os-release
codename=${VERSION_CODENAME:?"/etc/os-release nennt keinen VERSION_CODENAME"}
mirror=$(source_for "$codename")
updates=$(source_for "$codename-updates")
security=$(source_for "$codename-security")
if [ "${1:-}" = --quellen ]; then
  echo "Release $codename: ${mirror:-(keine)}"
  echo "Updates $codename-updates: ${updates:-(keine)}"
  echo "Sicherheit $codename-security: ${security:-(keine)}"
  exit 0
fi
[ -n "$mirror" ] || {
  echo "In den apt-Quellen dieses Rechners steht keine Quelle für $codename (/etc/apt/sources.list, /etc/apt/sources.list.d/)" >&2
  exit 1
}
[ -n "$security" ] || echo "Hinweis: keine Quelle für $codename-security; das saubere System bekommt keine Sicherheitsupdates" >&2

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

echo "== Sauberes System: debootstrap --variant=minbase $codename nach $root (von $mirror)"
debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$log" 2>&1 ||
  { tail -n 20 "$log" >&2; exit 1; }
{
  echo "deb $mirror $codename main"
  [ -z "$updates" ] || echo "deb $updates $codename-updates main"
  [ -z "$security" ] || echo "deb $security $codename-security main"
} >"$root/etc/apt/sources.list"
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
