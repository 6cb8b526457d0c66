#!/usr/bin/env bash
# The demo: the reference relay with demo data, a private desktop world (HOME,
# XDG directories, D-Bus session, unlocked keyring) with the stand-in desktop
# app installed as the vendor's ChatGPT package lays itself out (chatgpt.desktop,
# the `chatgpt` command on PATH, the Electron-like tree), and the program
# pointed at the relay. Nothing of the
# user's own configuration or keyring is touched; everything started here is
# stopped when the window closes.
set -euo pipefail
build=$(readlink -f "${1:-build/dev}")
top=$(readlink -f "$(dirname "$0")/..")

if [ "${1:-}" != __inside ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<MSG
make run: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).
The demo opens a window. On a machine without a desktop, run it under a
virtual X server or a headless Wayland compositor and take screenshots there:
    scripts/with-xvfb.sh make run
    scripts/with-wayland.sh make run
or use the program headless:
    tests/support/test-session.sh $build/src/nurelo --stdio
MSG
    exit 1
  fi
  # The private world changes HOME and XDG_RUNTIME_DIR; keep the way to the
  # user's display (test-session.sh keeps the Wayland socket inside its own
  # runtime folder, where WebKit's sandbox looks for it).
  export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  exec "$top/tests/support/test-session.sh" "$(readlink -f "$0")" __inside "$build"
fi

build=$2
work="$HOME/demo"
mkdir -p "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The stand-in app was started detached; stop whatever runs from it.
  pkill -f "$XDG_DATA_HOME/usr/lib/chatgpt/" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$build/tools/relay-sim/relay-sim" --port 0 --ca-out "$work/relay-ca.pem" --ready-file "$work/relay-origin" \
  >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/relay-origin" ] && break; sleep 0.05; done
[ -s "$work/relay-origin" ] || { echo "demo: the reference relay did not start" >&2; exit 1; }

"$top/tools/fake-client/install.sh" "$XDG_DATA_HOME" --layout official \
  --binary "$build/tools/fake-client/fake-client" >/dev/null
# Where the package's `chatgpt` command lives in this world.
export PATH="$XDG_DATA_HOME/usr/bin:$PATH"

echo "Nurelo demo: relay at $(cat "$work/relay-origin"), sign in as demo@nurelo.example / nurelo-demo"
echo "The sandbox (HOME=$HOME) is removed when the window closes."
NURELO_DEV_RELAY_ORIGIN=$(cat "$work/relay-origin") NURELO_DEV_CA_FILE="$work/relay-ca.pem" \
  "$build/src/nurelo"
