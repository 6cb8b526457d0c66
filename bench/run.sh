#!/usr/bin/env bash
# make bench: builds what it measures, runs every benchmark in one go and
# writes the figures, with the method and the machine, to bench/README.md.
#   BENCH_RUNS=N   measured runs of each benchmark after its warm-up (default 21)
#   BENCH_IDLE_MINUTES=M  how long the window is left alone signed in (default
#                  6; 30 for the full measure), refreshing every
#                  BENCH_IDLE_INTERVAL seconds (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${BENCH_RUNS:-21}
out=build/bench

if [ "${1:-}" != --inside ]; then
  # The program as released (MinSizeRel) with the developer switches that the
  # benchmarks need (relay origin, CA, first-paint report), and the relay.
  cmake --preset release -B $out -DNURELO_DEV_OVERRIDES=ON -DNURELO_BUILD_TESTS=ON >/dev/null
  cmake --build $out -j2 --target nurelo relay-sim
  # The program exactly as released, for its size.
  cmake --preset release -B build/bench-release >/dev/null
  cmake --build build/bench-release -j2 --target nurelo
  # The floor: a bare window around the same page.
  g++ -std=c++23 -O2 -Isrc -o $out/floor bench/floor/floor.cpp $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  # Everything runs in a private desktop world (HOME, D-Bus, keyring) on a
  # private X server. On a shared machine, other work disturbs the figures
  # less at a higher priority, the same for every subject.
  exec nice -n -10 tests/support/test-session.sh scripts/with-xvfb.sh "$0" --inside
fi

results=$out/results.json
work=$(mktemp -d)
relay_pid=""
cleanup() {
  [ -z "$relay_pid" ] || { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# ---- size ---------------------------------------------------------------------
strip -o "$work/nurelo" build/bench-release/src/nurelo
program_bytes=$(stat -c %s "$work/nurelo")
page=build/bench-release/ui-dist
page_gzip=0
for f in "$page"/assets/*.js "$page"/assets/*.css; do
  page_gzip=$((page_gzip + $(gzip -9 -c "$f" | wc -c)))
done

# ---- start-up and memory ------------------------------------------------------------
echo "bench: start-up and memory, $runs runs each" >&2
python3 bench/bench.py start-up --program $out/src/nurelo --floor $out/floor \
  --probe bench/floor/probe.js --page $out/ui-dist --work "$work" --runs "$runs" --out "$work/start-up.json"

# ---- listing --------------------------------------------------------------------
echo "bench: key listing, $runs runs each" >&2
password=bench-$RANDOM$RANDOM
python3 - "$work/seed.json" "$password" <<'PY'
import json, sys
keys = [{"id": 1000 + i, "user_id": 1, "key": "sk-bench-%06d" % i, "name": "key %d" % i, "group_id": 1,
         "status": "active", "expires_at": None, "quota": 0, "quota_used": 0,
         "created_at": "2025-01-01T00:00:00Z"} for i in range(10000)]
seed = {"accounts": [{"id": 1, "email": "bench@nurelo.example", "password": sys.argv[2], "balance": 1.0}],
        "groups": [{"id": 1, "name": "bench", "platform": "openai"}], "keys": keys}
json.dump(seed, open(sys.argv[1], "w"))
PY
$out/tools/relay-sim/relay-sim --seed "$work/seed.json" --ca-out "$work/ca.pem" --ready-file "$work/ready" >/dev/null &
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
origin=$(head -n1 "$work/ready")
token=$(curl -s --cacert "$work/ca.pem" -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench@nurelo.example\",\"password\":\"$password\"}" "$origin/api/v1/auth/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["access_token"])')
pages="$origin/api/v1/keys?page=[1-100]&page_size=100&group_id=1"
# The floor must be one connection for all 100 pages.
connects=$(curl -s --cacert "$work/ca.pem" -H "Authorization: Bearer $token" -w '%{num_connects}\n' "$pages" -o /dev/null |
  awk '/^[0-9]+$/ {s += $1} END {print s}')
[ "$connects" = 1 ] || { echo "bench: curl opened $connects connections" >&2; exit 1; }
printf '%s\n' "Authorization: Bearer $token" >"$work/auth-header"
# curl trusts what the program trusts: the built-in Mozilla roots and the
# relay's CA (the program's developer CA), so both load the same set.
cat /usr/share/ca-certificates/mozilla/*.crt "$work/ca.pem" >"$work/trust.pem"
python3 bench/bench.py listing --program $out/src/nurelo --origin "$origin" --ca "$work/ca.pem" \
  --curl-ca "$work/trust.pem" --header "$work/auth-header" --email bench@nurelo.example --password "$password" --runs "$runs" \
  --out "$work/listing.json"

# ---- idle with the refresh ------------------------------------------------------
idle_minutes=${BENCH_IDLE_MINUTES:-6}
idle_interval=${BENCH_IDLE_INTERVAL:-60}
echo "bench: the window idle for $idle_minutes min, refreshing every $idle_interval s" >&2
python3 bench/bench.py idle --program $out/src/nurelo --relay $out/tools/relay-sim/relay-sim --work "$work" \
  --minutes "$idle_minutes" --interval "$idle_interval" --out "$work/idle.json"

python3 - "$results" "$program_bytes" "$page_gzip" "$work" <<'PY'
import json, sys
work = sys.argv[4]
json.dump({"program_bytes": int(sys.argv[2]), "page_gzip_bytes": int(sys.argv[3]),
           "start_up": json.load(open(work + "/start-up.json")),
           "listing": json.load(open(work + "/listing.json")),
           "idle": json.load(open(work + "/idle.json"))}, open(sys.argv[1], "w"), indent=1)
PY
python3 bench/report.py "$results" >bench/README.md
echo "bench: figures in bench/README.md" >&2
