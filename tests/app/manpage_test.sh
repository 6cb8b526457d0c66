#!/usr/bin/env bash
# The manual page renders without a warning from man/groff, at the width of a
# narrow terminal and in a UTF-8 locale (the page quotes Chinese labels).
#   manpage_test.sh PAGE.1.gz
set -eu
page=$1
[ -s "$page" ] || { echo "FAIL no manual page at $page"; exit 1; }
# groff 1.23 (Debian 13) also reports a line it could not justify at this
# narrow width ("cannot adjust line"): a matter of spacing, not of the source.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=60 man --warnings -l "$page" 2>&1 >/dev/null | grep -v 'warning.*cannot adjust line' || true)
if [ -n "$warnings" ]; then
  echo "FAIL man --warnings on $page:"; echo "$warnings"; exit 1
fi
for section in NAME SYNOPSIS OPTIONS "HEADLESS MODE" FILES ENVIRONMENT "EXIT STATUS"; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -qx "$section" ||
    { echo "FAIL section $section missing"; exit 1; }
done
echo "ok   $page renders without warnings"
