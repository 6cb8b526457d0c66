#!/usr/bin/env bash
# The start-up stops end the process with status 101 and one line on stderr.
set -u
bin=$1
fail=0
expect() { # name status stderr-fragment -- command...
  local name=$1 want=$2 text=$3; shift 4
  local err; err=$("$@" 2>&1 >/dev/null </dev/null); local got=$?
  if [ "$got" != "$want" ] || [[ "$err" != *"$text"* ]]; then
    echo "FAIL $name: status $got, stderr: $err"; fail=1
  else
    echo "ok   $name"
  fi
}
expect "origin that is not a bare https origin" 101 "the generated configuration failed during creation" -- \
  env NURELO_DEV_RELAY_ORIGIN=http://relay.invalid/ "$bin" --stdio
expect "no display to open" 101 "error while running Nurelo application" -- \
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin"
expect "headless mode ends cleanly at end of input" 0 "" -- "$bin" --stdio
exit $fail
