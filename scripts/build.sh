#!/usr/bin/env bash
# Builds the programs and tests into build/ (build/velkran, build/velkran-release, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
