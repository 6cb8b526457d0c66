#!/usr/bin/env bash
# Where the time from exec to the first paint goes, program against floor:
# each started under strace, the milestones of the start in a table (see
# bench/trace_start.py). Uses what `make bench` built in build/bench.
#   bench/trace-start.sh [RUNS]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench
if [ "${1:-}" != --inside ]; then
  [ -x $out/src/nurelo ] && [ -x $out/floor ] || { echo "trace-start: run make bench first" >&2; exit 1; }
  command -v strace >/dev/null || { echo "trace-start: needs strace" >&2; exit 1; }
  exec nice -n -10 tests/support/test-session.sh scripts/with-xvfb.sh "$0" --inside "${1:-5}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/trace_start.py --program $out/src/nurelo --floor $out/floor --probe bench/floor/probe.js \
  --page $out/ui-dist --work "$work" --runs "$2"
