#!/usr/bin/env bash
# Fails when a source file includes a project header from a higher layer.
# Layers, lowest first:
#   0 base/, err/
#   1 vesk/
#   2 kiv/num/ and the helpers directly in kiv/
#   3 kiv/space/
#   4 kiv/geom/
#   5 kiv/io/
#   6 programs: the tool, vesk_show/, tools/, tests/, bench/, fuzz/, and
#     every unit test (*_test.cpp), wherever it sits
# A file may include headers of its own layer and of the layers below.
# Usage: check_layers.sh [top of the source tree]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

names=("base/err" "vesk" "kiv/num" "kiv/space" "kiv/geom" "kiv/io" "programs")

# The layer of a path relative to the top; -1 for a kiv directory that has
# not been given one.
layer_of() {
  case "$1" in
  *_test.cpp) echo 6 ;;
  base/* | err/*) echo 0 ;;
  vesk/*) echo 1 ;;
  kiv/num/*) echo 2 ;;
  kiv/space/*) echo 3 ;;
  kiv/geom/*) echo 4 ;;
  kiv/io/*) echo 5 ;;
  kiv/*/*) echo -1 ;;
  kiv/*) echo 2 ;;
  *) echo 6 ;;
  esac
}

source_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp'
  else
    find . \( -name '.git' -o -name 'build*' \) -prune -o \
      \( -name '*.h' -o -name '*.cpp' \) -type f -print | sed 's|^\./||'
  fi
}

status=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  own=$(layer_of "$file")
  if [ "$own" -lt 0 ]; then
    echo "$file: $(dirname "$file")/ has no layer; place it in scripts/check_layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r line header; do
    # Project headers are named from the top; others are looked up beside
    # the file, as the compiler would.
    if [ ! -f "$header" ]; then
      header="$(dirname "$file")/$header"
      [ -f "$header" ] || continue # not a project header
      header=$(realpath -m --relative-to=. "$header")
    fi
    theirs=$(layer_of "$header")
    if [ "$theirs" -lt 0 ] || [ "$theirs" -gt "$own" ]; then
      if [ "$theirs" -lt 0 ]; then
        what="a directory without a layer"
      else
        what="layer ${names[$theirs]}"
      fi
      echo "$file:$line: includes $header ($what) from layer ${names[$own]}" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(source_files)

if [ "$status" -eq 0 ]; then
  echo "Every include points down the layers." >&2
fi
exit "$status"
