#!/usr/bin/env bash
# The demo: the Velkran client against the local stand-in service and its demo
# catalogue, with data and games folders of its own under build/demo (never the
# user's). Installs what is missing, builds, starts the service, starts the
# client, and stops the service when the window closes.
#
# With a display the window opens; sign in through the confirm page that the
# browser shows (without a browser the service confirms by itself after a few
# seconds). About two minutes after the start Kesselheim gets a required update.
#
# Without a display the same program runs under Xvfb, and the main flow is walked
# through WebDriver (sign in, refresh, install, launch, update, uninstall), with a
# screenshot of each step in build/demo/bilder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/build/demo

walk=0
if [ "${1:-}" = "--durchgang" ]; then
  walk=1
else
  bash scripts/deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$(nproc)" --target velkran velkran-service velkran-demo-data
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Kein Bildschirm: die Demo läuft unter Xvfb und geht den Hauptablauf per WebDriver durch."
    exec xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" --durchgang
  fi
fi

# A fresh start every time: signed out, nothing installed.
rm -rf "$demo"
mkdir -p "$demo/config" "$demo/data" "$demo/run" "$demo/dienst"
chmod 700 "$demo/run" "$demo/config"
# A Wayland socket is named relative to the runtime folder, which changes here.
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
  export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY"
fi
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_RUNTIME_DIR=$demo/run

service_args=(--data build/demo-data --state "$demo/dienst" --port 0 --rate 300)
if [ $walk = 0 ]; then
  service_args+=(--publish-after 120)
  if ! command -v xdg-open >/dev/null 2>&1; then
    echo "Kein Browser gefunden: der Dienst bestätigt die Anmeldung nach 5 Sekunden selbst."
    service_args+=(--auto-confirm 5)
  fi
fi
build/velkran-service "${service_args[@]}" >"$demo/dienst.log" 2>&1 &
service_pid=$!
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$demo/dienst/service.json" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$demo/dienst.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "Der Dienst ist nicht gestartet:" >&2; cat "$demo/dienst.log" >&2; exit 1; }
export VELKRAN_API=http://127.0.0.1:$port/v1
echo "Dienst: http://127.0.0.1:$port (Anmeldeseite http://127.0.0.1:$port/aktivieren, Protokoll $demo/dienst.log)"
echo "Daten: $demo/config, Spiele: $demo/data/Velkran/Spiele"

if [ $walk = 1 ]; then
  node scripts/demo-walk.mjs "$root/build/velkran" "$root/build/velkran-service" "$demo"
else
  build/velkran
fi
