#!/usr/bin/env bash
# The inner loop: builds the test programs of one suite and what they need,
# nothing else, and runs that suite's tests in a private desktop world.
#   test-suite.sh BUILD SUITE [CTEST-ARGS...]
# SUITE names the test programs by their prefix: relay (relay_http_tests,
# relay_account_tests), clients, app, faults, headless. Every CTest entry
# that runs one of them is run, the ones with worlds of their own included.
set -euo pipefail
build=${1:?usage: test-suite.sh BUILD SUITE [CTEST-ARGS...]}
suite=${2:?usage: test-suite.sh BUILD SUITE [CTEST-ARGS...]}
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$build/build.ninja" ] || (cd "$top" && cmake --preset "$(basename "$build")" >/dev/null)

targets=($(ninja -C "$build" -t targets all | sed -n "s/^\(${suite}[A-Za-z0-9_]*_tests\): phony\$/\1/p" | sort -u))
[ ${#targets[@]} -gt 0 ] || { echo "test-suite: no test program starts with \"$suite\"" >&2; exit 2; }
echo "test-suite: building ${targets[*]}"
cmake --build "$build" --target "${targets[@]}"

# The entries whose command runs one of those programs, by number.
numbers=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
programs = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
print(",".join(str(i + 1) for i, t in enumerate(tests)
               if any(os.path.basename(a) in programs for a in t.get("command", []))))
' "${targets[@]}")
[ -n "$numbers" ] || { echo "test-suite: no tests for ${targets[*]}" >&2; exit 2; }
exec "$top/scripts/test-session.sh" ctest --test-dir "$build" -I "0,0,0,$numbers" --output-on-failure -j"${CTEST_JOBS:-4}" "$@"
