#!/bin/sh
# The window tests on a busy machine: ROUNDS rounds (10) of both e2e suites
# (e2e_xvfb, e2e_wayland) and the desktop matrix (desktop_matrix), side by
# side as `make test` may run them, with STRESS_CPUS (4) processors kept busy
# beside them the whole time (stress-ng --cpu N where it is installed, else
# as many shell loops). Stops at the first round that fails; every round's
# output is kept in BUILD/stress/ (BUILD: build/dev).
#   tests/e2e/stress.sh [ROUNDS]
#   STRESS_CPUS=0 tests/e2e/stress.sh 3     (no load beside them)
#   STRESS_JOBS=1 tests/e2e/stress.sh       (the three entries one at a time)
set -eu

rounds=${1:-10}
cpus=${STRESS_CPUS:-4}
jobs=${STRESS_JOBS:-3}
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$repo/build/dev}
logs=$build/stress
tests='^(e2e_xvfb|e2e_wayland|desktop_matrix)$'

case $rounds in '' | *[!0-9]*) echo "usage: $0 [ROUNDS]" >&2; exit 2 ;; esac
[ -f "$build/CTestTestfile.cmake" ] || { echo "no build in $build: make build first" >&2; exit 2; }
[ -d "$repo/tests/e2e/node_modules" ] || { echo "no tests/e2e/node_modules: make tests/e2e/node_modules first" >&2; exit 2; }
mkdir -p "$logs"

# The load, ended with this script however it ends.
load_pids=
stop_load() {
  for pid in $load_pids; do kill "$pid" 2>/dev/null || true; done
  load_pids=
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM
if [ "$cpus" -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$cpus" --quiet &
    load_pids=$!
    load="stress-ng --cpu $cpus"
  else
    i=0
    while [ "$i" -lt "$cpus" ]; do
      sh -c 'while :; do :; done' &
      load_pids="$load_pids $!"
      i=$((i + 1))
    done
    load="$cpus busy shell loops"
  fi
else
  load="no load"
fi

echo "stress: $rounds rounds of $tests, $jobs at a time, beside $load; logs in $logs"
start=$(date +%s)
round=1
while [ "$round" -le "$rounds" ]; do
  log=$logs/round-$round.log
  began=$(date +%s)
  if ctest --test-dir "$build" -R "$tests" -j "$jobs" --output-on-failure >"$log" 2>&1; then
    outcome=passed
  else
    outcome=FAILED
  fi
  took=$(($(date +%s) - began))
  # CTest's own line per entry: name and seconds.
  times=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([a-z0-9_]*\) \.*[^0-9]*\([0-9.]*\) sec$/\1 \2 s/p' "$log" | paste -sd, - | sed 's/,/, /g')
  echo "round $round: $outcome in $took s ($times)"
  if [ "$outcome" = FAILED ]; then
    echo "stress: round $round failed after $((round - 1)) passing rounds; its output: $log"
    exit 1
  fi
  round=$((round + 1))
done
total=$(($(date +%s) - start))
echo "stress: $rounds rounds in a row passed in $((total / 60)) min $((total % 60)) s, beside $load"
