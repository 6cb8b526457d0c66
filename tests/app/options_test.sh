#!/usr/bin/env bash
# The command line of the built program: what each option answers, on which
# stream, with which status, without a display or a session bus to lean on.
#   options_test.sh NURELO VERSION DEV_BUILD(0|1)
set -u
bin=$1 version=$2 dev=$3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name status stream first-line -- command...
#   stream: the one stream that must carry output (out or err); the other stays empty.
expect() {
  local name=$1 want=$2 stream=$3 first=$4; shift 5
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  local got=$? other=err
  [ "$stream" = out ] || other=out
  local line; line=$(head -n1 "$tmp/$stream")
  if [ "$got" != "$want" ] || [ "$line" != "$first" ] || [ -s "$tmp/$other" ]; then
    echo "FAIL $name: status $got (want $want), first line of std$stream: '$line' (want '$first')"
    sed 's/^/  stdout: /' "$tmp/out"; sed 's/^/  stderr: /' "$tmp/err"
    fail=1
  else
    echo "ok   $name"
  fi
}

usage="Usage: nurelo [OPTION]"
expect "--help"                  0 out "$usage" -- "$bin" --help
expect "-h"                      0 out "$usage" -- "$bin" -h
expect "--help after --stdio"    0 out "$usage" -- "$bin" --stdio --help
expect "--version"               0 out "Nurelo $version" -- "$bin" --version
expect "unknown option"          2 err "nurelo: unknown option '--bogus'" -- "$bin" --bogus
expect "unknown before --help"   2 err "nurelo: unknown option '--bogus'" -- "$bin" --bogus --help
expect "option with a value"     2 err "nurelo: unknown option '--stdio=1'" -- "$bin" --stdio=1
expect "argument"                2 err "nurelo: unexpected argument 'file.txt'" -- "$bin" file.txt
expect "control characters"      2 err "nurelo: unknown option '--a?b'" -- "$bin" $'--a\nb'
expect "--events alone"          2 err "nurelo: '--events' needs '--stdio'" -- "$bin" --events
expect "--events before --help"  0 out "$usage" -- "$bin" --events --help
expect "--background headless"   2 err "nurelo: '--background' is for the window, not '--stdio'" -- "$bin" --stdio --background

# Output that cannot be written is a failure, told by the status alone: a
# full disk, or a reader that has gone (no death by SIGPIPE, status 141).
for option in --help --version; do
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$bin" $option >/dev/full 2>"$tmp/err" </dev/null
  got=$?
  if [ "$got" != 1 ] || [ -s "$tmp/err" ]; then
    echo "FAIL $option >/dev/full: status $got (want 1)"; sed 's/^/  stderr: /' "$tmp/err"; fail=1
  else
    echo "ok   $option >/dev/full"
  fi
  # The reader is gone before the program starts: its end of the pipe is
  # closed once the pipe exists, and the writer waits for that.
  statuses=$( { { sleep 0.3; env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$bin" $option 2>"$tmp/err" </dev/null; echo "status $?" >&3; } | true; } 3>&1 )
  if [ "$statuses" != "status 1" ] || [ -s "$tmp/err" ]; then
    echo "FAIL $option to a closed pipe: '$statuses' (want 'status 1')"; sed 's/^/  stderr: /' "$tmp/err"; fail=1
  else
    echo "ok   $option to a closed pipe"
  fi
done

# A crash of a release build leaves no core file: its memory holds the
# password and the session's token. Developer builds stay debuggable. (Only
# where the system writes core files into the crashing process's directory,
# and core files may be written at all.)
if [ "$(cat /proc/sys/kernel/core_pattern 2>/dev/null)" = core ] && [ "$(ulimit -H -c)" != 0 ]; then
  mkdir "$tmp/crash"
  ( cd "$tmp/crash" && ulimit -c "$(ulimit -H -c)" &&
    exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$bin" --stdio ) < <(sleep 10) >/dev/null 2>&1 &
  pid=$!
  sleep 2
  if kill -SEGV "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null
    cores=$(ls "$tmp/crash" | grep -c '^core' || true)
    want=0; [ "$dev" = 1 ] && want=1
    if [ "$cores" != "$want" ]; then
      echo "FAIL core files after a crash: $cores (want $want)"; fail=1
    else
      echo "ok   core files after a crash: $cores"
    fi
  else
    echo "skip core files after a crash: the program had ended before it"
  fi
fi

# With --events and no event to tell, the answers are byte for byte those of
# --stdio alone (the requests answered in order: synchronous or refused).
requests='{"id":1,"cmd":"get_saved_credentials"}
not json
{"id":"x","cmd":"Login"}
{"id":2,"cmd":"forget_saved_credentials"}'
for mode in plain events; do
  printf '%s\n' "$requests" | env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --stdio $([ $mode = events ] && echo --events) \
    >"$tmp/$mode" 2>&1
done
if [ -s "$tmp/plain" ] && cmp -s "$tmp/plain" "$tmp/events"; then
  echo "ok   --stdio --events without events answers as --stdio"
else
  echo "FAIL --stdio --events differs from --stdio"; diff "$tmp/plain" "$tmp/events" | sed 's/^/  /'; fail=1
fi

# The pointer to --help is the second line of an error.
"$bin" --bogus 2>"$tmp/err" >/dev/null </dev/null
if [ "$(sed -n 2p "$tmp/err")" != "Try 'nurelo --help' for more information." ]; then
  echo "FAIL the error does not point to --help: $(cat "$tmp/err")"; fail=1
fi

# Developer-only options exist, and are mentioned, only in developer builds.
"$bin" --help >"$tmp/help" </dev/null
if [ "$dev" = 1 ]; then
  grep -q -- '--automation' "$tmp/help" || { echo "FAIL --automation missing from a developer build's help"; fail=1; }
else
  ! grep -q -- '--automation' "$tmp/help" || { echo "FAIL --automation shown in a release build's help"; fail=1; }
  expect "--automation in a release build" 2 err "nurelo: unknown option '--automation'" -- "$bin" --automation
fi
for option in --stdio --events --background --help --version; do
  grep -q -- "$option" "$tmp/help" || { echo "FAIL $option missing from the help"; fail=1; }
done
exit $fail
