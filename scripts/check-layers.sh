#!/usr/bin/env bash
# Fails when a source file includes from a layer above its own. The layers,
# from the bottom: core, relay, clients, backend, app, app/gtk (the shell).
# A layer may include from itself and from any layer below it.
set -euo pipefail
src=$(readlink -f "${1:-$(dirname "$0")/../src}")
rank() {
  case $1 in
    core/*) echo 0 ;; relay/*) echo 1 ;; clients/*) echo 2 ;; backend/*) echo 3 ;;
    app/gtk/*) echo 5 ;; app/*) echo 4 ;; *) echo 6 ;;
  esac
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
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' \) -print0)
[ $bad -eq 0 ] && echo "layers: every include points down"
exit $bad
