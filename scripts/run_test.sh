#!/usr/bin/env bash
# The README's first command, step by step as it runs them, into a build
# tree and install root of the test's own: the default target it builds must
# be everything that `cmake --install` installs, and the installed tool must
# write the default sphere source space. Usage: run_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Beside build-run/, so that the compiler cache's entries of the first
# command serve this tree too.
export KIV_RUN_BUILD_DIR="$top/build-run-check"
export KIV_RUN_PREFIX="$scratch/install"
export KIV_LOG_DIR="$scratch/logs"
status=0
"$top/scripts/run.sh" --src "$scratch/sphere-src.vsk" 2>"$scratch/err" || status=$?
fail() {
  echo "FAIL: $1; what the first command printed:" >&2
  cat "$scratch/err" >&2
  exit 1
}
[ "$status" -eq 0 ] || fail "status $status"
grep -qx "Installing into $scratch/install/ ... done" "$scratch/err" || fail "no install step"
grep -qx "Wrote $scratch/sphere-src.vsk" "$scratch/err" || fail "no Wrote line"
for f in bin/kiv_volume_source_space bin/vesk_show bin/kiv_plot_source_space \
  bin/kiv_source_space_to_nifti share/kiv/icos.vsk; do
  [ -e "$scratch/install/$f" ] || fail "$f not installed"
done
"$scratch/install/bin/vesk_show" "$scratch/sphere-src.vsk" >/dev/null ||
  fail "vesk_show cannot read the output"
echo "The first command builds, installs and writes the sphere source space." >&2
