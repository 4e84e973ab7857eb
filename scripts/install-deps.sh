#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing quor needs.
# Idempotent: only what is missing is installed, and `apt-get update` runs at most once.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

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
  # tests
  googletest libgtest-dev libgmock-dev xvfb xauth openbox xdotool x11-utils
  imagemagick chromium procps clang-format
  # tests of the GPU runtime: the Vulkan build of the test llama-server (shader compilers,
  # SPIR-V headers, the loader) and Mesa's lavapipe, a Vulkan device that runs on the CPU
  glslc glslang-tools spirv-headers libvulkan-dev mesa-vulkan-drivers
  # front-end build
  nodejs npm
)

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

# npm packages of the front end (ui/package.json), of the browser tests (core/tests/browser) and
# the sqlite-vec extension that the build copies beside the executables (core/third_party/sqlite-vec)
for dir in "$top/ui" "$top/core/tests/browser" "$top/core/third_party/sqlite-vec"; do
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
