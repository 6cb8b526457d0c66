#!/usr/bin/env bash
# Fails when a source file names the namespace of a layer above its own. The
# build already refuses an include that runs up a layer (each layer compiles
# against an include root of itself and the layers below it); a name written
# out in full needs no include, so this is checked here.
#
# Namespaces follow the layers, from the bottom: tandrel::core, ::relay,
# ::clients, ::backend, ::app (the shell shares app's). A file never names the
# namespace of a layer above its own, not even to declare a type of it: what a
# lower layer needs from above reaches it through an interface of its own
# (core/os/). Comments may name them.
set -euo pipefail
src=$(readlink -f "${1:-$(dirname "$0")/../src}")
rank() {
  case $1 in
    core/*) echo 0 ;; relay/*) echo 1 ;; clients/*) echo 2 ;; backend/*) echo 3 ;;
    app/*) echo 4 ;; *) echo 5 ;;
  esac
}
namespaces=(core relay clients backend app)
# The lines of `file`, comments blanked, that name the namespace `ns`.
names_namespace() {
  local file=$1 ns=$2
  sed -E -e 's:/\*([^*]|\*+[^*/])*\*+/::g' -e 's://.*$::' "$file" |
    grep -nE "(^|[^[:alnum:]_])($ns::|tandrel::$ns([^[:alnum:]_]|$)|namespace[[:space:]]+$ns([^[:alnum:]_]|$))" |
    cut -d: -f1 || true
}
bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  own=$(rank "$rel")
  for ((r = own + 1; r < ${#namespaces[@]}; r++)); do
    for line in $(names_namespace "$file" "${namespaces[r]}"); do
      echo "$rel:$line names the namespace ${namespaces[r]}, a layer above its own" >&2
      bad=1
    done
  done
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.mm' \) -print0)
[ $bad -eq 0 ] && echo "layers: no file names a namespace above its own"
exit $bad
