#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ in turn, each for the given number of
# seconds (default 600), in a clang tree of its own (build-fuzz).
#   scripts/fuzz.sh [seconds per target] [target ...]
# Each target starts from its seed corpus (fuzz/corpus/<target>) and the
# inputs that once found a fault (fuzz/regressions/<target>); the corpus it
# grows stays in the build tree. An input that finds a new fault is written
# to fuzz/regressions/<target>/ and then runs in the test command: keep it
# there once the fault is fixed.
# KIV_FUZZ_KEEP_GOING=1 keeps a target running after a fault (fork mode),
# to collect several faults in one long run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
build=${KIV_FUZZ_BUILD:-$top/build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$top"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

mode=()
if [ "${KIV_FUZZ_KEEP_GOING:-0}" = 1 ]; then
  mode=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
fi
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  found="$top/fuzz/regressions/$t"
  mkdir -p "$work" "$found"
  echo "== $t: $seconds s" >&2
  # The readers print progress to the standard error stream; only libFuzzer's
  # own report is kept (close_fd_mask).
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$found/" \
    "${mode[@]}" "$work" "$top/fuzz/corpus/$t" "$found" 2>"$build/fuzz-$t.log"; then
    failed+=("$t")
  fi
  grep -E '^#[0-9]+.*(DONE|cov:)' "$build/fuzz-$t.log" | tail -1 >&2 || true
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$t.log" >&2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Faults found by: ${failed[*]} (inputs in fuzz/regressions/)" >&2
  exit 1
fi
