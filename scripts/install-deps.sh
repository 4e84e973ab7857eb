#!/usr/bin/env bash
# Installs the Debian and npm packages that building and running quor need; with --test also those
# that its tests need. Idempotent: only what is missing is installed, and `apt-get update` runs at
# most once.
#
# Usage: install-deps.sh [--test]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

test=0
case "${1:-}" in
  "") ;;
  --test) test=1 ;;
  *)
    echo "usage: $0 [--test]" >&2
    exit 2
    ;;
esac

# building and running
debian_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # core libraries
  nlohmann-json3-dev libfmt-dev libssl-dev libbrotli-dev libsqlite3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libicu-dev
  # documents: PDF text, ZIP with Zstandard entries, streaming XML
  libpoppler-cpp-dev libzip-dev libzstd-dev libexpat1-dev zlib1g-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # `make run` without a display starts the window under xvfb-run
  xvfb xauth
  # front-end build
  nodejs npm
)
# testing
if [ "$test" = 1 ]; then
  debian_packages+=(
    googletest libgtest-dev libgmock-dev openbox xdotool x11-utils
    imagemagick chromium procps clang-format
    # tests of the GPU runtime: the Vulkan build of the test llama-server (shader compilers,
    # SPIR-V headers, the loader) and Mesa's lavapipe, a Vulkan device that runs on the CPU
    glslc glslang-tools spirv-headers libvulkan-dev mesa-vulkan-drivers
  )
fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # a tool that is already on PATH (node and npm from the machine image) counts as present
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the front end (ui/package.json) and of the sqlite-vec extension that the build
# copies beside the executables (core/third_party/sqlite-vec); with --test those of the browser
# tests (core/tests/browser)
npm_dirs=("$top/ui" "$top/core/third_party/sqlite-vec")
[ "$test" = 0 ] || npm_dirs+=("$top/core/tests/browser")
for dir in "${npm_dirs[@]}"; do
  if [ -f "$dir/package.json" ]; then
    stamp="$dir/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$dir/package.json" -nt "$stamp" ] || \
       { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$stamp" ]; }; then
      echo "install-deps: npm packages in ${dir#$top/}"
      if [ -f "$dir/package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      else
        (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
      fi
      touch "$stamp"
    fi
  fi
done
