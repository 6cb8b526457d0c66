#!/usr/bin/env bash
# Runs CMD inside a private desktop world, so that tests and the demo never
# reach the user's home, D-Bus session or keyring:
#   - a temporary HOME and XDG_DATA_HOME/CONFIG_HOME/CACHE_HOME/STATE_HOME/RUNTIME_DIR;
#   - a private D-Bus session bus (dbus-run-session);
#   - a GNOME Keyring whose login collection is created and unlocked with a
#     throwaway password.
# Everything is removed afterwards. CMD's exit status is the script's.
#
# usage: test-session.sh [--locked | --no-keyring] [--] CMD [ARG...]
#   --locked      the login collection exists but is locked again before CMD
#   --no-keyring  a bus with no Secret Service on it (no activation either)
#
# Inside, TANDREL_TEST_SESSION=1 and TANDREL_TEST_KEYRING=unlocked|locked|none
# tell the tests that they may use the keyring they find.
set -euo pipefail

self=$(readlink -f "$0")
die() { echo "test-session: $*" >&2; exit 2; }

secrets_dest=org.freedesktop.secrets
secrets_path=/org/freedesktop/secrets

# ---- inside the private bus -------------------------------------------------
if [ "${1:-}" = __inside ]; then
  mode=$2
  shift 2
  daemon_pid=""
  # Alive and not a zombie waiting for whoever adopted it.
  running() { case "$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)" in ""|Z*) return 1 ;; esac; }
  cleanup() {
    if [ -n "$daemon_pid" ] && running "$daemon_pid"; then
      kill "$daemon_pid" 2>/dev/null || true
      for _ in $(seq 50); do running "$daemon_pid" || break; sleep 0.1; done
      kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
    [ -z "$daemon_pid" ] || wait "$daemon_pid" 2>/dev/null || true
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  bus_call() {
    dbus-send --session --print-reply=literal --reply-timeout=5000 "$@" 2>/dev/null
  }

  if [ "$mode" != none ]; then
    # A fresh password for a keyring that lives only as long as this run. The
    # daemon stays in the foreground as our child, so it is ours to stop and
    # to reap.
    # TANDREL_TEST_KEYRING_PASSWORD chooses it, for a test that types it into
    # the keyring's unlock prompt.
    pw=${TANDREL_TEST_KEYRING_PASSWORD:-$(head -c 18 /dev/urandom | base64 | tr -d '/+=')}
    unset TANDREL_TEST_KEYRING_PASSWORD
    [ -n "$pw" ] || die "could not generate a keyring password"
    printf %s "$pw" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$HOME/.keyring-daemon.out" 2>/dev/null &
    daemon_pid=$!
    unset pw

    # Ready once it owns the Secret Service name.
    ready=""
    for _ in $(seq 100); do
      running "$daemon_pid" || break
      if owner=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:$secrets_dest) &&
         [ "$(echo "$owner" | awk '{print $NF}')" = "$daemon_pid" ]; then
        ready=1
        break
      fi
      sleep 0.1
    done
    [ -n "$ready" ] || die "the keyring daemon never appeared on the bus"

    # Whatever the daemon announces (GNOME_KEYRING_CONTROL, ...) is exported.
    while IFS= read -r line; do
      case "$line" in
        [A-Z_]*=*) export "${line?}" ;;
      esac
    done <"$HOME/.keyring-daemon.out"
    rm -f "$HOME/.keyring-daemon.out"

    default=$(bus_call --dest=$secrets_dest $secrets_path org.freedesktop.Secret.Service.ReadAlias string:default \
      | awk '{print $NF}')
    case "$default" in
      /org/freedesktop/secrets/collection/*) ;;
      *) die "the keyring has no default collection" ;;
    esac
    if [ "$mode" = locked ]; then
      bus_call --dest=$secrets_dest $secrets_path org.freedesktop.Secret.Service.Lock "array:objpath:$default" \
        >/dev/null || die "could not lock the keyring"
    fi
  fi

  export TANDREL_TEST_SESSION=1 TANDREL_TEST_KEYRING=$mode
  status=0
  "$@" || status=$?
  exit "$status"
fi

# ---- outside: build the world and enter the bus ------------------------------
mode=unlocked
while [ $# -gt 0 ]; do
  case "$1" in
    --locked) mode=locked; shift ;;
    --no-keyring) mode=none; shift ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "usage: test-session.sh [--locked | --no-keyring] [--] CMD [ARG...]"

for tool in dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
[ "$mode" = none ] || command -v gnome-keyring-daemon >/dev/null || die "gnome-keyring-daemon is missing (scripts/install-deps.sh)"

# Short paths: the bus and keyring sockets live in here (108-byte limit).
tmp=${TMPDIR:-/tmp}
[ ${#tmp} -le 60 ] || tmp=/tmp
root=$(mktemp -d "$tmp/tandrel-session.XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/state" "$root/runtime"

bus_args=()
if [ "$mode" = none ]; then
  # A session bus without service directories: nothing can be activated, so
  # no keyring daemon appears behind our back.
  cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  bus_args=(--config-file="$root/bus.conf")
fi

# The Wayland display, when there is one: WebKit's sandbox shows the web
# process only $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, so the compositor's socket
# stays reachable under a plain name inside the new runtime folder.
display_env=()
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  case "$WAYLAND_DISPLAY" in
    /*) socket=$WAYLAND_DISPLAY ;;
    *) socket=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY ;;
  esac
  if [ -S "$socket" ]; then
    ln -s "$(readlink -f "$socket")" "$root/runtime/wayland-0"
    display_env=(WAYLAND_DISPLAY=wayland-0)
  fi
fi

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SESSION_BUS_PID -u DBUS_SESSION_BUS_WINDOWID \
    -u GNOME_KEYRING_CONTROL -u GNOME_KEYRING_PID -u SSH_AUTH_SOCK \
    -u CLAUDE_CONFIG_DIR -u CODEX_HOME -u TANDREL_TEST_SESSION -u TANDREL_TEST_KEYRING \
    HOME="$root/home" \
    XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" "${display_env[@]}" \
    dbus-run-session "${bus_args[@]}" -- "$self" __inside "$mode" "$@" || status=$?
exit "$status"
