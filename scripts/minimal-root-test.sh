#!/usr/bin/env bash
# Installs the freshly built package into a minimal Debian 12 (mmdebstrap
# --variant=apt), once with --no-install-recommends and once with apt's
# defaults, and checks inside what a user of such a system gets: a font with
# Chinese glyphs in regular and bold, the headless mode with nothing beyond the
# package, the message of a start without a display, and the Secret Service.
#
#   minimal-root-test.sh PACKAGE.deb [CACHE_DIR]
#
# The base root is built once and kept in CACHE_DIR (default build/minimal-root),
# with the packages apt downloads, and rebuilt after a week. Needs root and
# the Debian archive; without either it says why and skips (exit 0).
set -euo pipefail
top=$(readlink -f "$(dirname "$0")/..")
deb=$(readlink -f "${1:?usage: minimal-root-test.sh PACKAGE.deb [CACHE_DIR]}")
cache=$(mkdir -p "${2:-$top/build/minimal-root}" && readlink -f "${2:-$top/build/minimal-root}")
mirror=http://deb.debian.org/debian
say() { echo "minimal-root: $*"; }
skip() { say "skipped: $*"; exit 0; }
fail() { echo "minimal-root: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to build and enter a Debian root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/install-deps.sh)"
curl -sfI --max-time 15 "$mirror/dists/bookworm/InRelease" >/dev/null ||
  skip "the Debian archive ($mirror) is not reachable"

# ---- the cached base root ------------------------------------------------------
base=$cache/bookworm-apt.tar
mkdir -p "$cache/archives/partial"
if [ -z "$(find "$base" -mtime -7 2>/dev/null)" ]; then
  say "building a minimal bookworm root into $base"
  start=$SECONDS
  # The package lists stay in the root, so each run only refreshes them.
  mmdebstrap --quiet --variant=apt --skip=cleanup/apt/lists bookworm "$base.new" "$mirror"
  mv "$base.new" "$base"
  say "root built in $((SECONDS - start)) s"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/minimal-root.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a command inside ROOT, in a mount namespace of its own: the mounts it
# needs disappear with it, whatever happens.
in_root() {
  local root=$1; shift
  unshare --mount --propagation private -- sh -euc '
    root=$1 archives=$2; shift 2
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sys "$root/sys"
    mount -t tmpfs tmp "$root/tmp"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    [ ! -d /tmp/.X11-unix ] || { mkdir -p "$root/tmp/.X11-unix"; mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"; }
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive ${DISPLAY:+DISPLAY=$DISPLAY} "$@"
  ' sh "$root" "$cache/archives" "$@"
}

# A fresh root from the cached one, with the package installed.
make_root() {  # NAME APT-OPTIONS...
  local root=$work/$1; shift
  mkdir -p "$root"
  tar -C "$root" -xf "$base"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$root/root/"
  in_root "$root" apt-get update -qq
  in_root "$root" apt-get install -y -qq "$@" "/root/$(basename "$deb")" >/dev/null </dev/null
}

check_font() {  # ROOT
  local regular bold
  regular=$(in_root "$1" fc-list ':lang=zh' family style | sort | head -n1)
  bold=$(in_root "$1" fc-list ':lang=zh:weight=bold' family | sort | head -n1)
  [ -n "$regular" ] || fail "$1: fc-list :lang=zh finds no font"
  [ -n "$bold" ] || fail "$1: no bold font with Chinese glyphs"
  say "  fc-list :lang=zh: $regular (bold: $bold)"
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

check_no_display() {  # ROOT
  local err status=0
  err=$(unset DISPLAY; in_root "$1" nurelo 2>&1 >/dev/null </dev/null) || status=$?
  [ "$status" = 101 ] || fail "$1: nurelo without a display ended with $status: $err"
  [ "$err" = "error while running Nurelo application: failed to initialise GTK: cannot open display" ] ||
    fail "$1: nurelo without a display said: $err"
  say "  nurelo without a display: status $status, \"$err\""
}
start=$SECONDS
say "$(basename "$deb") with --no-install-recommends"
make_root norec --no-install-recommends
check_font "$work/norec"
check_headless "$work/norec"
check_no_display "$work/norec"
say "  installed: $(in_root "$work/norec" dpkg-query -W -f='${binary:Package}\n' | wc -l) packages"

say "$(basename "$deb") with apt's defaults"
make_root defaults
check_font "$work/defaults"
check_headless "$work/defaults"
in_root "$work/defaults" test -x /usr/bin/gnome-keyring-daemon || fail "defaults: no Secret Service provider installed"
say "  Secret Service: gnome-keyring installed"
say "  installed: $(in_root "$work/defaults" dpkg-query -W -f='${binary:Package}\n' | wc -l) packages"

if [ -n "${NURELO_WINDOW_TEST:-}" ]; then
  "$NURELO_WINDOW_TEST" "$work/defaults"
fi
say "passed in $((SECONDS - start)) s"
