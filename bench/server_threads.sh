#!/usr/bin/env bash
# Measures the kit's llama-server's decoding speed by thread count ("--threads") and polling level
# ("--poll") with 0, 2 and 4 busy processes beside it, and prints the table the application's
# thread rule is chosen from (it measures; it asserts nothing).
#
#   bench/server_threads.sh [build-dir] [runs] [tokens] [threads,...] [polls,...] [busy,...] [small|large]
#
# The server comes from the kit's cache (scripts/build-llama-server.sh builds it once per machine);
# the models are generated into the build tree on first use.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bench=$build/tests/quor-threads-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-threads-bench)" >&2; exit 2; }
"$top/scripts/build-llama-server.sh" "$("$top/scripts/build-llama-server.sh" --print-dir)" >/dev/null

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bench" "${2:-5}" "${3:-64}" "${4:-1,2,4,6}" "${5:-0,50}" "${6:-0,2,4}" "${7:-small}"
