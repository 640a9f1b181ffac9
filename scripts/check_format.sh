#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what the project's .clang-format
# makes of it. Usage: check_format.sh CLANG_FORMAT [top of the source tree]
set -euo pipefail
clang_format=$1
top=${2:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
  mapfile -t files < <(find . \( -name '.git' -o -name 'build*' \) -prune -o \
    \( -name '*.h' -o -name '*.cpp' \) -type f -print)
fi
[ ${#files[@]} -gt 0 ] || exit 0
"$clang_format" --dry-run -Werror --style=file "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says." >&2
