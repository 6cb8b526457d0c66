#!/usr/bin/env bash
# Installs the freshly built package into a minimal Debian 12 or 13 (mmdebstrap
# --variant=apt), once with --no-install-recommends and once with apt's
# defaults, and checks inside what a user of such a system gets: a font with
# Chinese glyphs in regular and bold, the headless mode with nothing beyond the
# package, the message of a start without a display, and the Secret Service.
#
#   minimal-root-test.sh [--release NAME] PACKAGE.deb [DEV_BUILD]
#   minimal-root-test.sh [--release NAME] --prepare
#                         only make the cached base root (below), so that it
#                         can be made while other work runs
# NAME is the Debian release: bookworm (12, the default) or trixie (13).
#
# With DEV_BUILD (a developer build tree), the root with apt's defaults also
# runs the window under Xvfb against the reference relay: that build's program
# (the same libraries, but it can be pointed at a test relay and driven through
# WebDriver) with the package's dependencies, the keyring unlocked.
#
# The base root is built once and kept in build/minimal-root (or
# MINIMAL_ROOT_CACHE) as NAME-apt.tar, with the packages apt downloads in
# NAME-archives, and rebuilt after a week. Needs root and the Debian archive;
# without either it says why and skips (exit 0).
set -euo pipefail
top=$(readlink -f "$(dirname "$0")/../..")
prepare_only=
release=bookworm
if [ "${1:-}" = --release ]; then
  release=${2:?--release needs a Debian release name}
  shift 2
fi
case $release in bookworm | trixie) ;; *) echo "minimal-root: unknown release $release" >&2; exit 2 ;; esac
if [ "${1:-}" = --prepare ]; then
  prepare_only=1
else
  deb=$(readlink -f "${1:?usage: minimal-root-test.sh [--release NAME] PACKAGE.deb [DEV_BUILD] | --prepare}")
  dev=${2:+$(readlink -f "$2")}
