#!/usr/bin/env bash
# Runs the whole ctest suite of the build folder on a fully busy machine:
# one busy loop per core (processes of this script's own, ended by their
# ids when it stops, on success, failure or Ctrl-C) beside ctest. A test
# that only passes on an idle machine fails here.
#
#   scripts/stress-test.sh [CTEST ARGS...]   e.g. -j8, -R Load, -LE browser
#
#   JOBS=N   ctest's parallel jobs (default: the machine's CPUs)
#   LOOPS=N  busy loops (default: the machine's CPUs)
# It runs what the build folder holds: build and install first with
# ./test.sh (or scripts/build.sh and scripts/install-npm.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
loops=${LOOPS:-$(nproc)}
dir=$("$root/scripts/build-dir.sh")
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "stress: no tests in $dir; build them first (./test.sh)" >&2
  exit 2
fi

busy=()
stop_loops() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq "$loops"); do
  # A subshell of its own that never sleeps; its pid is $! here.
  ( trap - INT TERM; while :; do :; done ) &
  busy+=($!)
done
echo "stress: $loops busy loops, ctest -j$jobs"
start=$(date +%s)
rc=0
(cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") || rc=$?
echo "stress: ctest ended with $rc after $(( $(date +%s) - start )) s"
exit $rc
