#!/bin/sh
# Installs the stand-in desktop client with its desktop entry in
# DATA_HOME/applications (use a temporary XDG_DATA_HOME; never the real one),
# laid out as one of the real packages:
#   plain      com.openai.codex.desktop runs DIR/fake-client (the default)
#   official   the vendor's ChatGPT package: chatgpt.desktop (Exec=chatgpt %U),
#              BIN/chatgpt a link to DIR/codex-launcher, a sh script that
#              execs DIR/ChatGPT beside it, the Electron-like tree
#   community  the community build: codex-desktop.desktop through env and
#              BIN/codex-desktop, a script that execs DIR/start.sh, which
#              execs DIR/electron beside it
# Every layout has resources/app.asar and an executable resources/codex
# beside the program, as the app's package does.
#
# usage: install.sh DATA_HOME [--layout NAME] [--dir DIR] [--bin BIN] [--link LINK]
#                   [--binary FILE] [--config LINE]... [-- CLIENT-OPTION...]
#   --layout NAME  plain, official or community (see above)
#   --dir DIR      install into DIR (default DATA_HOME/fake-client; official
#                  DATA_HOME/usr/lib/chatgpt, community DATA_HOME/opt/codex-desktop)
#   --bin BIN      official and community: the folder of the command (default
#                  DATA_HOME/usr/bin); the official entry finds it on PATH
#   --link LINK    plain: make LINK a symbolic link to DIR and point the entry through it
#   --binary FILE  the built fake-client (default: the one next to this script)
#   --config LINE  a line for DIR/fake-client.conf, e.g. "ignore-term" (repeatable)
#   CLIENT-OPTION  plain: options for the entry's Exec line, e.g. --start-delay=2
# Prints the path of the installed program (plain: as the entry names it).
set -eu

usage() { sed -n 's/^# \{0,1\}//;16,29p' "$0" >&2; exit 2; }

[ $# -ge 1 ] || usage
data_home=$1; shift
layout=plain
dir=
bin=
link=
binary=$(dirname "$0")/fake-client
config=
while [ $# -gt 0 ]; do
  case $1 in
    --layout) [ $# -ge 2 ] || usage; layout=$2; shift 2 ;;
    --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
    --bin) [ $# -ge 2 ] || usage; bin=$2; shift 2 ;;
    --link) [ $# -ge 2 ] || usage; link=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift 2 ;;
    --config) [ $# -ge 2 ] || usage; config="$config$2
"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done

[ -f "$binary" ] && [ -x "$binary" ] || { echo "install.sh: no fake-client at $binary (use --binary)" >&2; exit 1; }

# Exec lines need quoting; keep to paths that need no escapes.
check_path() {
  case $1 in
    /*) ;;
    *) echo "install.sh: $1 must be an absolute path" >&2; exit 1 ;;
  esac
  case $1 in
    *[\"\`\$\\%\'\ ]*|*"
"*) echo "install.sh: unsupported character in $1" >&2; exit 1 ;;
  esac
}
check_path "$data_home"
case $layout in
  plain) dir=${dir:-$data_home/fake-client} ;;
  official) dir=${dir:-$data_home/usr/lib/chatgpt}; bin=${bin:-$data_home/usr/bin} ;;
  community) dir=${dir:-$data_home/opt/codex-desktop}; bin=${bin:-$data_home/usr/bin} ;;
  *) echo "install.sh: unknown layout $layout (plain, official or community)" >&2; exit 1 ;;
esac
check_path "$dir"
[ -z "$bin" ] || check_path "$bin"
mkdir -p "$dir/resources" "$data_home/applications"
[ -z "$bin" ] || mkdir -p "$bin"

# A program of the tree: a copy of the stand-in, replaced atomically.
put() {
  cp "$binary" "$1.tmp"
  chmod 755 "$1.tmp"
  mv -f "$1.tmp" "$1"
}
# A file written whole, then moved into place.
put_text() {
  printf '%s\n' "$2" > "$1.tmp"
  chmod "${3:-644}" "$1.tmp"
  mv -f "$1.tmp" "$1"
}
# What the app's package puts beside its program.
printf 'stand-in\n' > "$dir/resources/app.asar"
put "$dir/resources/codex"

entry_tmp=
case $layout in
plain)
  for name in fake-client fake-client-helper; do put "$dir/$name"; done
  printf %s "$config" > "$dir/fake-client.conf"
  exec_dir=$dir
  if [ -n "$link" ]; then
    check_path "$link"
    ln -sfn "$dir" "$link"
    exec_dir=$link
  fi
  exec_line=$exec_dir/fake-client
  for option in "$@"; do
    check_path "/$option"
    exec_line="$exec_line $option"
  done
  entry=$data_home/applications/com.openai.codex.desktop
  put_text "$entry" "[Desktop Entry]
Type=Application
Name=Codex (stand-in)
Exec=$exec_line
Terminal=false"
  echo "$exec_dir/fake-client"
  ;;
official)
  put "$dir/ChatGPT"
  put "$dir/browser_crashpad_handler"
  put "$dir/resources/codex-code-mode-host"
  put "$dir/resources/rg"
  mkdir -p "$dir/resources/cua_node" "$dir/resources/plugins"
  : > "$dir/libqt5_shim.so"
  : > "$dir/libqt6_shim.so"
  printf '26.8.0\n' > "$dir/version"
  printf 'electron\n%s' "$config" > "$dir/fake-client.conf"
  put_text "$dir/codex-launcher" '#!/bin/sh
exec "$(dirname "$(readlink -f "$0")")/ChatGPT" "$@"' 755
  ln -sfn "$(realpath --relative-to="$bin" "$dir")/codex-launcher" "$bin/chatgpt"
  put_text "$data_home/applications/chatgpt.desktop" "[Desktop Entry]
Name=ChatGPT
Comment=ChatGPT by OpenAI
GenericName=AI assistant
Exec=chatgpt %U
Icon=chatgpt
Type=Application
StartupNotify=true
Categories=Utility;Development;
MimeType=x-scheme-handler/codex;x-scheme-handler/http;x-scheme-handler/https;text/csv;"
  echo "$dir/ChatGPT"
  ;;
community)
  put "$dir/electron"
  put "$dir/browser_crashpad_handler"
  printf 'electron\n%s' "$config" > "$dir/fake-client.conf"
  put_text "$dir/start.sh" '#!/bin/bash
SCRIPT_DIR="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
export CHROME_DESKTOP=codex-desktop.desktop
exec "$SCRIPT_DIR/electron" --no-sandbox --class=codex-desktop --app-id=codex-desktop "$@"' 755
  put_text "$bin/codex-desktop" "#!/bin/sh
exec $dir/start.sh \"\$@\"" 755
  entry=$data_home/applications/codex-desktop.desktop
  put_text "$entry" "[Desktop Entry]
Name=Codex Desktop
Exec=env BAMF_DESKTOP_FILE_HINT=$entry CHROME_DESKTOP=codex-desktop.desktop $bin/codex-desktop %u
Icon=codex-desktop
Type=Application
StartupWMClass=codex-desktop
Categories=Development;"
  echo "$dir/electron"
  ;;
esac
