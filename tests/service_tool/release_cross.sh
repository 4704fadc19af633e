#!/usr/bin/env bash
# velkran-release.exe (under Wine) and the Linux velkran-release on the same
# package with the same key: sign gives the same bytes, on standard output and
# with --out, and each one's verify accepts the other's description.
#   release_cross.sh WINDOWS_TOOL LINUX_TOOL EMULATOR
set -euo pipefail
win=$1 linux=$2 emu=$3
[ -x "$linux" ] || { echo "Das Linux-Werkzeug $linux fehlt: erst das dev-Preset bauen." >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkran-release-cross.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
w() { "$emu" "$win" "$@"; }
winpath() { WINEDEBUG=-all winepath -w "$1" 2>/dev/null; }

mkdir -p "$tmp/Ordner ä中"  # a folder beyond ASCII and with a blank
pkg="$tmp/Ordner ä中/spiel-1.2.0-windows.zip"
head -c 300000 /dev/urandom >"$pkg"
"$linux" keygen --bits 2048 "$tmp/privat/k1.pem" "$tmp/keys/k1.pem" >/dev/null
common=(--kid k1 --product sternfall --version 1.2.0 --platform windows)

"$linux" sign --key "$tmp/privat/k1.pem" "${common[@]}" "$pkg" >"$tmp/linux.json"
w sign --key "$(winpath "$tmp/privat/k1.pem")" "${common[@]}" "$(winpath "$pkg")" >"$tmp/windows.json"
cmp "$tmp/linux.json" "$tmp/windows.json"
"$linux" sign --key "$tmp/privat/k1.pem" "${common[@]}" --out "$tmp/linux-out.json" "$pkg"
w sign --key "$(winpath "$tmp/privat/k1.pem")" "${common[@]}" --out "$(winpath "$tmp/windows-out.json")" \
  "$(winpath "$pkg")" >/dev/null
cmp "$tmp/linux-out.json" "$tmp/windows-out.json"
grep -q '"file": *"spiel-1.2.0-windows.zip"' "$tmp/windows.json" || {
  echo "file in der Beschreibung ist nicht der Name des Pakets:" >&2; cat "$tmp/windows.json" >&2; exit 1; }

# Each verifies the other's description, with the same words.
"$linux" verify --key "$tmp/keys/k1.pem" "$tmp/windows.json" "$pkg" >"$tmp/linux-verify.txt"
w verify --key "$(winpath "$tmp/keys/k1.pem")" "$(winpath "$tmp/linux.json")" "$(winpath "$pkg")" >"$tmp/windows-verify.txt"
cmp "$tmp/linux-verify.txt" "$tmp/windows-verify.txt"
# A package changed by one byte is refused by both.
printf 'x' | dd of="$pkg" bs=1 seek=1000 conv=notrunc 2>/dev/null
if "$linux" verify --key "$tmp/keys/k1.pem" "$tmp/windows.json" "$pkg" >/dev/null 2>&1; then
  echo "Linux: verändertes Paket angenommen" >&2; exit 1
fi
if w verify --key "$(winpath "$tmp/keys/k1.pem")" "$(winpath "$tmp/linux.json")" "$(winpath "$pkg")" >/dev/null 2>&1; then
  echo "Windows: verändertes Paket angenommen" >&2; exit 1
fi
echo "velkran-release.exe und velkran-release stimmen überein: $(cat "$tmp/linux-verify.txt")"
