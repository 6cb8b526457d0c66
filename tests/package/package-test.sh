#!/usr/bin/env bash
# Installs the built Debian package and asks the installed program, headless,
# for something it can answer without a relay or a desktop.
#   package-test.sh PACKAGE.deb
set -euo pipefail
deb=$(readlink -f "${1:?usage: package-test.sh PACKAGE.deb}")
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root to install $deb; skipped" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# apt resolves the declared dependencies from the archive, as a user's would.
apt-get install -y -qq --no-install-recommends "$deb" </dev/null >/dev/null
for f in /usr/bin/nurelo /usr/share/applications/com.nurelo.tandrel.desktop \
         /usr/share/icons/hicolor/256x256/apps/com.nurelo.tandrel.png; do
  [ -e "$f" ] || { echo "package-test: $f is not installed" >&2; exit 1; }
done
# The relay calls go through the web view's own stack (libsoup, GIO's TLS):
# the program links neither libcurl nor OpenSSL, and the package names neither.
linked=$(ldd /usr/bin/nurelo | grep -Eo 'lib(curl|curl-gnutls|ssl|crypto)\.so[^ ]*' || true)
if [ -n "$linked" ]; then
  echo "package-test: /usr/bin/nurelo links $(echo $linked)" >&2
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
if echo "$depends" | tr ',|' '\n\n' | grep -Eq '^ *(libcurl|libssl)'; then
  echo "package-test: the package depends on libcurl or OpenSSL: $depends" >&2
  exit 1
fi
answer=$(printf '%s\n' '{"id":1,"cmd":"list_group_keys","args":{"groupId":0}}' \
  '{"id":2,"cmd":"Login","args":{}}' | /usr/bin/nurelo --stdio | sort)
expected='{"id":1,"error":"请选择有效的密钥分组。"}
{"id":2,"error":"命令 Login 不存在。"}'
if [ "$answer" != "$expected" ]; then
  echo "package-test: unexpected answers from the installed program:" >&2
  echo "$answer" >&2
  exit 1
fi
echo "package-test: $(basename "$deb") installs and answers headless"