fi
cache=${MINIMAL_ROOT_CACHE:-$top/build/minimal-root}
mkdir -p "$cache"
cache=$(readlink -f "$cache")
mirror=http://deb.debian.org/debian
say() { echo "minimal-root $release: $*"; }
skip() { say "skipped: $*"; exit 0; }
fail() { echo "minimal-root $release: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to build and enter a Debian root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/install-deps.sh)"
curl -sfI --max-time 15 "$mirror/dists/$release/InRelease" >/dev/null ||
  skip "the Debian archive ($mirror) is not reachable"

# ---- the cached base root ------------------------------------------------------
base=$cache/$release-apt.tar
# Each release its own package cache: the roots of two releases can then be
# set up at the same time (apt locks its cache folder).
archives=$cache/$release-archives
mkdir -p "$archives/partial"
# The packages this machine already downloaded seed the roots' cache (hard
# links, so only where they share a file system): apt checks each against the
# root's lists and fetches only what is missing or differs.
find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -print0 2>/dev/null |
  xargs -0r cp -nl -t "$archives" 2>/dev/null || true
if [ -z "$(find "$base" -mtime -7 2>/dev/null)" ]; then
  say "building a minimal $release root into $base"
  start=$SECONDS
  # The package lists stay in the root, so each run only refreshes them.
  # A tarball whatever the name ends with: the name is ".new" until it is whole.
  rm -rf "$base" "$base.new"
  mmdebstrap --quiet --variant=apt --format=tar --skip=cleanup/apt/lists "$release" "$base.new" "$mirror"
  mv "$base.new" "$base"
  say "root built in $((SECONDS - start)) s"
fi
if [ -n "$prepare_only" ]; then
  say "base root ready: $base"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/minimal-root.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command inside ROOT, in mount and process namespaces of its own: the
# mounts it needs and whatever it starts disappear with it.
cat >"$work/enter.sh" <<'EOF'
set -eu
root=$1 archives=$2; shift 2
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount -t tmpfs tmp "$root/tmp"
mount --bind "$archives" "$root/var/cache/apt/archives"
[ ! -d /tmp/.X11-unix ] || { mkdir -p "$root/tmp/.X11-unix"; mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"; }
exec chroot "$root" env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive ${DISPLAY:+DISPLAY=$DISPLAY} "$@"
EOF
in_root() {  # ROOT COMMAND...
  local root=$1; shift
  unshare --mount --propagation private --pid --fork --kill-child -- sh "$work/enter.sh" "$root" "$archives" "$@"
}

# A fresh root from the cached one, with the package installed.
make_root() {  # NAME APT-OPTIONS...
  local root=$work/$1; shift
  mkdir -p "$root"
  tar -C "$root" -xf "$base"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # A throwaway root: dpkg need not sync every file it unpacks.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
  cp "$deb" "$root/root/"
  in_root "$root" apt-get update -qq
  in_root "$root" apt-get install -y -qq "$@" "/root/$(basename "$deb")" >/dev/null </dev/null
}

check_font() {  # ROOT
  local faces bold
  faces=$(in_root "$1" fc-list ':lang=zh' file index | wc -l)
  bold=$(in_root "$1" fc-list ':lang=zh:weight=bold' file index | wc -l)
  [ "$faces" -gt 0 ] || fail "$1: fc-list :lang=zh finds no font"
  [ "$bold" -gt 0 ] || fail "$1: no bold font with Chinese glyphs"
  say "  fc-list :lang=zh: $faces faces, $bold of them bold; sans-serif for zh-cn is" \
    "$(in_root "$1" fc-match 'sans-serif:lang=zh-cn' family), bold" \
    "$(in_root "$1" fc-match 'sans-serif:lang=zh-cn:weight=bold' family style)"
}

check_headless() {  # ROOT
  local answer expected
  answer=$(printf '%s\n' '{"id":1,"cmd":"list_group_keys","args":{"groupId":0}}' '{"id":2,"cmd":"Login"}' |
    in_root "$1" nurelo --stdio | sort)
  expected='{"id":1,"error":"请选择有效的密钥分组。"}
{"id":2,"error":"命令 Login 不存在。"}'
  [ "$answer" = "$expected" ] || fail "$1: unexpected headless answers: $answer"
  # Without a session bus the keyring cannot be reached: a message, not a hang.
  answer=$(printf '%s\n' '{"id":1,"cmd":"restore_session"}' | in_root "$1" timeout 60 nurelo --stdio)
  case "$answer" in '{"id":1,'*) ;; *) fail "$1: restore_session without a session bus: $answer" ;; esac
  say "  nurelo --stdio answers; restore_session without a session bus: $answer"
}

# The desktop's proxy: GIO's GNOME resolver and the settings it reads come
# with the package, and a relay call on a GNOME desktop asks it and ends with
# the connect message (the build's relay is not reachable from here), not an
# abort for a missing schema.
check_proxy_settings() {  # ROOT
  local answer expected
  in_root "$1" sh -c 'ls /usr/lib/*/gio/modules/libgiognomeproxy.so' >/dev/null ||
    fail "$1: no GIO proxy resolver for GNOME (glib-networking)"
  in_root "$1" test -f /usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml ||
    fail "$1: no org.gnome.system.proxy schema (gsettings-desktop-schemas)"
  answer=$(printf '%s\n' '{"id":1,"cmd":"login","args":{"email":"a@example.com","password":"x","rememberCredentials":false}}' |
    in_root "$1" env XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=memory timeout 60 nurelo --stdio)
  expected='{"id":1,"error":"无法连接到中转站，请检查网络后重试。"}'
  [ "$answer" = "$expected" ] || fail "$1: a relay call with GNOME's proxy settings: $answer"
  say "  GNOME's proxy settings are read: $answer"
}

