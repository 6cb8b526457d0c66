#!/bin/sh
# Runs a command as an unprivileged user (nobody) inside a user namespace in
# which no further user namespace may be created: a machine where bubblewrap
# cannot start. Needs root outside (to write the namespace's id maps).
#   no-userns.sh COMMAND [ARG...]
set -eu
# Root inside once the maps are written: the second shell is started then, so
# that it holds the namespace's capabilities.
unshare --user sh -c '
  until [ -n "$(cat /proc/self/uid_map)" ] && [ -n "$(cat /proc/self/gid_map)" ]; do sleep 0.02; done
  exec sh -c "echo 0 >/proc/sys/user/max_user_namespaces && exec setpriv --reuid=65534 --regid=65534 \
    --clear-groups --inh-caps=-all --bounding-set=-all \"\$@\"" sh "$@"' sh "$@" &
child=$!
trap 'kill $child 2>/dev/null' TERM INT
while [ "$(readlink /proc/$child/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do sleep 0.01; done
echo '0 0 65536' >/proc/$child/uid_map
echo '0 0 65536' >/proc/$child/gid_map
wait $child
