#!/usr/bin/env bash
# setup.sh on a machine that lacks every package, with a stand-in package
# manager that prints pages of progress: one line per step, the progress kept
# in the step's log, and the log shown only when the step fails.
# Usage: setup_test.sh
set -euo pipefail
setup=$(cd "$(dirname "$0")" && pwd)/setup.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/bin"
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$scratch/bin/$1"
  chmod +x "$scratch/bin/$1"
}
stand_in dpkg 'exit 1'  # nothing is installed
stand_in id 'echo 0'    # as root
stand_in apt-get 'i=0; while [ $i -lt 300 ]; do echo "progress $i of $1"; i=$((i + 1)); done
[ "$1" != "$FAIL_ON" ]'

failures=0
fail() {
  echo "FAIL $1; output:" >&2
  cat "$scratch/err" >&2
  failures=$((failures + 1))
}

# run FAIL_ON: setup.sh with the stand-ins, its stderr in $scratch/err.
run() {
  rm -rf "$scratch/logs"
  local status=0
  PATH="$scratch/bin:$PATH" KIV_LOG_DIR="$scratch/logs" FAIL_ON=$1 "$setup" 2>"$scratch/err" ||
    status=$?
  echo "$status"
}

status=$(run none)
[ "$status" -eq 0 ] || fail "success: status $status"
[ "$(wc -l <"$scratch/err")" -eq 2 ] || fail "success: not one line per step"
grep -q '^Updating the package lists ... done$' "$scratch/err" || fail "success: no update line"
grep -q '^Installing cmake .* ... done$' "$scratch/err" || fail "success: no install line"
[ "$(grep -c 'progress' "$scratch/logs/packages-install.log")" -eq 300 ] ||
  fail "success: the install log is not kept"

status=$(run install)
[ "$status" -eq 1 ] || fail "failed install: status $status"
grep -q '^Updating the package lists ... done$' "$scratch/err" || fail "failed install: no update line"
grep -q "failed (status 1). Its log, $scratch/logs/packages-install.log:" "$scratch/err" ||
  fail "failed install: the failure does not name the log"
[ "$(grep -c '^progress .* of install$' "$scratch/err")" -eq 300 ] ||
  fail "failed install: the log is not shown"
! grep -q 'of update$' "$scratch/err" || fail "failed install: the update's log is shown too"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "Setup prints one line per step and shows a log only when its step fails." >&2
