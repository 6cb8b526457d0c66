#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need
# (scripts/debian-packages.list).
# Idempotent: only missing packages are installed. Never installs dbus-x11
# (GTK programs would then start their own session bus and daemons).
set -euo pipefail

list=$(dirname "$(readlink -f "$0")")/debian-packages.list

# The packages of the named groups of the list, or of every group.
packages_of() {
  awk -v want=" $* " '
    /^\[/ { group = substr($1, 2, length($1) - 2); next }
    { sub(/#.*/, "") }
    want == "  " || index(want, " " group " ") { for (i = 1; i <= NF; i++) print $i }' "$list"
}

# install-deps.sh --list GROUP...: only print the packages of those groups.
if [ "${1:-}" = --list ]; then
  shift
  for g in "$@"; do
    grep -qx "\[$g\]" "$list" || { echo "install-deps: no group [$g] in $list" >&2; exit 2; }
  done
  packages_of "$@"
  exit 0
fi
mapfile -t packages < <(packages_of)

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
