#!/usr/bin/env bash
# Browser tests of the embedded page (frontend/dist) in headless Chromium.
# Installs the pinned npm packages of tests/page (never a browser; the tests
# drive the system's /usr/bin/chromium), then runs the tests. The tests read the
# bridge contract that the dev build writes (build/bridge-contract.json: the
# program's operations and the shape of its State), so build first.
#   bash scripts/page-test.sh          run the tests
#   bash scripts/page-test.sh shots    screenshots into build/page-shots/
set -euo pipefail
cd "$(dirname "$0")/../tests/page"
contract=${VELKRAN_BRIDGE_CONTRACT:-$(pwd)/../../build/bridge-contract.json}
if [ ! -f "$contract" ]; then
  echo "page-test: the bridge contract $contract is missing." >&2
  echo "page-test: build it first: cmake --preset dev && cmake --build --preset dev --target bridge_contract" >&2
  exit 1
fi
export VELKRAN_BRIDGE_CONTRACT=$contract
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
if [ "${1:-}" = shots ]; then
  node shots.mjs "$(pwd)/../../build/page-shots"
else
  node --test --test-reporter=spec vendored.test.mjs embed.test.mjs contract.test.mjs page.test.mjs
fi
