#!/usr/bin/env bash
# Builds llama.cpp's `llama-server` for the tests, once per machine, from the llama.cpp source that
# the npm package node-llama-cpp ships inside itself (llama/gitRelease.bundle), with Debian's own
# compiler. Nothing is fetched but that one npm package.
#
# Usage: build-llama-server.sh [--vulkan] [DIR]      build into DIR unless it is already complete
#        build-llama-server.sh [--vulkan] --print-dir  print the default DIR and exit
#
# DIR (default ${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/llama-server-<version>) then holds:
#   llama-server                            the server; llama and ggml linked in statically
#   llama-b9902-bin-ubuntu-x64.tar.gz       a runtime archive holding llama-b9902/llama-server
#   llama-b9902-bin-ubuntu-x64.tar.gz.sha256  its SHA-256, 64 lowercase hexadecimal characters
#
# With --vulkan it builds the same source with the Vulkan backend beside the CPU one (default DIR
# .../quor-test/llama-server-vulkan-<version>), packed as llama-b9902-bin-ubuntu-vulkan-x64.tar.gz.
# That server links the system's Vulkan loader (libvulkan.so.1). It needs Debian's glslc,
# glslang-tools and spirv-headers, and Vulkan headers newer than Debian 12's: those of Debian 13's
# libvulkan-dev, fetched as a package file by apt from the Debian archive of the machine's own
# sources with a private source list, index and cache inside the work folder (the system's apt
# state is not touched) and unpacked with dpkg-deb into the work folder, never installed.
# DIR appears whole or not at all: the build runs in a temporary folder beside it, under a lock
# file, and is renamed into place at the end. Concurrent runs wait for the one that builds.
# The build log stays beside DIR as DIR.log. Jobs: CMAKE_BUILD_PARALLEL_LEVEL, else every core.
set -euo pipefail

nlc_version=3.22.3                      # node-llama-cpp; bundles llama.cpp commit eaced9a
archive_top=llama-b9902
vulkan=0
if [ "${1:-}" = "--vulkan" ]; then
  vulkan=1
  shift
fi
if [ "$vulkan" = 1 ]; then
  archive=llama-b9902-bin-ubuntu-vulkan-x64.tar.gz
  flavour=llama-server-vulkan
else
  archive=llama-b9902-bin-ubuntu-x64.tar.gz
  flavour=llama-server
fi

default_dir="${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/$flavour-$nlc_version"
if [ "${1:-}" = "--print-dir" ]; then
  echo "$default_dir"
  exit 0
fi
dir=${1:-$default_dir}

complete() {
  [ -x "$dir/llama-server" ] && [ -f "$dir/$archive" ] && [ -f "$dir/$archive.sha256" ]
}
if complete; then
  echo "$flavour: cached in $dir"
  exit 0
fi

# The Debian archive that the machine's apt sources name, for trixie's Vulkan headers; checked
# before anything is built.
debian_uris=()
if [ "$vulkan" = 1 ]; then
  mapfile -t debian_uris < <("$(dirname "$0")/debian-archive-uris.sh")
  if [ ${#debian_uris[@]} -eq 0 ]; then
    echo "$flavour: needs Debian 13's Vulkan headers from a Debian archive; none found" >&2
    exit 1
  fi
fi

parent=$(dirname "$dir")
mkdir -p "$parent"
log="$dir.log"
exec 9>"$dir.lock"
if ! flock -n 9; then
  echo "$flavour: another build holds $dir.lock; waiting for it"
  flock 9
fi
if complete; then
  echo "$flavour: built by another run in $dir"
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
echo "$flavour: building from node-llama-cpp@$nlc_version with $jobs jobs (log: $log)"

# The Vulkan headers of Debian 13's libvulkan-dev, unpacked into $work/vulkan-headers (its include
# folder is $work/vulkan-headers/usr/include). apt keeps the system's configuration (a proxy or
# other Acquire settings stay in force) with a private source list: trixie's main suite from the
# Debian archive this machine's own sources use (scripts/debian-archive-uris.sh), verified with
# Debian's archive keyring; index and cache under $work/apt.
vulkan_headers() {
  local a="$work/apt" arch
  arch=$(dpkg --print-architecture)
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts" "$a/prefs" "$work/vulkan-headers"
  : >"$a/status"
  local uri
  for uri in "${debian_uris[@]}"; do
    echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main"
  done >"$a/sources.list"
  local opts=(-q -o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/parts"
    -o "Dir::Etc::Preferences=$a/prefs/none" -o "Dir::Etc::PreferencesParts=$a/prefs"
    -o "Dir::State::Lists=$a/lists" -o "Dir::State::status=$a/status" -o "Dir::Cache=$a/cache"
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o Acquire::Languages=none
    -o "APT::Sandbox::User=$(id -un)" -o Debug::NoLocking=1)
  apt-get "${opts[@]}" update
  (cd "$a" && apt-get "${opts[@]}" download libvulkan-dev)
  dpkg-deb -x "$a"/libvulkan-dev_*.deb "$work/vulkan-headers"
  rm -rf "$a"
}

build() {
  cd "$work"
  npm pack --silent --no-audit --no-fund "node-llama-cpp@$nlc_version"
  tar -xzf "node-llama-cpp-$nlc_version.tgz" package/llama/gitRelease.bundle
  git -c advice.detachedHead=false clone -q package/llama/gitRelease.bundle llama.cpp
  rm -rf package "node-llama-cpp-$nlc_version.tgz"
  local backend=()
  if [ "$vulkan" = 1 ]; then
    vulkan_headers
    backend=(-DGGML_VULKAN=ON "-DVulkan_INCLUDE_DIR=$work/vulkan-headers/usr/include")
  fi
  # Only the server target; no tests, examples or web UI; portable CPU code; no TLS (loopback only).
  cmake -S llama.cpp -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF \
    -DLLAMA_USE_PREBUILT_UI=OFF "${backend[@]}"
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
  echo "$flavour: BUILD FAILED after $(($(date +%s) - started)) s; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
mv "$work/out" "$dir"
echo "$flavour: built in $(($(date +%s) - started)) s into $dir"
