#!/usr/bin/env bash
# Runs CMD inside a private desktop world, so that tests and the demo never
# reach the user's home, D-Bus session or keyring:
#   - a temporary HOME and XDG_DATA_HOME/CONFIG_HOME/CACHE_HOME/STATE_HOME/RUNTIME_DIR;
#   - a private D-Bus session bus (dbus-run-session);
#   - a Secret Service provider (by default a GNOME Keyring whose login
#     collection is created and unlocked with a throwaway password).
# Everything is removed afterwards. CMD's exit status is the script's; when
# the provider died under a CMD that failed, CMD runs once more in a fresh
# world, and stderr says so.
#
# usage: test-session.sh [--provider NAME] [--locked | --fresh | --no-keyring] [--] CMD [ARG...]
#   --provider gnome      GNOME Keyring (the default), as above
#   --provider kwallet    kwalletd5 (offscreen) with its wallet "kdewallet" made
#                         and opened over its D-Bus interface, unlocked
#   --provider keepassxc  KeePassXC (offscreen) with its Secret Service
#                         integration on and a database made by a script,
#                         unlocked and exposed as the collection "db"
#   --provider none       a bus with no Secret Service on it (no activation either)
#   --no-keyring  the same as --provider none
#   --locked      gnome: the login collection exists but is locked again before
#                 CMD; keepassxc: the database is opened locked, so KeePassXC
#                 shows its own unlock dialog (offscreen) and holds every
#                 search until the database is unlocked
#   --fresh       kwallet: no wallet exists yet, so the default alias is "/"
#
# The providers' dialogs are offscreen unless TANDREL_TEST_PROVIDER_QPA=xcb
# and a DISPLAY (scripts/with-xvfb.sh tests/support/test-session.sh ...) put them
# where xdotool can answer them.
#
# A provider whose programs are not installed (scripts/install-deps.sh) ends
# the script with status 77 and the reason on stderr: tests take 77 as a skip.
# The providers other than gnome run on a bus without service activation, so
# that no other keyring is started behind their back.
#
# Inside, TANDREL_TEST_SESSION=1, TANDREL_TEST_PROVIDER=gnome|kwallet|keepassxc|none
# and TANDREL_TEST_KEYRING=unlocked|locked|fresh|none tell the tests that they
# may use the keyring they find. TANDREL_TEST_KEYRING_PASSWORD chooses the
# keyring's, wallet's or database's password (for a test that unlocks it);
# keepassxc also gets TANDREL_TEST_KEEPASSXC_DB, the database's path.
set -euo pipefail

self=$(readlink -f "$0")
die() { echo "test-session: $*" >&2; exit 2; }

secrets_dest=org.freedesktop.secrets
secrets_path=/org/freedesktop/secrets

