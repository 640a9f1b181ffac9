#!/usr/bin/env bash
# Builds into build-run/ (a build tree of its own, so that it never undoes
# the test command's), installs into ./install and runs
# kiv_volume_source_space. Without arguments: the default sphere source
# space into ./sphere-src.vsk. Each preparing step prints one line; its
# output is kept in build-logs/ and shown only when it fails.
#
# The build is the project's default target, which is by construction what
# `cmake --install` installs. KIV_RUN_BUILD_DIR and KIV_RUN_PREFIX name
# another build tree and install root (scripts/run_test.sh uses them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/steps.sh"
"$top/scripts/setup.sh"
build=${KIV_RUN_BUILD_DIR:-$top/build-run}
prefix=${KIV_RUN_PREFIX:-$top/install}
step configure "Configuring ${build#"$top"/}/" cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
step build "Building" cmake --build "$build" -j"$(nproc)"
step install "Installing into ${prefix#"$top"/}/" cmake --install "$build" --prefix "$prefix"
export KIV_ROOT="$prefix"
if [ $# -eq 0 ]; then
  set -- --src "$top/sphere-src.vsk"
fi
exec "$prefix/bin/kiv_volume_source_space" "$@"
