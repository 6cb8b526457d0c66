#!/usr/bin/env bash
# Fails when a source file includes from a layer above its own. The layers,
# from the bottom: core, relay, clients, backend, app, app/gtk (the shell).
# A layer may include from itself and from any layer below it. Backend
# headers (backend/<os>/) are included only by that backend: shared code
# reaches the backend through the factories declared below it, so that
# another system's backend changes no shared file.
#
# Namespaces follow the layers (tandrel::core, ::relay, ::clients, ::backend,
# ::app; the shell shares app's), and a file never names the namespace of a
# layer above its own, not even to declare a type of it: what a lower layer
# needs from above reaches it through an interface of its own (core/os/).
# Comments may name them.
set -euo pipefail
src=$(readlink -f "${1:-$(dirname "$0")/../src}")
rank() {
  case $1 in
    core/*) echo 0 ;; relay/*) echo 1 ;; clients/*) echo 2 ;; backend/*) echo 3 ;;
    app/gtk/*) echo 5 ;; app/*) echo 4 ;; *) echo 6 ;;
  esac
}
# The backend folder (backend/<os>) a path lies in; nothing outside them.
backend_of() {
  case $1 in backend/*/*) local os=${1#backend/}; echo "backend/${os%%/*}" ;; esac
}
# The namespace of each rank, from the bottom.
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
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    if [ "$(rank "$inc")" -gt "$own" ]; then
      echo "$rel includes $inc, a layer above its own" >&2
      bad=1
    elif [ -n "$(backend_of "$inc")" ] && [ "$(backend_of "$inc")" != "$(backend_of "$rel")" ]; then
      echo "$rel includes $inc, a backend's own header" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  for ((r = own + 1; r < ${#namespaces[@]}; r++)); do
    for line in $(names_namespace "$file" "${namespaces[r]}"); do
      echo "$rel:$line names the namespace ${namespaces[r]}, a layer above its own" >&2
      bad=1
    done
  done
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.mm' \) -print0)
[ $bad -eq 0 ] && echo "layers: every include and namespace points down"
exit $bad
