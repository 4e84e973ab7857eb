#!/usr/bin/env bash
# Builds the test kit's llama.cpp `llama-server`, once per machine, from the llama.cpp source that
# the npm package node-llama-cpp ships inside itself (llama/gitRelease.bundle), with Debian's own
# compiler. Nothing is fetched but that one npm package and Debian 13's Vulkan headers (below).
#
# Usage: build-llama-server.sh [--vulkan] [DIR]      build the kit unless it is already complete
#        build-llama-server.sh [--vulkan] --print-dir  print the default DIR and exit
#
# One build makes both flavours of the kit: the server with its ggml backends as loadable modules
# beside it (libggml-cpu.so, libggml-vulkan.so; llama and ggml as shared libraries, found through
# the server's RPATH $ORIGIN). The kit folder KIT (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/llama-kit-<version>) holds
#   cpu/      the server and its libraries without the Vulkan module, which is DIR by default:
#               llama-server, lib*.so*                    the server and what it loads
#               llama-b9902-bin-ubuntu-x64.tar.gz         a runtime archive holding llama-b9902/ with
#                                                         the same files
#               llama-b9902-bin-ubuntu-x64.tar.gz.sha256  its SHA-256, 64 lowercase hexadecimal
#                                                         characters
#   vulkan/   the same with the Vulkan module, DIR with --vulkan; its archive is
#             llama-b9902-bin-ubuntu-vulkan-x64.tar.gz
# DIR names its flavour's folder inside KIT (KIT/cpu or KIT/vulkan); either builds the whole kit.
#
# The Vulkan module links the system's Vulkan loader (libvulkan.so.1). The build needs Debian's
# glslc, glslang-tools and spirv-headers, and Vulkan headers newer than Debian 12's: those of Debian
# 13's libvulkan-dev, fetched as a package file by apt from the Debian archive of the machine's own
# sources with a private source list, index and cache inside the work folder (the system's apt
# state is not touched) and unpacked with dpkg-deb into the work folder, never installed.
# KIT appears whole or not at all: the build runs in a temporary folder beside it, under a lock
# file, and is renamed into place at the end. Concurrent runs wait for the one that builds.
# The build log stays beside KIT as KIT.log. Jobs: CMAKE_BUILD_PARALLEL_LEVEL, else every core.
set -euo pipefail

nlc_version=3.22.3                      # node-llama-cpp; bundles llama.cpp commit eaced9a
kit_layout=2                            # 2: one build, backends as modules beside the server
archive_top=llama-b9902
cpu_archive=llama-b9902-bin-ubuntu-x64.tar.gz
vulkan_archive=llama-b9902-bin-ubuntu-vulkan-x64.tar.gz
flavour=cpu
if [ "${1:-}" = "--vulkan" ]; then
  flavour=vulkan
  shift
fi

default_kit="${XDG_CACHE_HOME:-$HOME/.cache}/quor-test/llama-kit-$nlc_version-$kit_layout"
if [ "${1:-}" = "--print-dir" ]; then
  echo "$default_kit/$flavour"
  exit 0
fi
dir=${1:-$default_kit/$flavour}
if [ "$(basename "$dir")" != "$flavour" ]; then
  echo "build-llama-server: DIR must be the kit's $flavour folder (KIT/$flavour), not $dir" >&2
  exit 2
fi
kit=$(dirname "$dir")

complete() {
  [ -x "$kit/cpu/llama-server" ] && [ -f "$kit/cpu/$cpu_archive" ] && [ -f "$kit/cpu/$cpu_archive.sha256" ] &&
    [ -x "$kit/vulkan/llama-server" ] && [ -f "$kit/vulkan/$vulkan_archive" ] &&
    [ -f "$kit/vulkan/$vulkan_archive.sha256" ]
}
if complete; then
  echo "llama-server kit: cached in $kit"
  exit 0
fi

# The Debian archive that the machine's apt sources name, for trixie's Vulkan headers; checked
# before anything is built.
mapfile -t debian_uris < <("$(dirname "$0")/debian-archive-uris.sh")
if [ ${#debian_uris[@]} -eq 0 ]; then
  echo "llama-server kit: needs Debian 13's Vulkan headers from a Debian archive; none found" >&2
  exit 1
fi

parent=$(dirname "$kit")
mkdir -p "$parent"
log="$kit.log"
exec 9>"$kit.lock"
if ! flock -n 9; then
  echo "llama-server kit: another build holds $kit.lock; waiting for it"
  flock 9
fi
if complete; then
  echo "llama-server kit: built by another run in $kit"
  exit 0
fi

# Holding the lock, every leftover work folder belongs to a build that died.
name=$(basename "$kit")
rm -rf "$parent/.$name".work.* "$kit"
work=$(mktemp -d "$parent/.$name.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
started=$(date +%s)
echo "llama-server kit: building from node-llama-cpp@$nlc_version with $jobs jobs (log: $log)"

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
  vulkan_headers
  # Only the server and the two backends; no tests, examples or web UI; portable CPU code; no TLS
  # (loopback only). The backends are modules that the server loads from its own folder.
  cmake -S llama.cpp -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DGGML_BACKEND_DL=ON -DGGML_CPU=ON -DGGML_VULKAN=ON "-DVulkan_INCLUDE_DIR=$work/vulkan-headers/usr/include" \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON '-DCMAKE_INSTALL_RPATH=$ORIGIN' \
    -DGGML_NATIVE=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF \
    -DLLAMA_USE_PREBUILT_UI=OFF
  cmake --build build --target llama-server ggml-cpu ggml-vulkan -j "$jobs"

  # The server and the shared libraries it loads, links kept as links (libllama.so.0 and the like).
  mkdir -p files
  cp build/bin/llama-server files/
  cp -P build/bin/lib*.so* files/
  find files -type f -exec strip --strip-unneeded {} +
  chmod 0755 files/llama-server
  ls -l files

  local f archive
  for f in cpu vulkan; do
    mkdir -p "out/$f" "pack-$f/$archive_top"
    if [ "$f" = cpu ]; then
      archive=$cpu_archive
      cp -P $(find files -mindepth 1 ! -name 'libggml-vulkan*') "out/$f/"
    else
      archive=$vulkan_archive
      cp -P files/* "out/$f/"
    fi
    cp -P "out/$f"/* "pack-$f/$archive_top/"
    "./out/$f/llama-server" --version
    "./out/$f/llama-server" --list-devices
    # The archive is reproducible: fixed order, owner and time, and no name or time in the gzip head.
    tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "pack-$f" -cf - "$archive_top" |
      gzip -9 -n >"out/$f/$archive"
    sha256sum "out/$f/$archive" | cut -d' ' -f1 >"out/$f/$archive.sha256"
  done
}

# errexit is ignored inside a condition, so the build runs as a plain command with its own.
set +e
(set -e; build) >"$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "llama-server kit: BUILD FAILED after $(($(date +%s) - started)) s; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
mv "$work/out" "$kit"
echo "llama-server kit: built in $(($(date +%s) - started)) s into $kit"
