#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server, stopped afterwards.
set -euo pipefail
# Xvfb picks a free display itself and reports it, so parallel runs never race.
numfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true; rm -f "$numfile"' EXIT
for _ in $(seq 200); do [ -s "$numfile" ] && break; sleep 0.05; done
display=$(tr -d '[:space:]' <"$numfile")
: "${display:?Xvfb did not start}"
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.05; done
export DISPLAY=":$display"
# Software GL under Xvfb paints faster without compositing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
"$@"
