#!/usr/bin/env bash
# Checks a built velkran .deb: its files and control fields; then installs it with
# apt (its Depends only, no recommends) on this machine, or with --chroot in the
# system below that folder, runs the installed programs and removes the package
# again. The installed velkran --selbsttest runs against the stand-in service of a
# build folder with its demo catalogue, whose packages are signed with that
# build's demo keys, and must report:
#   none  (a release build, no built-in key for the demo products) the folders and
#         the service pass, each of the four games with a package fails for want
#         of a key: exit code 4;
#   demo  (a build with those demo keys) every check passes: exit code 0.
# With --fenster (only together with --chroot) the window then starts under Xvfb
# there, and the check waits until its web view's process runs and the client has
# asked the service for the catalogue: GTK and WebKit work from the package alone.
# Usage: package-check.sh [--chroot FOLDER [--fenster]] PACKAGE.deb SERVICE-BUILD none|demo
set -euo pipefail
cd "$(dirname "$0")/.."
in=()
root=""
window=0
if [ "${1:-}" = --chroot ]; then
  root=$(realpath "$2")
  in=(chroot "$root")
  shift 2
  [ "${1:-}" = --fenster ] && { window=1; shift; }
fi
deb=$(realpath "$1") build=$2 keys=$3
fail() { echo "FEHLER: $*" >&2; exit 1; }
# Processes of the system below $root whose program is $1 (a path inside it).
pids_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$root$1" ] && echo "${p#/proc/}"
  done
  return 0
}
stop_window() {
  local p
  for p in $(pids_of /usr/bin/velkran); do kill "$p" 2>/dev/null || true; done
}
work=$(mktemp -d)
service_pid=""
window_pid=""
cleanup() {
  [ -n "$window_pid" ] && { stop_window; wait "$window_pid" 2>/dev/null || true; }
  [ -n "$service_pid" ] && { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Section Maintainer Depends Recommends
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' >"$work/files"
cat "$work/files"
printf '%s\n' ./usr/bin/velkran ./usr/bin/velkran-release ./usr/share/applications/de.velkran.client.desktop \
  ./usr/share/doc/velkran/OFL-Bungee.txt ./usr/share/doc/velkran/qrcode-LICENSE.txt \
  ./usr/share/icons/hicolor/512x512@2/apps/velkran.png >"$work/files.want"
LC_ALL=C sort "$work/files" | diff -u "$work/files.want" - || fail "die Dateien des Pakets sind nicht die erwarteten"
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(velkran VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  fail "die Paketversion ist nicht die des Projekts"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libarchive13 libxxhash0 ca-certificates; do
  [[ ", $depends," == *", $d "* || ", $depends," == *", $d,"* ]] || fail "Depends nennt $d nicht: $depends"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/de.velkran.client.desktop >"$work/velkran.desktop"
# Notices carry the application id, by which the desktop finds this file: the
# program must register under the file's name.
grep -q -F "de.velkran.client" <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/velkran) ||
  fail "das Programm meldet sich nicht unter dem Namen seiner .desktop-Datei (de.velkran.client) an"
# Debian 12's validator predates the key SingleMainWindow (desktop entry format 1.5).
desktop-file-validate "$work/velkran.desktop" >"$work/validate" 2>&1 || true
if grep ': error: ' "$work/validate" | grep -v 'key "SingleMainWindow"'; then fail "de.velkran.client.desktop ist nicht gültig"; fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
target=$deb
if [ -n "$root" ]; then
  cp "$deb" "$root/tmp/"
  target=/tmp/$(basename "$deb")
fi
$SUDO "${in[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "$target" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
[ -n "$root" ] && rm -f "$root$target"
echo "apt-get install --no-install-recommends: $(grep -c '^Setting up' "$work/apt.log") Pakete eingerichtet"
remove() { $SUDO "${in[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 velkran >/dev/null; }
trap 'remove; cleanup' EXIT

"${in[@]}" /usr/bin/velkran-release --help >"$work/help"
grep -q '^  keygen ' "$work/help" || { cat "$work/help" >&2; fail "velkran-release --help"; }
echo "velkran-release --help: Exit-Code 0, $(wc -l <"$work/help") Zeilen"
exec_line=$(sed -n 's/^Exec=//p' "$work/velkran.desktop")
icon=$(sed -n 's/^Icon=//p' "$work/velkran.desktop")
[ "$("${in[@]}" sh -c "command -v '$exec_line'")" = /usr/bin/velkran ] || fail "Exec=$exec_line findet nicht /usr/bin/velkran"
[ -f "$root/usr/share/icons/hicolor/512x512@2/apps/$icon.png" ] || fail "Icon=$icon ist nicht installiert"
grep -q '^\[512x512@2/apps\]' "$root/usr/share/icons/hicolor/index.theme" || fail "das Icon-Thema kennt 512x512@2/apps nicht"
echo "de.velkran.client.desktop: gültig, Exec=$exec_line ist /usr/bin/velkran, Icon=$icon im Icon-Thema hicolor"
grep -q -F '<title>Velkran</title>' "$root/usr/bin/velkran" || fail "die Seite steckt nicht im Programm"

"$build/velkran-service" --data "$build/demo-data" --state "$work/service" --port 0 >"$work/service.log" 2>&1 &
service_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$work/service/service.json" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/service.log" >&2; fail "der Dienst ist nicht gestartet"; }
api=http://127.0.0.1:$port/v1

platform=linux
[ "$(uname -m)" = aarch64 ] && platform=linux-arm64
arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
# Fresh folders of the self-test's own, in the system it runs in.
dir=/tmp/velkran-selbsttest-$$
"${in[@]}" rm -rf "$dir"
set +e
"${in[@]}" env -i PATH=/usr/bin:/bin HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  VELKRAN_API="$api" /usr/bin/velkran --selbsttest "$platform" >"$work/report" 2>&1
rc=$?
set -e
"${in[@]}" rm -rf "$dir"
echo "\$ VELKRAN_API=$api velkran --selbsttest $platform"
cat "$work/report"
echo "Exit-Code: $rc"

game() {  # title version file
  if [ "$keys" = demo ]; then
    echo "  ✓ $1 $2 für $platform: $3, _ MB, Signatur demo-1 gültig"
  else
    echo "  ✗ $1 $2 ($3): kein eingebauter Update-Schlüssel für ${1,,} – die App bräuchte ein Update"
  fi
}
{
  echo "Velkran $version – Selbsttest (linux/$arch, Plattform $platform)"
  echo "  ✓ Datenordner $dir/config/Velkran/velkran-app"
  echo "  ✓ Spieleordner $dir/data/Velkran/Spiele (beschreibbar)"
  echo "  ✓ $api erreichbar – 6 Spiel(e)"
  game Sternenfall 1.0.0 "sternenfall-1.0.0-$platform.zip"
  game Kesselheim 1.0.0 "kesselheim-1.0.0-$platform.zip"
  game Funkenflug 0.8.0 "funkenflug-0.8.0-$platform.tar.gz"
  echo "  • Moorlicht: noch kein Paket für $platform"
  game Eisenpass 2.1.0 "eisenpass-2.1.0-$platform.tar.gz"
  echo "  • Wolkenreise: noch kein Paket für $platform"
} >"$work/want"
sed -E -i 's/, [0-9]+\.[0-9] MB, /, _ MB, /' "$work/report"
diff -u "$work/want" "$work/report" || fail "der Bericht des Selbsttests weicht ab"
want_rc=4
[ "$keys" = demo ] && want_rc=0
[ "$rc" = "$want_rc" ] || fail "Exit-Code $rc, erwartet $want_rc"
echo "Selbsttest wie erwartet (Schlüssel: $keys)"

[ $window = 1 ] || exit 0
# xvfb only now, so that it cannot stand in for anything the package's Depends lack.
$SUDO "${in[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=600 xvfb xauth >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install xvfb"; }
"${in[@]}" mkdir -p -m 700 "$dir/run"
asked() {  # the catalogue requests since the window started
  tail -n +$((before + 1)) "$work/service.log" | grep -c '^GET /v1/games 200' || true
}
before=$(wc -l <"$work/service.log")
"${in[@]}" env -i PATH=/usr/bin:/bin HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_RUNTIME_DIR="$dir/run" VELKRAN_API="$api" xvfb-run -a /usr/bin/velkran >"$work/window.log" 2>&1 &
window_pid=$!
web=$(cd "$root/" && ls usr/lib/*/webkit2gtk-4.1/WebKitWebProcess)
web=/$web
for _ in $(seq 600); do
  if [ -n "$(pids_of "$web")" ] && [ "$(asked)" -gt 0 ]; then break; fi
  kill -0 "$window_pid" 2>/dev/null || { cat "$work/window.log" >&2; fail "das Fenster endete von selbst"; }
  sleep 0.1
done
[ -n "$(pids_of "$web")" ] || { cat "$work/window.log" >&2; fail "kein Prozess der Web-Ansicht ($web)"; }
[ "$(asked)" -gt 0 ] || fail "der Client hat den Katalog nicht abgefragt"
echo "Fenster unter Xvfb: $web läuft, der Client fragte $(asked)× den Katalog ab"
stop_window
wait "$window_pid" 2>/dev/null || true
window_pid=""
"${in[@]}" rm -rf "$dir"
