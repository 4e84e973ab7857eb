#!/usr/bin/env bash
# Measures what a streamed reply costs the page: the embedded page in the browser tests'
# Chromium, with the real core behind it and the test kit's tiny chat model writing a reply of
# about 2,000 pieces until its context is full (bench/page_streaming.mjs). Prints each run and
# min/median/max of how long after the last piece the page showed the whole reply, and of the
# page's main-thread time over the reply (tasks, layout, number of layouts); asserts nothing.
#
#   bench/page_streaming.sh [build-dir] [runs]
#
# The server comes from the kit's cache (scripts/build-llama-server.sh builds it once per
# machine); each run has a fresh temporary HOME and browser profile.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-3}
for b in quor-asset-server quor-headless quor-engine-peers; do
  [ -x "$build/tests/$b" ] || { echo "missing $build/tests/$b: build first (make build, or cmake --build build)" >&2; exit 2; }
done
"$top/scripts/build-llama-server.sh" "$("$top/scripts/build-llama-server.sh" --print-dir)" >/dev/null

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
QUOR_ASSET_SERVER=$build/tests/quor-asset-server QUOR_HEADLESS=$build/tests/quor-headless \
  QUOR_ENGINE_PEERS=$build/tests/quor-engine-peers QUOR_ARTIFACTS=$(mktemp -d /tmp/quor-page-streaming-XXXXXX) \
  node "$top/bench/page_streaming.mjs" "$runs"
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