check_no_display() {  # ROOT
  local err status=0
  err=$(unset DISPLAY; in_root "$1" nurelo 2>&1 >/dev/null </dev/null) || status=$?
  [ "$status" = 101 ] || fail "$1: nurelo without a display ended with $status: $err"
  [ "$err" = "error while running Nurelo application: failed to initialise GTK: cannot open display" ] ||
    fail "$1: nurelo without a display said: $err"
  say "  nurelo without a display: status $status, \"$err\""
}
# The window, in the root with apt's defaults: Xvfb and the reference relay
# run out here, the program, its keyring and WebKitWebDriver in the root.
window_test() {  # ROOT
  local root=$1 pids=() display port origin status=0 began=$SECONDS
  # unshare waits out SIGTERM; SIGKILL takes its namespace and all in it along.
  stop_all() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
  # What drives the window, not part of what is checked.
  in_root "$root" apt-get install -y -qq --no-install-recommends webkit2gtk-driver dbus-daemon >/dev/null </dev/null
  cp "$dev/src/nurelo" "$root/usr/local/bin/nurelo"

  "$dev/tools/relay-sim/relay-sim" --port 0 --ca-out "$work/relay-ca.pem" --ready-file "$work/relay-origin" \
    >/dev/null 2>&1 &
  pids+=($!)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/relay-origin" ] && [ -s "$work/display" ] && break; sleep 0.05; done
  origin=$(cat "$work/relay-origin"); display=:$(tr -d '[:space:]' <"$work/display")
  [ -n "$origin" ] && [ "$display" != : ] || { stop_all; fail "the relay or Xvfb did not start"; }
  cp "$work/relay-ca.pem" "$root/root/relay-ca.pem"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

  DISPLAY=$display unshare --mount --propagation private --pid --fork --kill-child -- \
    sh "$work/enter.sh" "$root" "$archives" env NURELO_DEV_RELAY_ORIGIN="$origin" NURELO_DEV_CA_FILE=/root/relay-ca.pem \
    NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 XDG_RUNTIME_DIR=/tmp \
    dbus-run-session -- sh -c 'printf %s window-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec WebKitWebDriver --port='"$port" >"$work/driver.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/status" >/dev/null && break; sleep 0.1; done
  DISPLAY=$display timeout 300 node "$top/tests/package/minimal-root-window.mjs" "http://127.0.0.1:$port" /usr/local/bin/nurelo \
    "$cache/$release-signin-view.png" | sed "s/^/minimal-root $release:   /" || status=$?
  stop_all
  if [ "$status" != 0 ]; then
    tail -n 40 "$work/driver.log" | sed "s/^/minimal-root $release:   driver: /" >&2
    fail "the window in the root with apt's defaults"
  fi
  say "  window checked in $((SECONDS - began)) s"
}

start=$SECONDS
say "$(basename "$deb") with --no-install-recommends"
make_root norec --no-install-recommends
# The libraries the program runs on here (Debian 13 renamed some for 64-bit time).
say "  $(in_root "$work/norec" dpkg-query -W -f='${db:Status-Abbrev}${Package} ${Version}\n' \
  'libglib2.0-0*' 'libgtk-3-0*' libwebkit2gtk-4.1-0 libsoup-3.0-0 2>/dev/null | sed -n 's/^ii *//p' | paste -sd, | sed 's/,/, /g')"
check_font "$work/norec"
check_headless "$work/norec"
check_proxy_settings "$work/norec"
check_no_display "$work/norec"
say "  installed: $(in_root "$work/norec" dpkg-query -W -f='${binary:Package}\n' | wc -l) packages"

say "$(basename "$deb") with apt's defaults"
make_root defaults
check_font "$work/defaults"
check_headless "$work/defaults"
in_root "$work/defaults" test -x /usr/bin/gnome-keyring-daemon || fail "defaults: no Secret Service provider installed"
say "  Secret Service: gnome-keyring installed"
say "  installed: $(in_root "$work/defaults" dpkg-query -W -f='${binary:Package}\n' | wc -l) packages"

if [ -z "$dev" ]; then
  say "  window not tried: no developer build given"
elif [ "${MINIMAL_ROOT_WINDOW:-1}" = 0 ]; then
  say "  window not tried: MINIMAL_ROOT_WINDOW=0"
elif [ ! -x "$dev/src/nurelo" ] || [ ! -x "$dev/tools/relay-sim/relay-sim" ]; then
  say "  window not tried: $dev has no built program and reference relay"
elif [ ! -d "$top/tests/e2e/node_modules/selenium-webdriver" ]; then
  say "  window not tried: the WebDriver client is not installed (make tests/e2e/node_modules)"
else
  window_test "$work/defaults"
fi
say "passed in $((SECONDS - start)) s"
