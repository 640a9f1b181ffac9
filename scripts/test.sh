#!/usr/bin/env bash
# Builds everything and runs every test: once normally (build/), once under
# the address and undefined-behaviour sanitizers (build-asan/). The build
# trees are the test command's own; ccache, when installed, makes a rebuild
# of unchanged sources cheap.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Build trees of one checkout share their compiler cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
"$top/scripts/setup.sh"
jobs=$(nproc)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$jobs" --target all kiv_checks
(cd "$top/build" && ctest --output-on-failure -j"$jobs")
# The Python package's tests, with the interpreter that the build tree's
# module was built for. pytest exits with 5 when it finds no test: that is
# a failure here, not a pass.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$top/build/CMakeCache.txt")
status=0
KIV_BUILD_DIR="$top/build" "$python" -m pytest -p no:cacheprovider "$top/python/tests" || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest found no Python tests in $top/python/tests" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
# The sanitizer tree is built with clang so that the fuzz targets build in it
# as well: their regression runs (every seed and every input that once found
# a fault) are tests there. A tree configured with another compiler starts over.
if [ -f "$top/build-asan/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$top/build-asan/CMakeCache.txt"; then
  rm -rf "$top/build-asan/CMakeCache.txt" "$top/build-asan/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON \
  -DKIV_FUZZ=ON >/dev/null
cmake --build "$top/build-asan" -j"$jobs" --target all kiv_checks
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 ctest --output-on-failure -j"$jobs")
