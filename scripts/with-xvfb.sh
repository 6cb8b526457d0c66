#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server, stopped afterwards.
#   XVFB_SCREEN  the screen, WIDTHxHEIGHTxDEPTH (1280x1024x24)
# WebKit renders as it does for users: nothing here switches its compositing
# off (bench/ sets that for every program it compares, on its own).
set -euo pipefail
# Xvfb picks a free display itself and reports it, so parallel runs never race.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 200); do [ -s "$numfile" ] && break; sleep 0.05; done
display=$(tr -d '[:space:]' <"$numfile")
: "${display:?Xvfb did not start}"
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.05; done
export DISPLAY=":$display"
# A Wayland display around would win over this one.
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
"$@"
