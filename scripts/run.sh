#!/usr/bin/env bash
# Builds, installs into ./install and runs kiv_volume_source_space.
# Without arguments: the default sphere source space into ./sphere-src.vsk.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target kiv_volume_source_space vesk_show icos_data >/dev/null
cmake --install "$top/build" --prefix "$top/install" >/dev/null
export KIV_ROOT="$top/install"
if [ $# -eq 0 ]; then
  set -- --src "$top/sphere-src.vsk"
fi
exec "$top/install/bin/kiv_volume_source_space" "$@"
