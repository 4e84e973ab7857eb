#!/usr/bin/env bash
# Measures retrieval for a chat turn on a generated index, in "vec0" and in "blob" storage mode.
# Prints the figures; asserts nothing.
#
#   bench/retrieval.sh [build-dir] [chunks] [documents] [queries] [whole-index queries]
#
# Each mode gets a fresh temporary HOME and an index of `chunks` chunks (random unit vectors of
# 768 numbers) in `documents` equal documents (defaults 100,000 and 1,000). For a workspace
# holding 1 % of the documents and for one holding all of them it prints min/median/max of
# `retrieve` as a chat turn runs it (nothing of the index open in the process beforehand; the
# query vector is handed in, so the embedding server's time is not part of it) over `queries`
# queries (default 200), alternating in vec0 mode with sqlite-vec's own whole-index KNN on a
# connection opened for it; sqlite-vec's KNN on one long-lived connection; the restricted
# search alone, checked against the brute-force top 96 of the generated vectors; a digest of
# every answer (to compare builds); and the former search (the 96 nearest of the whole index,
# then the workspace's among them). Whole-index searches use `whole-index queries` (default 50).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
chunks=${2:-100000}
docs=${3:-1000}
queries=${4:-200}
whole=${5:-50}
bench=$build/tests/quor-retrieval-bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build build --target quor-retrieval-bench)" >&2; exit 2; }

work=$(mktemp -d /tmp/quor-retrieval-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in vec0 blob; do
  home=$work/$mode
  mkdir -p "$home"
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
    "$bench" "$mode" "$chunks" "$docs" "$queries" "$whole"
  rm -rf "$home"
done
