#!/bin/sh
# Compiler launcher for bench/build-time.sh: runs one compile and appends
# "user-seconds system-seconds wall-seconds object" to the log named first.
# CPU seconds hardly move when other work shares the machine; wall does.
log=$1; shift
out=; prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done
exec /usr/bin/time -a -o "$log" -f "%U %S %e $out" "$@"
