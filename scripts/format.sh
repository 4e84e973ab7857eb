#!/usr/bin/env bash
# Formats the C++ sources of the core (core/src, core/tests, core/tools) with the repository's
# .clang-format. With --check it changes nothing and fails, naming each place that differs, when
# a file is not formatted (the "format" test of `make test` runs it so).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mapfile -t files < <(find core/src core/tests core/tools -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)

if [ "${1:-}" = --check ]; then
  exec clang-format --dry-run -Werror "${files[@]}"
fi
exec clang-format -i "${files[@]}"