# ---- inside the private bus -------------------------------------------------
if [ "${1:-}" = __inside ]; then
  provider=$2
  mode=$3
  shift 3
  daemon_pid=""
  # Alive and not a zombie waiting for whoever adopted it.
  running() { case "$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)" in ""|Z*) return 1 ;; esac; }
  # Stops the daemon and reaps it (TERM, then KILL after five seconds).
  stop_daemon() {
    if [ -n "$daemon_pid" ] && running "$daemon_pid"; then
      kill "$daemon_pid" 2>/dev/null || true
      for _ in $(seq 50); do running "$daemon_pid" || break; sleep 0.1; done
      kill -KILL "$daemon_pid" 2>/dev/null || true
    fi
    [ -z "$daemon_pid" ] || wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  }
  trap stop_daemon EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  bus_call() {
    dbus-send --session --print-reply=literal --reply-timeout=5000 "$@" 2>/dev/null
  }

  # Waits until the daemon (our child) owns NAME; fails if it dies first.
  await_name() {
    local owner
    for _ in $(seq 150); do
      running "$daemon_pid" || return 1
      if owner=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1") &&
         [ "$(echo "$owner" | awk '{print $NF}')" = "$daemon_pid" ]; then
        return 0
      fi
      sleep 0.1
    done
    return 1
  }

  collection_locked() {
    bus_call --dest=$secrets_dest "$1" org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.Secret.Collection string:Locked | awk '{print $NF}'
  }

  pw=${TANDREL_TEST_KEYRING_PASSWORD:-$(head -c 18 /dev/urandom | base64 | tr -d '/+=')}
  unset TANDREL_TEST_KEYRING_PASSWORD
  [ -n "$pw" ] || die "could not generate a keyring password"

  # The providers' own dialogs (KWallet's new-wallet dialog, KeePassXC's
  # unlock dialog) are drawn offscreen, where nobody can answer them, unless
  # TANDREL_TEST_PROVIDER_QPA names another Qt platform: "xcb" puts them on
  # the caller's DISPLAY (with-xvfb.sh outside this script), for a test that
  # answers them with xdotool.
  qpa=${TANDREL_TEST_PROVIDER_QPA:-offscreen}
  case "$provider" in
  kwallet)
    # KDE's wallet as a KDE session starts it: kwalletd5 owns the Secret
    # Service name at once. Its default collection is the wallet that
    # kwalletrc names; until that wallet exists, the alias "default" is "/".
    mkdir -p "$XDG_CONFIG_HOME"
    printf '[Wallet]\nDefault Wallet=kdewallet\nFirst Use=false\nEnabled=true\n' >"$XDG_CONFIG_HOME/kwalletrc"
    start_kwallet() {
      QT_QPA_PLATFORM=$qpa kwalletd5 >/dev/null 2>&1 &
      daemon_pid=$!
      await_name $secrets_dest && await_name org.kde.kwalletd5 || die "kwalletd5 never appeared on the bus"
    }
    start_kwallet
    if [ "$mode" != fresh ]; then
      # pamOpen makes and opens a wallet without a dialog, from a 56-byte
      # key (what PAM would derive from the login password). The Secret
      # Service side lists wallets when it starts, so the daemon starts again,
      # the wallet is opened again, and its collection unlocked (the prompt
      # completes without a dialog: the wallet is open).
      hex=$(printf %s "$pw" | sha512sum | cut -c1-112)
      key=""
      for ((i = 0; i < 112; i += 2)); do key+="$((16#${hex:i:2})),"; done
      key=${key%,}
      open_wallet() {
        bus_call --dest=org.kde.kwalletd5 /modules/kwalletd5 org.kde.KWallet.pamOpen \
          string:kdewallet "array:byte:$key" int32:0 >/dev/null || die "could not open the wallet"
      }
      open_wallet
      for _ in $(seq 50); do [ -f "$XDG_DATA_HOME/kwalletd/kdewallet.kwl" ] && break; sleep 0.1; done
      stop_daemon
      start_kwallet
      open_wallet
      default=$secrets_path/collection/kdewallet
      prompt=$(bus_call --dest=$secrets_dest $secrets_path org.freedesktop.Secret.Service.Unlock \
        "array:objpath:$default" | grep -o "$secrets_path/prompt/[A-Za-z0-9_]*" || true)
      [ -z "$prompt" ] || bus_call --dest=$secrets_dest "$prompt" org.freedesktop.Secret.Prompt.Prompt string: >/dev/null ||
        die "could not unlock the wallet's collection"
      unlocked=""
      for _ in $(seq 50); do
        [ "$(collection_locked "$default")" = false ] && { unlocked=1; break; }
        sleep 0.1
      done
      [ -n "$unlocked" ] || die "the wallet's collection stayed locked"
      unset key hex
    fi
    ;;
  keepassxc)
    # KeePassXC keeps its single-instance lock in the temporary folder: a
    # private one, so that worlds side by side do not see each other.
    # KeePassXC 2.7.10 (Debian 13) crashes showing its window when it opens a
    # database unlocked at start in the background, unless the entry preview
    # panel is hidden.
    mkdir -m 700 -p "$HOME/tmp" "$XDG_CONFIG_HOME/keepassxc"
    cat >"$XDG_CONFIG_HOME/keepassxc/keepassxc.ini" <<'INI'
