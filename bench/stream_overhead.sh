#!/usr/bin/env bash
# Measures what reading a streamed reply through the core costs: the same streamed completion
# (greedy sampling, fixed seed, the same token count) read straight off libcurl and through
# chat::stream_completion, interleaved over several runs on the test kit's real llama-server
# with a small generated model. Prints each run and the ratios (min/median/max) of the generated
# tokens per second and of the time to first token; asserts nothing.
#
#   bench/stream_overhead.sh [build-dir] [runs] [tokens]
#
# The server comes from the kit's cache (scripts/build-llama-server.sh builds it once per
# machine) and computes on as many threads as the application gives its engine; the program
# runs on a fresh temporary HOME and stops the server when it ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-12}
tokens=${3:-256}
bench=$build/tests/quor-stream-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-stream-bench)" >&2; exit 2; }
"$top/scripts/build-llama-server.sh" "$("$top/scripts/build-llama-server.sh" --print-dir)" >/dev/null

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$bench" "$runs" "$tokens"
