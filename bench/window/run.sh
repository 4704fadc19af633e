#!/usr/bin/env bash
# The window benchmark under its own Xvfb screen (1280 x 800, as a small laptop):
#   bench/window/run.sh [--build DIR] [--runs N] [--shots DIR] [--only velkran] [--smaps DIR]
# Needs a build of velkran, velkran-service and velkran-demo-data (default build/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in node xvfb-run chromium WebKitWebDriver; do
  command -v "$tool" >/dev/null 2>&1 || { echo "window: $tool fehlt" >&2; exit 1; }
done
exec xvfb-run -a -s "-screen 0 1280x800x24" node "$here/window_bench.mjs" "$@"