[General]
ConfigVersion=2
UpdateCheckMessageShown=true
[GUI]
HidePreviewPanel=true
[FdoSecrets]
Enabled=true
ShowNotification=false
ConfirmAccessItem=false
ConfirmDeleteItem=false
INI
    # The database, exposed to the Secret Service from its root group: the
    # group's id in the custom data FDO_SECRETS_EXPOSED_GROUP (what the
    # database settings' "Secret Service Integration" page writes).
    # keepassxc-cli db-create cannot set it; an import of a KeePass XML file can.
    db=$HOME/Passwords.kdbx
    cat >"$HOME/db.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile>
 <Meta><Generator>test-session</Generator><DatabaseName>Passwords</DatabaseName>
  <CustomData><Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{4e757265-6c6f-5465-7374-526f6f743031}</Value></Item></CustomData>
 </Meta>
 <Root><Group><UUID>TnVyZWxvVGVzdFJvb3QwMQ==</UUID><Name>Passwords</Name></Group></Root>
</KeePassFile>
XML
    printf '%s\n%s\n' "$pw" "$pw" | TMPDIR=$HOME/tmp keepassxc-cli import -q -p "$HOME/db.xml" "$db" >/dev/null 2>&1 ||
      die "keepassxc-cli could not make the database"
    rm -f "$HOME/db.xml"
    if [ "$mode" = locked ]; then
      TMPDIR=$HOME/tmp QT_QPA_PLATFORM=$qpa keepassxc "$db" </dev/null >/dev/null 2>&1 &
    else
      printf '%s\n' "$pw" | TMPDIR=$HOME/tmp QT_QPA_PLATFORM=$qpa keepassxc --pw-stdin "$db" >/dev/null 2>&1 &
    fi
    daemon_pid=$!
    await_name $secrets_dest || die "KeePassXC never appeared on the bus"
    default=$secrets_path/collection/Passwords
    want=false
    [ "$mode" != locked ] || want=true
    ready=""
    for _ in $(seq 100); do
      [ "$(collection_locked "$default")" = "$want" ] && { ready=1; break; }
      sleep 0.1
    done
    [ -n "$ready" ] || die "KeePassXC never exposed its database (locked: $want)"
    export TANDREL_TEST_KEEPASSXC_DB=$db
    ;;
  esac
  if [ "$provider" != gnome ]; then
    unset pw
  fi

  if [ "$provider" = gnome ]; then
    # A fresh password for a keyring that lives only as long as this run. The
    # daemon stays in the foreground as our child, so it is ours to stop and
    # to reap.
    # TANDREL_TEST_KEYRING_PASSWORD chooses it, for a test that types it into
    # the keyring's unlock prompt.
    printf %s "$pw" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$HOME/.keyring-daemon.out" 2>/dev/null &
    daemon_pid=$!
    unset pw

    # Ready once it owns the Secret Service name.
    await_name $secrets_dest || die "the keyring daemon never appeared on the bus"

    # Whatever the daemon announces (GNOME_KEYRING_CONTROL, ...) is exported.
    while IFS= read -r line; do
      case "$line" in
        [A-Z_]*=*) export "${line?}" ;;
      esac
    done <"$HOME/.keyring-daemon.out"
    rm -f "$HOME/.keyring-daemon.out"

    # The daemon owns its name a moment before the unlocked login collection
    # is the default ("/" until then; GNOME Keyring 48 of Debian 13 more
    # often): on a busy machine the first ask can find none, so it is asked
    # again for a while.
    default=""
    for _ in $(seq 150); do
      default=$(bus_call --dest=$secrets_dest $secrets_path org.freedesktop.Secret.Service.ReadAlias string:default \
        | awk '{print $NF}') || true
      case "$default" in /org/freedesktop/secrets/collection/*) break ;; esac
      running "$daemon_pid" || break
      sleep 0.1
    done
    case "$default" in
      /org/freedesktop/secrets/collection/*) ;;
      *) die "the keyring has no default collection (the default alias: \"$default\")" ;;
    esac
    if [ "$mode" = locked ]; then
      bus_call --dest=$secrets_dest $secrets_path org.freedesktop.Secret.Service.Lock "array:objpath:$default" \
        >/dev/null || die "could not lock the keyring"
    fi
  fi

  export TANDREL_TEST_SESSION=1 TANDREL_TEST_PROVIDER=$provider TANDREL_TEST_KEYRING=$mode
  died_mark=${TANDREL_TEST_DIED_MARK:-}
  unset TANDREL_TEST_DIED_MARK
  status=0
  "$@" || status=$?
  # A provider that died under a failed command failed it for reasons of its
  # own (KeePassXC 2.7.4 now and then, on a busy machine): the outside runs
  # the command once more in a fresh world.
  if [ "$status" -ne 0 ] && [ -n "$daemon_pid" ] && ! running "$daemon_pid" && [ -n "$died_mark" ]; then
    echo "test-session: the $provider provider (pid $daemon_pid) died while the command ran (status $status)" >&2
    : >"$died_mark"
  fi
  exit "$status"
fi

# ---- outside: build the world and enter the bus ------------------------------
usage="usage: test-session.sh [--provider gnome|kwallet|keepassxc|none] [--locked | --fresh | --no-keyring] [--] CMD [ARG...]"
provider=gnome
mode=unlocked
while [ $# -gt 0 ]; do
  case "$1" in
    --provider)
      [ $# -ge 2 ] || die "$usage"
      provider=$2; shift 2 ;;
    --provider=*) provider=${1#--provider=}; shift ;;
    --locked) mode=locked; shift ;;
    --fresh) mode=fresh; shift ;;
    --no-keyring) provider=none; shift ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "$usage"
case "$provider/$mode" in
  none/*) mode=none ;;
  gnome/unlocked | gnome/locked | kwallet/unlocked | kwallet/fresh | keepassxc/unlocked | keepassxc/locked) ;;
  gnome/* | kwallet/* | keepassxc/*) die "--$mode is not a state of the $provider provider" ;;
  *) die "unknown provider $provider (gnome, kwallet, keepassxc or none)" ;;
esac

for tool in dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
# A provider that cannot run here: status 77, which the tests take as a skip.
cannot_run() { echo "test-session: the $provider provider cannot run here: $*" >&2; exit 77; }
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
case "$provider" in
  gnome) command -v gnome-keyring-daemon >/dev/null || die "gnome-keyring-daemon is missing (scripts/install-deps.sh)" ;;
  kwallet)
    command -v kwalletd5 >/dev/null || cannot_run "kwalletd5 is missing (scripts/install-deps.sh: libkf5wallet-bin)"
    # Without QCA's OpenSSL plugin kwalletd5 refuses the encrypted transfer
    # sessions that libsecret opens.
    if command -v dpkg-query >/dev/null && ! installed libqca-qt5-2-plugins; then
      cannot_run "libqca-qt5-2-plugins is missing (scripts/install-deps.sh)"
    fi ;;
  keepassxc)
    for tool in keepassxc keepassxc-cli; do
      command -v "$tool" >/dev/null || cannot_run "$tool is missing (scripts/install-deps.sh: keepassxc)"
    done ;;
esac

# Short paths: the bus and keyring sockets live in here (108-byte limit).
tmp=${TMPDIR:-/tmp}
[ ${#tmp} -le 60 ] || tmp=/tmp
root=""
# Where the inside marks a provider that died under a failed command.
died=$(mktemp -u "$tmp/tandrel-died.XXXXXX")
trap '[ -z "$root" ] || rm -rf "$root"; rm -f "$died"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One world: made, entered with CMD, removed. Sets status.
run_world() {
  root=$(mktemp -d "$tmp/tandrel-session.XXXXXX")
  mkdir -m 700 -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/state" "$root/runtime"

  bus_args=()
  if [ "$provider" != gnome ]; then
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
      -u TANDREL_TEST_PROVIDER -u TANDREL_TEST_KEEPASSXC_DB -u QT_QPA_PLATFORM \
      HOME="$root/home" \
      XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
      XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" "${display_env[@]}" \
      TANDREL_TEST_DIED_MARK="$died" dbus-run-session "${bus_args[@]}" -- "$self" __inside "$provider" "$mode" "$@" || status=$?
  rm -rf "$root"
  root=""
}

run_world "$@"
if [ -e "$died" ]; then
  rm -f "$died"
  echo "test-session: running the command once more, in a fresh world" >&2
  run_world "$@"
fi
exit "$status"
