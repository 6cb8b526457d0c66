#!/usr/bin/env bash
# Fails when a source file names the namespace of a layer above its own, or
# includes a header of one. The build already refuses an include that runs up
# a layer by its path from the root (each layer compiles against an include
# root of itself and the layers below it); a name written out in full needs no
# include, and a path relative to the file ("../shell/...") gets round the
# roots, so both are checked here.
#
# Namespaces follow the layers, from the bottom: tandrel::core, ::relay,
# ::clients, ::backend, ::app, ::shell (src/shell, the top: the desktop
# shells and the program's start-up). A file never names the namespace of a
# layer above its own, not even to declare a type of it: what a lower layer
# needs from above reaches it through an interface of its own (core/os/).
# Comments may name them. Every file is in one layer.
set -euo pipefail
src=$(readlink -f "${1:-$(dirname "$0")/../src}")
namespaces=(core relay clients backend app shell)
rank() {
  case $1 in
    core/*) echo 0 ;; relay/*) echo 1 ;; clients/*) echo 2 ;; backend/*) echo 3 ;;
    app/*) echo 4 ;; shell/*) echo 5 ;; *) echo -1 ;;
  esac
}
# The file's text with its comments blanked.
code_of() {
  sed -E -e 's:/\*([^*]|\*+[^*/])*\*+/::g' -e 's://.*$::' "$1"
}
# The lines of `file` that name the namespace `ns`.
names_namespace() {
  local file=$1 ns=$2
  code_of "$file" |
    grep -nE "(^|[^[:alnum:]_])($ns::|tandrel::$ns([^[:alnum:]_]|$)|namespace[[:space:]]+$ns([^[:alnum:]_]|$))" |
    cut -d: -f1 || true
}
# The lines of `file` that include a header whose path starts with `path`
# (an extended regular expression).
includes() {
  local file=$1 path=$2
  code_of "$file" | grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$path" | cut -d: -f1 || true
}
bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  own=$(rank "$rel")
  if [ "$own" -lt 0 ]; then
    echo "$rel is in no layer (src/core, relay, clients, backend, app or shell)" >&2
    bad=1
    continue
  fi
  for ((r = own + 1; r < ${#namespaces[@]}; r++)); do
    for line in $(names_namespace "$file" "${namespaces[r]}"); do
      echo "$rel:$line names the namespace ${namespaces[r]}, a layer above its own" >&2
      bad=1
    done
    for line in $(includes "$file" "${namespaces[r]}/"); do
      echo "$rel:$line includes a header of ${namespaces[r]}, a layer above its own" >&2
      bad=1
    done
  done
  for line in $(includes "$file" '([^"]*/)?\.\./'); do
    echo "$rel:$line includes a header through \"..\", round the layers' include roots" >&2
    bad=1
  done
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.mm' \) -print0)
[ $bad -eq 0 ] && echo "layers: no file names or includes a layer above its own"
exit $bad
