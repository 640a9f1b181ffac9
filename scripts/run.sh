#!/usr/bin/env bash
# Builds into build-run/ (a build tree of its own, so that it never undoes
# the test command's), installs into ./install and runs
# kiv_volume_source_space. Without arguments: the default sphere source
# space into ./sphere-src.vsk. Each preparing step prints one line; its
# output is kept in build-logs/ and shown only when it fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/steps.sh"
"$top/scripts/setup.sh"
build="$top/build-run"
step configure "Configuring build-run/" cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
step build "Building" cmake --build "$build" -j"$(nproc)" \
  --target kiv_volume_source_space vesk_show kiv_plot_source_space icos_data man_page
step install "Installing into install/" cmake --install "$build" --prefix "$top/install"
export KIV_ROOT="$top/install"
if [ $# -eq 0 ]; then
  set -- --src "$top/sphere-src.vsk"
fi
exec "$top/install/bin/kiv_volume_source_space" "$@"
