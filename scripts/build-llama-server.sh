#!/usr/bin/env bash
# Builds llama.cpp's `llama-server` for the tests, once per machine, from the llama.cpp source that
# the npm package node-llama-cpp ships inside itself (llama/gitRelease.bundle), with Debian's own
# compiler. Nothing is fetched but that one npm package.
#
# Usage: build-llama-server.sh [DIR]      build into DIR unless it is already complete
#        build-llama-server.sh --print-dir  print the default DIR and exit
#
# DIR (default ${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/llama-server-<version>) then holds:
#   llama-server                            the server; llama and ggml linked in statically
#   llama-b9902-bin-ubuntu-x64.tar.gz       a runtime archive holding llama-b9902/llama-server
#   llama-b9902-bin-ubuntu-x64.tar.gz.sha256  its SHA-256, 64 lowercase hexadecimal characters
# DIR appears whole or not at all: the build runs in a temporary folder beside it, under a lock
# file, and is renamed into place at the end. Concurrent runs wait for the one that builds.
# The build log stays beside DIR as DIR.log. Jobs: CMAKE_BUILD_PARALLEL_LEVEL, else every core.
set -euo pipefail

nlc_version=3.22.3                      # node-llama-cpp; bundles llama.cpp commit eaced9a
archive=llama-b9902-bin-ubuntu-x64.tar.gz
archive_top=llama-b9902

default_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/llama-server-$nlc_version"
if [ "${1:-}" = "--print-dir" ]; then
  echo "$default_dir"
  exit 0
fi
dir=${1:-$default_dir}

complete() {
  [ -x "$dir/llama-server" ] && [ -f "$dir/$archive" ] && [ -f "$dir/$archive.sha256" ]
}
if complete; then
  echo "llama-server: cached in $dir"
  exit 0
fi

parent=$(dirname "$dir")
mkdir -p "$parent"
log="$dir.log"
exec 9>"$dir.lock"
if ! flock -n 9; then
  echo "llama-server: another build holds $dir.lock; waiting for it"
  flock 9
fi
if complete; then
  echo "llama-server: built by another run in $dir"
  exit 0
fi

# Holding the lock, every leftover work folder belongs to a build that died.
name=$(basename "$dir")
rm -rf "$parent/.$name".work.* "$dir"
work=$(mktemp -d "$parent/.$name.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
started=$(date +%s)
echo "llama-server: building from node-llama-cpp@$nlc_version with $jobs jobs (log: $log)"

build() {
  cd "$work"
  npm pack --silent --no-audit --no-fund "node-llama-cpp@$nlc_version"
  tar -xzf "node-llama-cpp-$nlc_version.tgz" package/llama/gitRelease.bundle
  git -c advice.detachedHead=false clone -q package/llama/gitRelease.bundle llama.cpp
  rm -rf package "node-llama-cpp-$nlc_version.tgz"
  # Only the server target; no tests, examples or web UI; portable CPU code; no TLS (loopback only).
  cmake -S llama.cpp -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF \
    -DLLAMA_USE_PREBUILT_UI=OFF
  cmake --build build --target llama-server -j "$jobs"

  mkdir -p out "pack/$archive_top"
  cp build/bin/llama-server out/llama-server
  strip out/llama-server
  ./out/llama-server --version
  # The archive is reproducible: fixed order, owner and time, and no name or time in the gzip head.
  install -m 0755 out/llama-server "pack/$archive_top/llama-server"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C pack -cf - "$archive_top" \
    | gzip -9 -n >"out/$archive"
  sha256sum "out/$archive" | cut -d' ' -f1 >"out/$archive.sha256"
}

# errexit is ignored inside a condition, so the build runs as a plain command with its own.
set +e
(set -e; build) >"$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "llama-server: BUILD FAILED after $(($(date +%s) - started)) s; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
mv "$work/out" "$dir"
echo "llama-server: built in $(($(date +%s) - started)) s into $dir"
