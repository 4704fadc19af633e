#!/bin/sh
# Runs a Windows program under Wine, quietly, in the build's own Wine prefix
# (WINEPREFIX, else ~/.cache/velkran/wine). The first start sets the prefix up
# (a few seconds), once, under a lock, so that tests started side by side wait for it.
# Besides C: and Z: the prefix has two drives for moves across volumes:
#   S: a folder in /dev/shm (memory), T: a folder beside the prefix (disk).
set -eu
: "${WINEPREFIX:=${HOME:-/root}/.cache/velkran/wine}"
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -e "$WINEPREFIX/.velkran-ready" ]; then
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -e "$WINEPREFIX/.velkran-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.velkran-ready"
  fi
  exec 9>&-
fi
# A server that stays 30 s after its last program: programs run one after the
# other (tests, test discovery) then start in a second or two instead of eight.
# The system's own programs that Wine starts beside the first one stay as long as
# the server; they are started here with nothing of ours as their standard
# streams, so that whoever reads the output of a test (ctest) does not wait for them.
if wineserver -p30 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi
drive() {
  [ -d "$2" ] || mkdir -p "$2"
  [ "$(readlink "$WINEPREFIX/dosdevices/$1" 2>/dev/null || true)" = "$2" ] || ln -sfn "$2" "$WINEPREFIX/dosdevices/$1"
}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  drive s: "/dev/shm/velkran-wine-$(id -u)"
fi
drive t: "$WINEPREFIX-t"
exec wine "$@"
