#!/usr/bin/env bash
# Browser tests of the embedded page (frontend/dist) in headless Chromium.
# Installs the pinned npm packages of tests/page (never a browser; the tests
# drive the system's /usr/bin/chromium), then runs the tests.
#   bash scripts/page-test.sh          run the tests
#   bash scripts/page-test.sh shots    screenshots into build/page-shots/
set -euo pipefail
cd "$(dirname "$0")/../tests/page"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --loglevel=error
if [ "${1:-}" = shots ]; then
  node shots.mjs "$(pwd)/../../build/page-shots"
else
  node --test --test-reporter=spec vendored.test.mjs embed.test.mjs page.test.mjs
fi
