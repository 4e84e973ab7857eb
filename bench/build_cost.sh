#!/usr/bin/env bash
# Measures the cost of a from-scratch build: the CPU time (user + system, of the build and
# every compiler it starts) and the wall time of `cmake --build` in a fresh build directory.
# Prints the figures; asserts nothing. On a shared machine wall time follows the load of the
# other users; the CPU time is the steadier figure, and the load average is printed with it.
#
#   bench/build_cost.sh [--source DIR] [--jobs N] [--target NAME] [--generator NAME] [cmake args...]
#
# --source   the checkout to build (default: this one); its ui/node_modules must be present
#            (the build would otherwise install it, and count that as build time)
# --jobs     parallel jobs (default 3)
# --target   build only this target (default: all)
# --generator  the CMake generator (default Ninja)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$top
jobs=3
target=
generator=Ninja
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --generator) generator=$2; shift 2 ;;
    *) break ;;
  esac
done

[ -d "$source_dir/ui/node_modules" ] || { echo "missing $source_dir/ui/node_modules: run scripts/install-deps.sh there" >&2; exit 2; }

build=$(mktemp -d /tmp/quor-build-cost-XXXXXX)
trap 'rm -rf "$build"' EXIT
times=$build/.time

cmake -G "$generator" -S "$source_dir/core" -B "$build" "$@" >/dev/null
load_before=$(cut -d' ' -f1 /proc/loadavg)
/usr/bin/time -f '%e %U %S' -o "$times" \
  cmake --build "$build" -j "$jobs" ${target:+--target "$target"} >"$build/.log" 2>&1 || {
  tail -20 "$build/.log" >&2
  exit 1
}
load_after=$(cut -d' ' -f1 /proc/loadavg)
read -r wall user sys <"$times"
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
printf 'source %s, generator %s, -j %s, target %s\n' "$source_dir" "$generator" "$jobs" "${target:-all}"
printf 'wall %.1f s, cpu %s s (user %.1f s, sys %.1f s), load average %s -> %s (%s cores)\n' \
  "$wall" "$cpu" "$user" "$sys" "$load_before" "$load_after" "$(nproc)"
