#!/usr/bin/env bash
# Fuzzes each target until it has passed a number of executions in total,
# counted across runs, one target at a time and at the lowest priority.
#   [WORKERS=N] fuzz/soak.sh BUILD_DIR EXECUTIONS [TARGET...]
# Works in chunks of fuzz/run.sh (CHUNK seconds, default 600), so a stopped
# soak loses at most one chunk; the corpus (BUILD_DIR/corpus/TARGET) and the
# tally (BUILD_DIR/soak/TARGET: one line per chunk and worker, "EXECUTIONS
# COVERAGE") carry over to the next start. WORKERS fuzzers (default 1) share
# the target's corpus, one a core. Stops at the first crash, except a timeout
# that its input does not repeat when run alone.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: soak.sh BUILD_DIR EXECUTIONS [TARGET...]" >&2; exit 2; }
build=$1 goal=$2
shift 2
targets=("$@")
# By default every target the build holds.
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(cd "$build/fuzz" && ls -- *_fuzz | sed 's/_fuzz$//')
chunk=${CHUNK:-600}
workers=${WORKERS:-1}
mkdir -p "$build/soak"

total() { awk '{ n += $1 } END { print n + 0 }' "$build/soak/$1" 2>/dev/null || echo 0; }

# One chunk of one worker: prints run.sh's line, fails on a finding that stops
# the soak. Workers keep logs of their own.
one_chunk() {
  local t=$1 worker=$2 line found
  if [ "$workers" -gt 1 ]; then export FUZZ_WORKER=$worker; fi
  if ! line=$(nice -n 19 "$(dirname "$0")/run.sh" "$build" "$chunk" "$t"); then
    # On a starved machine a unit can pass libFuzzer's time limit without
    # being slow. A timeout that does not come back when its input runs
    # alone is set aside in BUILD_DIR/slow/TARGET; anything else stops.
    found=$(ls -t "$build/crashes/$t" | head -n1)
    if [[ $found == timeout-* ]] && "$build/fuzz/${t}_fuzz" -timeout=30 -rss_limit_mb=4096 \
         "$build/crashes/$t/$found" >/dev/null 2>&1; then
      mkdir -p "$build/slow/$t"
      mv "$build/crashes/$t/$found" "$build/slow/$t/"
      echo "soak: $t: $found passes alone, set aside in $build/slow/$t" >&2
    else
      echo "$line"
      return 1
    fi
  fi
  echo "$line"
}

for t in "${targets[@]}"; do
  touch "$build/soak/$t"
  while [ "$(total "$t")" -lt "$goal" ]; do
    outs=() pids=() stop=0
    for w in $(seq "$workers"); do
      outs+=("$(mktemp)")
      one_chunk "$t" "$w" >"${outs[-1]}" &
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      ok=1
      wait "${pids[$i]}" || ok=0
      line=$(cat "${outs[$i]}")
      rm -f "${outs[$i]}"
      runs=$(sed -n 's/.* \([0-9]*\) executions.*/\1/p' <<<"$line")
      cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$line")
      echo "${runs:-0} ${cov:-0}" >>"$build/soak/$t"
      [ $ok = 1 ] || { echo "$line"; stop=1; }
    done
    [ $stop = 0 ] || exit 1
    echo "soak: $t $(total "$t") executions so far, coverage ${cov:-?} edges, corpus $(ls "$build/corpus/$t" | wc -l) inputs"
  done
done
