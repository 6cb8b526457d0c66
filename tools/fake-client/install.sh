#!/bin/sh
# Installs the stand-in desktop client and registers it as the desktop entry
# com.openai.codex.desktop in DATA_HOME/applications (use a temporary
# XDG_DATA_HOME; never the real one).
#
# usage: install.sh DATA_HOME [--dir DIR] [--link LINK] [--binary FILE]
#                   [--config LINE]... [-- CLIENT-OPTION...]
#   --dir DIR      install into DIR (default DATA_HOME/fake-client)
#   --link LINK    make LINK a symbolic link to DIR and point the entry through it
#   --binary FILE  the built fake-client (default: the one next to this script)
#   --config LINE  a line for DIR/fake-client.conf, e.g. "ignore-term" (repeatable)
#   CLIENT-OPTION  options for the entry's Exec line, e.g. --start-delay=2
# Prints the path of the installed executable.
set -eu

usage() { sed -n 's/^# \{0,1\}//;5,12p' "$0" >&2; exit 2; }

[ $# -ge 1 ] || usage
data_home=$1; shift
dir=$data_home/fake-client
link=
binary=$(dirname "$0")/fake-client
config=
while [ $# -gt 0 ]; do
  case $1 in
    --dir) [ $# -ge 2 ] || usage; dir=$2; shift 2 ;;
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
check_path "$dir"

mkdir -p "$dir" "$data_home/applications"
for name in fake-client fake-client-helper; do
  cp "$binary" "$dir/$name.tmp"
  chmod 755 "$dir/$name.tmp"
  mv -f "$dir/$name.tmp" "$dir/$name"
done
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
cat > "$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Codex (stand-in)
Exec=$exec_line
Terminal=false
ENTRY
mv -f "$entry.tmp" "$entry"
echo "$exec_dir/fake-client"
