#!/usr/bin/env bash
# Runs every fuzz target of a build for a set time.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# For each target: first the saved crash inputs (fuzz/regressions/TARGET, each
# must now pass), then SECONDS of fuzzing from the seeds (fuzz/corpus/TARGET)
# and what earlier runs found (BUILD_DIR/corpus/TARGET). New crash inputs land
# in BUILD_DIR/crashes/TARGET. Prints one line per target with its
# executions; exits non-zero on the first crash.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(relay_answer claude_settings content_lookup command_args stdio_lines codex_config)

# Per target: the longest input worth trying. The settings editor writes
# pretty JSON, whose size grows with the square of the nesting. The TOML
# readers get room for files far past the nesting bound.
max_len() { case $1 in claude_settings) echo 2048 ;; codex_config) echo 65536 ;; *) echo 8192 ;; esac; }

status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/${t}_fuzz
  [ -x "$bin" ] || { echo "fuzz: $bin is not built" >&2; exit 2; }
  work=$build/corpus/$t crashes=$build/crashes/$t
  mkdir -p "$work" "$crashes"
  log=$build/fuzz-$t${FUZZ_WORKER:+-$FUZZ_WORKER}.log  # soak workers keep their own
  if [ -d "$here/regressions/$t" ] && [ -n "$(ls -A "$here/regressions/$t")" ]; then
    if ! "$bin" -rss_limit_mb=4096 "$here/regressions/$t"/* >"$log" 2>&1; then
      echo "fuzz: $t fails on a saved crash input (see $log)" >&2
      exit 1
    fi
  fi
  if ! "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$here/corpus/$t" >"$log" 2>&1; then
    echo "fuzz: $t found a crash: $(ls "$crashes" | head -n1) (see $log)" >&2
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -n1 || true)  # -a: a target may log raw bytes
  echo "fuzz: $t ${seconds}s ${runs:-0} executions ${cov}"
done
exit $status
