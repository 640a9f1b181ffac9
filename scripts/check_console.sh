#!/usr/bin/env bash
# Fails when the library (base/, err/, vesk/, kiv/; unit tests aside) writes
# to the console itself instead of through its reporting path, err_report:
# a caller that embeds the library decides where its words go, and a write
# straight to stderr or stdout would reach the console whatever it decided.
# Allowed: the default receiver and err_print_error (err/errors.cpp), and
# the programs' version line (base/version.h), which only programs call.
# Usage: check_console.sh [top of the source tree]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

found=$(grep -nE '\b(stderr|stdout|perror|printf|puts|putchar|std::cout|std::cerr|std::clog)\b' \
  -r base err vesk kiv --include='*.cpp' --include='*.h' |
  grep -v '_test\.cpp:' |
  grep -vE '^(err/errors\.cpp|base/version\.h):' |
  grep -vE '^[^:]+:[0-9]+:\s*//' | grep -v 'format(printf' || true)
if [[ -n "$found" ]]; then
  echo "The library writes to the console other than through err_report:" >&2
  echo "$found" >&2
  exit 1
fi
