#!/usr/bin/env bash
# The layer check on small trees: what it must refuse (upward includes,
# files that use each other) and what it must let pass. Usage: check_layers_test.sh
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_layers.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
# expect NAME STATUS TEXT FILE:INCLUDE...: a tree of files, each including
# the named header (or nothing for an empty include), checked for the status
# and, when failing, the text of the message.
expect() {
  local name=$1 want=$2 text=$3
  shift 3
  local tree="$scratch/$name"
  mkdir -p "$tree"
  for entry in "$@"; do
    local file=${entry%%:*} inc=${entry#*:}
    mkdir -p "$tree/$(dirname "$file")"
    if [ -n "$inc" ]; then
      printf '#include "%s"\n' "$inc" >>"$tree/$file"
    else
      : >>"$tree/$file"
    fi
  done
  local got=0
  local err
  err=$("$check" "$tree" 2>&1) || got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" <<<"$err"; then
    echo "FAIL $name: status $got (want $want); output: $err" >&2
    failures=$((failures + 1))
  fi
}

expect down 0 "Every include points down" \
  base/owned.h: err/errors.h: err/errors.cpp:err/errors.h vesk/vesk.h:base/owned.h \
  kiv/misc.h:err/errors.h kiv/num/m.h:kiv/misc.h kiv/space/s.h:kiv/num/m.h \
  kiv/geom/g.h:kiv/space/s.h kiv/io/i.h:kiv/geom/g.h tool/main.cpp:kiv/io/i.h \
  tests/t.cpp:tool/main.cpp
expect num_uses_space 1 "kiv/num/m.cpp:1: includes kiv/space/s.h (layer kiv/space) from layer kiv/num" \
  kiv/space/s.h: kiv/num/m.cpp:kiv/space/s.h
expect space_uses_io 1 "kiv/space/s.h:1: includes kiv/io/i.h (layer kiv/io) from layer kiv/space" \
  kiv/io/i.h: kiv/space/s.h:kiv/io/i.h
expect vesk_uses_kiv 1 "vesk/v.cpp:1: includes kiv/misc.h (layer kiv/num) from layer vesk" \
  kiv/misc.h: vesk/v.cpp:kiv/misc.h
expect library_uses_tests 1 "includes tests/support/s.h (layer programs) from layer kiv/io" \
  tests/support/s.h: kiv/io/i.cpp:tests/support/s.h
expect unit_test_is_a_program 0 "Every include points down" \
  tests/support/s.h: vesk/v_test.cpp:tests/support/s.h
expect beside_the_file 1 "kiv/geom/g.cpp:1: includes kiv/io/i.h (layer kiv/io) from layer kiv/geom" \
  kiv/io/i.h: kiv/geom/g.cpp:../io/i.h
expect jobs_over_io 0 "Every include points down" \
  kiv/io/i.h: kiv/build/b.cpp:kiv/io/i.h kiv/plot/p.cpp:kiv/io/i.h tool/main.cpp:kiv/build/b.h \
  kiv/build/b.h:
expect io_uses_a_job 1 "kiv/io/i.cpp:1: includes kiv/build/b.h (layer kiv/build, kiv/plot) from layer kiv/io" \
  kiv/build/b.h: kiv/io/i.cpp:kiv/build/b.h
expect program_folder_from_outside 1 \
  "python/src/calls.cpp:1: includes kiv_volume_source_space/driver_args.h of the program folder kiv_volume_source_space/ from outside it" \
  kiv_volume_source_space/driver_args.h: python/src/calls.cpp:kiv_volume_source_space/driver_args.h
expect program_folder_from_a_test 1 "includes kiv_plot_source_space/plot_args.h of the program folder" \
  kiv_plot_source_space/plot_args.h: tests/t_test.cpp:kiv_plot_source_space/plot_args.h \
  fuzz/f.cpp:kiv/plot/p.h kiv/plot/p.h:
expect program_folder_from_within 0 "Every include points down" \
  kiv_plot_source_space/plot_args.h: kiv_plot_source_space/main.cpp:kiv_plot_source_space/plot_args.h \
  kiv_plot_source_space/plot_args_test.cpp:kiv_plot_source_space/plot_args.h
expect new_kiv_directory 1 "kiv/rec/ has no layer" \
  kiv/rec/r.h:
# Circles: within one layer (where the upward check cannot see them), also
# when only the .cpp of each pair includes the other's header, and along a
# longer path; a header that its own .cpp includes is no circle.
expect two_files_use_each_other 1 "dependency circle: kiv/io/a -> kiv/io/b -> kiv/io/a" \
  kiv/io/a.h: kiv/io/b.h: kiv/io/a.cpp:kiv/io/a.h kiv/io/a.cpp:kiv/io/b.h \
  kiv/io/b.cpp:kiv/io/b.h kiv/io/b.cpp:kiv/io/a.h
expect longer_circle 1 "dependency circle: vesk/x -> vesk/y -> vesk/z -> vesk/x" \
  vesk/x.h:vesk/y.h vesk/y.h:vesk/z.h vesk/z.cpp:vesk/x.h vesk/z.h:
expect circle_among_programs 1 "dependency circle: tool/p -> tool/q -> tool/p" \
  tool/p.cpp:q.h tool/q.h: tool/q.cpp:p.h tool/p.h:
expect pair_and_chain 0 "no files use each other" \
  kiv/io/a.h:kiv/io/b.h kiv/io/a.cpp:kiv/io/a.h kiv/io/b.h: kiv/io/b.cpp:kiv/io/b.h \
  kiv/io/c.cpp:kiv/io/a.h

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "The layer check refuses and passes what it should." >&2
