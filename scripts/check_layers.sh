#!/usr/bin/env bash
# Fails when a source file includes a project header from a higher layer, or
# when files use each other: a module (a .h/.cpp pair, or a lone file) that
# reaches itself again through the includes of its files, directly or along
# a longer cycle, within a layer or not.
# Layers, lowest first:
#   0 base/, err/
#   1 vesk/
#   2 kiv/num/ and the helpers directly in kiv/
#   3 kiv/space/
#   4 kiv/geom/
#   5 kiv/io/
#   6 the jobs: kiv/build/ (a source space made and written), kiv/plot/
#   7 programs: the tool, vesk_show/, tools/, tests/, bench/, fuzz/, and
#     every unit test (*_test.cpp), wherever it sits
# A file may include headers of its own layer and of the layers below, but
# no header of a program's folder (kiv_volume_source_space/,
# kiv_plot_source_space/, kiv_source_space_to_nifti/, vesk_show/) from
# outside that folder: every other caller goes through the library.
# Usage: check_layers.sh [top of the source tree]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

programs="kiv_volume_source_space kiv_plot_source_space kiv_source_space_to_nifti vesk_show"

names=("base/err" "vesk" "kiv/num" "kiv/space" "kiv/geom" "kiv/io" "kiv/build, kiv/plot" "programs")

# Sets `layer` to the layer of a path relative to the top; -1 for a kiv
# directory that has not been given one. (A variable, not output: the check
# runs it for every include, and a subshell each time is slow.)
layer_of() {
  case "$1" in
  *_test.cpp) layer=7 ;;
  base/* | err/*) layer=0 ;;
  vesk/*) layer=1 ;;
  kiv/num/*) layer=2 ;;
  kiv/space/*) layer=3 ;;
  kiv/geom/*) layer=4 ;;
  kiv/io/*) layer=5 ;;
  kiv/build/* | kiv/plot/*) layer=6 ;;
  kiv/*/*) layer=-1 ;;
  kiv/*) layer=2 ;;
  *) layer=7 ;;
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

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

status=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  layer_of "$file"
  own=$layer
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
    # Modules: a file's path without its extension (a .h/.cpp pair is one).
    [ "${header%.*}" = "${file%.*}" ] || echo "${file%.*} ${header%.*}" >>"$edges"
    folder=${header%%/*}
    if [ "$folder" != "$header" ] && [[ " $programs " == *" $folder "* ]] &&
      [ "${file%%/*}" != "$folder" ]; then
      echo "$file:$line: includes $header of the program folder $folder/ from outside it" >&2
      status=1
    fi
    layer_of "$header"
    theirs=$layer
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

# tsort lists the modules of each cycle it meets in the order they use each
# other; a cycle is reported as "a -> b -> a".
circles=$({ tsort "$edges" 2>&1 >/dev/null || true; } | sed -n 's/^tsort: //p' |
  awk '/: input contains a loop:$/ { if (n) print line " -> " first; n = 0; next }
       { if (n++) line = line " -> " $0; else { line = $0; first = $0 } }
       END { if (n) print line " -> " first }')
if [ -n "$circles" ]; then
  while IFS= read -r circle; do
    echo "dependency circle: $circle" >&2
  done <<<"$circles"
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "Every include points down the layers, and no files use each other." >&2
fi
exit "$status"
