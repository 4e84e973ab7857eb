#!/usr/bin/env bash
# Imports and indexes a generated Markdown corpus with the test kit's real embedder (its
# llama-server, built by scripts/build-llama-server.sh, on the 768-dimension tiny model) and
# prints documents per second, chunks per second and the share of time spent in import,
# extraction, chunking, embedding and database writes. Measures; asserts nothing.
#
#   bench/index_throughput.sh [build-dir] [documents] [bytes per document]
#
# Defaults: 200 documents of about 10,000 bytes (about 2 MB), in a fresh temporary HOME.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
docs=${2:-200}
bytes=${3:-10000}
bench=$build/tests/quor-index-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-index-bench)" >&2; exit 2; }

home=$(mktemp -d /tmp/quor-index-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
env -u XDG_DATA_HOME -u XDG_STATE_HOME -u OLLAMA_MODELS HOME="$home" "$bench" "$docs" "$bytes"
