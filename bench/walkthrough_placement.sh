#!/usr/bin/env bash
# Measures what placing a walkthrough's card costs the page (bench/walkthrough_placement.mjs):
# the embedded page in the browser tests' Chromium with the real core behind it, a walkthrough
# shown on four screens at 1280 x 800 and 900 x 600, its card placed afresh `repeats` times.
# Prints min/median/max per screen; asserts nothing.
#
#   bench/walkthrough_placement.sh [build-dir] [repeats]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
repeats=${2:-50}
for b in quor-asset-server quor-headless; do
  [ -x "$build/tests/$b" ] || { echo "missing $build/tests/$b: build first (make build, or cmake --build build)" >&2; exit 2; }
done

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
QUOR_ASSET_SERVER=$build/tests/quor-asset-server QUOR_HEADLESS=$build/tests/quor-headless \
  QUOR_ARTIFACTS=$(mktemp -d /tmp/quor-walkthrough-placement-XXXXXX) \
  node "$top/bench/walkthrough_placement.mjs" "$repeats"
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
