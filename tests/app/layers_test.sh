#!/usr/bin/env bash
# The layers hold both ways: a header of the shell does not compile from any
# layer below it (their include roots), and scripts/check-layers.sh refuses
# what the roots cannot see: a namespace above named in full, an include of
# a layer above, one through "..".
#   layers_test.sh CHECK_LAYERS CXX LAYER_ROOTS
set -u
check=$1 cxx=$2 roots=$3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; sed 's/^/  /' "$tmp/out"; fail=1; }

# The shell's root compiles its header; every root below it cannot find it.
printf '#include "shell/gtk/run.hpp"\n' >"$tmp/probe.cpp"
if "$cxx" -std=c++23 -fsyntax-only -I"$roots/shell" "$tmp/probe.cpp" >"$tmp/out" 2>&1; then
  ok "the shell's root has the shell"
else
  bad "the shell's root has the shell"
fi
for layer in core relay clients app backend_linux; do
  if "$cxx" -std=c++23 -fsyntax-only -I"$roots/$layer" "$tmp/probe.cpp" >"$tmp/out" 2>&1; then
    bad "$layer's root reaches the shell"
  elif grep -q 'shell/gtk/run.hpp: No such file' "$tmp/out"; then
    ok "$layer's root does not reach the shell"
  else
    bad "$layer's root: another error than the missing header"
  fi
done

# name, file under src, its text, what the check must say ("" for nothing)
case_() {
  local name=$1 file=$2 text=$3 want=$4
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/$(dirname "$file")"
  printf '%s\n' "$text" >"$tmp/src/$file"
  "$check" "$tmp/src" >"$tmp/out" 2>&1
  local status=$?
  if [ -z "$want" ]; then
    [ $status -eq 0 ] && ok "$name" || bad "$name: refused"
  elif [ $status -ne 0 ] && grep -qF "$want" "$tmp/out"; then
    ok "$name"
  else
    bad "$name: want '$want'"
  fi
}
case_ "app includes the shell" app/stdio.cpp '#include "shell/gtk/run.hpp"' \
  "app/stdio.cpp:1 includes a header of shell, a layer above its own"
case_ "app names the shell" app/stdio.cpp 'int f() { return tandrel::shell::gtk::run(0, nullptr); }' \
  "app/stdio.cpp:1 names the namespace shell, a layer above its own"
case_ "relay includes the app" relay/http.cpp '#include "app/bridge.hpp"' \
  "relay/http.cpp:1 includes a header of app, a layer above its own"
case_ "an include round the roots" app/stdio.cpp '#include "../shell/gtk/run.hpp"' \
  "app/stdio.cpp:1 includes a header through \"..\""
case_ "a file in no layer" main.cpp 'int main() {}' "main.cpp is in no layer"
case_ "the shell includes the app" shell/gtk/run.cpp \
  "$(printf '#include "app/stdio.hpp"\nnamespace tandrel::shell::gtk { int f() { return app::g(); } }')" ""
case_ "a comment may name the shell" app/stdio.cpp '// tandrel::shell::gtk calls this' ""
exit $fail
