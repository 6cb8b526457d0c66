#!/usr/bin/env bash
# Runs a command under a private headless Wayland compositor (sway), stopped
# afterwards; the Wayland counterpart of with-xvfb.sh.
#   WAYLAND_SCREEN  the output, WIDTHxHEIGHT (1600x1400)
#
# sway refuses to run as root, so as root it runs as an unprivileged user
# (nobody) in a runtime folder of its own; its sockets are made reachable for
# the caller. Inside the command:
#   WAYLAND_DISPLAY  a name in the caller's XDG_RUNTIME_DIR (WebKit's sandbox
#                    shows the web process only $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY)
#   GDK_BACKEND=wayland, no DISPLAY (no X server, no XWayland)
#   SWAYSOCK         for swaymsg (the window tree, for tests)
# Every window floats, so that it keeps the size it asks for.
set -euo pipefail

command -v sway >/dev/null || { echo "with-wayland: sway is missing (scripts/install-deps.sh)" >&2; exit 2; }

# Short paths: the sockets live in here (108-byte limit).
dir=$(mktemp -d /tmp/tandrel-wl.XXXXXX)
sway_pid=""
link=""
cleanup() {
  if [ -n "$sway_pid" ]; then
    kill "$sway_pid" 2>/dev/null || true
    wait "$sway_pid" 2>/dev/null || true
  fi
  [ -z "$link" ] || rm -f "$link"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$dir/config" <<EOF
xwayland disable
output HEADLESS-1 resolution ${WAYLAND_SCREEN:-1600x1400} position 0 0
for_window [title=".*"] floating enable
for_window [app_id=".*"] floating enable
floating_maximum_size -1 x -1
floating_minimum_size 1 x 1
default_border none
default_floating_border none
focus_on_window_activation focus
EOF

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$dir"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
fi
# The compositor's sockets are opened by the caller (and by the web process
# in its sandbox, whose user namespace may not map nobody): umask 0 leaves
# them open to every user; the folder is only ever this run's.
chmod 755 "$dir"
(
  umask 000
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${as_user[@]}" \
    env HOME="$dir" XDG_RUNTIME_DIR="$dir" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway --config "$dir/config"
) >"$dir/sway.log" 2>&1 &
sway_pid=$!

socket="" ipc=""
for _ in $(seq 200); do
  socket=$(find "$dir" -maxdepth 1 -type s -name 'wayland-*' | head -n1)
  ipc=$(find "$dir" -maxdepth 1 -type s -name 'sway-ipc.*.sock' | head -n1)
  [ -n "$socket" ] && [ -n "$ipc" ] && break
  kill -0 "$sway_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$socket" ] || [ -z "$ipc" ]; then
  echo "with-wayland: sway did not start:" >&2
  cat "$dir/sway.log" >&2
  exit 2
fi
export SWAYSOCK=$ipc
for _ in $(seq 100); do swaymsg -t get_outputs >/dev/null 2>&1 && break; sleep 0.05; done

# The display's name, inside the caller's runtime folder when there is one.
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -w "$XDG_RUNTIME_DIR" ]; then
  link="$XDG_RUNTIME_DIR/$(basename "$dir")"
  ln -s "$socket" "$link"
  export WAYLAND_DISPLAY=$(basename "$link")
else
  export WAYLAND_DISPLAY=$socket
fi
export GDK_BACKEND=wayland
unset DISPLAY
status=0
"$@" || status=$?
exit "$status"
