#!/usr/bin/env bash
# Imports and indexes generated Markdown corpora with the test kit's real embedder (its
# llama-server, built by scripts/build-llama-server.sh, on generated 768-dimension models) and,
# alternating with that in each round, calls the same embedding server directly with the same
# batches. Prints documents and chunks per second through quor and directly (min/median/max over
# the rounds), and the share of quor's time spent in import, extraction, chunking, embedding
# (the server's own time apart from quor's HTTP and JSON work), database writes and the rest. A
# run stores each batch while the next one is embedded: "DB writes" are the writes the run waited
# for, and the writes done beside an embedding call are printed apart (within the embedding time).
# Runs twice: with the one-layer test embedder, then with one of several layers and the
# feed-forward width of a real 768-dimension embedder. Measures; asserts nothing.
#
#   bench/index_throughput.sh [build-dir] [documents] [bytes per document] [rounds] [layers] [documents for it]
#
# Defaults: 200 documents of about 10,000 bytes (about 2 MB) per round, 3 rounds; then a
# 6-layer embedder on 40 documents per round. Each run has a fresh temporary HOME.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
docs=${2:-200}
bytes=${3:-10000}
rounds=${4:-3}
layers=${5:-6}
deep_docs=${6:-40}
bench=$build/tests/quor-index-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-index-bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-index-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

run() {
  local home=$work/$1
  mkdir -p "$home"
  echo "== embedder of $1 layer(s): $2 documents per round; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  env -u XDG_DATA_HOME -u XDG_STATE_HOME -u OLLAMA_MODELS HOME="$home" "$bench" "$2" "$bytes" "$1" "$rounds"
  echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -rf "$home"
}
run 1 "$docs"
run "$layers" "$deep_docs"
