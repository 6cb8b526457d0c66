#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: only missing packages are installed. Never installs dbus-x11
# (GTK programs would then start their own session bus and daemons).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config lld
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev
  libtomlplusplus-dev libbrotli-dev brotli libhowardhinnant-date-dev libasio-dev
  libsecret-1-dev libcpp-httplib-dev libssl-dev ca-certificates
  # the status item in the panel (StatusNotifierItem with its D-Bus menu)
  libayatana-appindicator3-dev
  libgtest-dev libgmock-dev
  scdoc
  # tests, demo and tools
  clang-16 libclang-rt-16-dev
  xvfb xauth dbus gnome-keyring libsecret-tools openssl
  # the panel's and the notification service's stand-ins (tests/support)
  python3-gi gir1.2-glib-2.0
  # the other Secret Service providers the keychain is tested on
  # (tests/support/test-session.sh --provider kwallet|keepassxc)
  libkf5wallet-bin libqca-qt5-2-plugins keepassxc
  webkit2gtk-driver chromium imagemagick icnsutils
  fonts-wqy-microhei
  xdotool
  # Wayland in the tests: a headless compositor (scripts/with-wayland.sh) and its screenshots
  sway grim
  # the shell in the desktop's language: a Chinese locale for the window tests
  locales
  strace
  # runners in the client-control layouts: time (below)
  # the web view's process sandbox
  bubblewrap xdg-dbus-proxy
  # the desktop's proxy: GIO's resolvers and GNOME's proxy settings
  glib-networking gsettings-desktop-schemas
  # the package: the manual page's check, lintian, the minimal Debian root
  man-db lintian mmdebstrap
  # Chinese in its real weights (bold headings and labels)
  fonts-noto-cjk
  # the desktop's own checks of the entry and the AppStream metadata
  desktop-file-utils appstream
  nodejs npm
  # benchmarks (make bench; bench/build-time.sh times each compile with /usr/bin/time)
  curl python3 time
)

# The window tests run the shell under LANG=zh_CN.UTF-8: that locale must exist.
zh_locale() {
  locale -a 2>/dev/null | grep -qix 'zh_CN.utf8' && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  [ ! -f /etc/locale.gen ] || $sudo sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  if [ "$p" = nodejs ] || [ "$p" = npm ]; then
    command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue
  fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  zh_locale
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
zh_locale
