#!/usr/bin/env bash
# One check of the Debian package of the release build, as a CTest entry:
#   run.sh lintian|installed|minimal-root[-RELEASE] PACKAGE_DIR [DEV_BUILD]
#   run.sh source-RELEASE PACKAGE_DIR DEV_BUILD
# PACKAGE_DIR holds tandrel_*.deb (`make deb`); without one the package's
# checks are skipped (status 77), saying so. minimal-root is Debian 12's root,
# minimal-root-trixie Debian 13's; source-trixie builds the source in Debian
# 13 and runs the C++ suites there (it takes only the page from DEV_BUILD).
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
usage="usage: run.sh lintian|installed|minimal-root[-RELEASE]|source-RELEASE PACKAGE_DIR [DEV_BUILD]"
step=${1:?$usage}
case $step in
  source-*) exec "$here/source-root-test.sh" --release "${step#source-}" "${3:?$usage}" ;;
esac
deb=$(ls "${2:?no package folder}"/tandrel_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
  echo "package: no tandrel_*.deb in $2 (make deb); skipped"
  exit 77
fi
case $step in
  lintian) exec lintian --fail-on error,warning "$deb" ;;
  installed) exec "$here/package-test.sh" "$deb" ;;
  minimal-root) exec "$here/minimal-root-test.sh" "$deb" ${3:+"$3"} ;;
  minimal-root-*) exec "$here/minimal-root-test.sh" --release "${step#minimal-root-}" "$deb" ${3:+"$3"} ;;
  *) echo "run.sh: unknown check $step" >&2; exit 2 ;;
esac
