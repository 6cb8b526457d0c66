#!/usr/bin/env bash
# The desktop's own checks of what the package installs: the desktop entry
# (desktop-file-validate), the AppStream metadata (appstreamcli, without the
# network), and the icon theme (every picture the size its folder promises).
# Installs BUILD_DIR into a temporary tree first, so the install rules are
# what is checked.
#   check-desktop.sh BUILD_DIR [APP_ID]
set -euo pipefail
build=${1:?usage: check-desktop.sh BUILD_DIR [APP_ID]}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
share="$root/usr/share"
id=${2:-com.nurelo.tandrel}
icon=com.nurelo.tandrel

fail=0
# Clean means no finding at all, not even a hint or a pedantic note.
quiet() {
  local out
  if ! out=$("$@" 2>&1) || grep -qE '^[IWE]: |: (hint|warning|error): ' <<<"$out"; then
    echo "check-desktop: $1 ${*: -1}:" >&2
    echo "$out" >&2
    fail=1
  fi
}
quiet desktop-file-validate --warn-kde "$share/applications/$id.desktop"
quiet appstreamcli validate --no-net --pedantic "$share/metainfo/$id.metainfo.xml"
quiet appstreamcli validate-tree --no-net --pedantic "$root"

count=0
for file in "$share"/icons/hicolor/*/apps/"$icon".png; do
  dir=$(basename "$(dirname "$(dirname "$file")")")   # 48x48 or 48x48@2
  size=${dir%%x*}
  scale=1
  [[ $dir == *@* ]] && scale=${dir##*@}
  want="$((size * scale)) $((size * scale))"
  got=$(/usr/bin/identify -format '%w %h' "$file")
  if [ "$got" != "$want" ]; then
    echo "check-desktop: $dir holds a ${got/ /x} picture" >&2
    fail=1
  fi
  count=$((count + 1))
done
for dir in 16x16 24x24 32x32 48x48 64x64 128x128 256x256 512x512 32x32@2 48x48@2 64x64@2 128x128@2; do
  [ -e "$share/icons/hicolor/$dir/apps/$icon.png" ] || { echo "check-desktop: no $dir icon" >&2; fail=1; }
done
[ "$fail" -eq 0 ] || exit 1
echo "check-desktop: desktop entry, AppStream metadata and $count icons are valid"
