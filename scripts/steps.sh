# Sourced by the scripts that prepare and build: each step prints one line
# ("what ... done") and keeps its own output (a package manager's progress,
# a compiler's) in a log under build-logs/, shown only when the step fails.
# Set `top` to the top of the source tree before sourcing.
logs=${KIV_LOG_DIR:-$top/build-logs}

# step NAME WHAT COMMAND...: runs COMMAND with its output in $logs/NAME.log;
# a failure shows that log and ends the script with the command's status.
step() {
  local name=$1 what=$2
  shift 2
  mkdir -p "$logs"
  local log="$logs/$name.log"
  printf '%s ... ' "$what" >&2
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "done" >&2
    return 0
  fi
  echo "failed (status $status). Its log, $log:" >&2
  cat "$log" >&2
  exit "$status"
}

# Build trees of one checkout share their compiler cache entries: paths
# below the checkout are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
