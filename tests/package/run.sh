#!/usr/bin/env bash
# One check of the Debian package of the release build, as a CTest entry:
#   run.sh lintian|installed|minimal-root PACKAGE_DIR [DEV_BUILD]
# PACKAGE_DIR holds tandrel_*.deb (`make deb`); without one the check is
# skipped (status 77), saying so.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
step=${1:?usage: run.sh lintian|installed|minimal-root PACKAGE_DIR [DEV_BUILD]}
deb=$(ls "${2:?no package folder}"/tandrel_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
  echo "package: no tandrel_*.deb in $2 (make deb); skipped"
  exit 77
fi
case $step in
  lintian) exec lintian --fail-on error,warning "$deb" ;;
  installed) exec "$here/package-test.sh" "$deb" ;;
  minimal-root) exec "$here/minimal-root-test.sh" "$deb" ${3:+"$3"} ;;
  *) echo "run.sh: unknown check $step" >&2; exit 2 ;;
esac
