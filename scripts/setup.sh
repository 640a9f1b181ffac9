#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing (as root).
# One line per step; the package manager's output goes to build-logs/ and is
# shown only when a step fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/steps.sh"
needed=(cmake g++ make ccache clang libclang-rt-dev pkg-config liblapack-dev libblas-dev libcairo2-dev libfontconfig-dev googletest libgtest-dev libgmock-dev libbenchmark-dev gzip clang-format zlib1g-dev
  pybind11-dev python3-dev python3-numpy python3-scipy python3-pytest
  python3-setuptools python3-wheel python3-venv python3-pip)
missing=()
for p in "${needed[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    step packages-update "Updating the package lists" apt-get update
    step packages-install "Installing ${missing[*]}" \
      env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "Missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi
