#!/bin/sh
# The manual page renders without one warning of groff's, on a terminal and on paper.
page=$1
version=$2
# The sections the page has, in man-pages(7)'s order; a command of options has OPTIONS.
order=${3:-"NAME SYNOPSIS DESCRIPTION PARAMETERS EXIT_STATUS ENVIRONMENT FILES EXAMPLES SEE_ALSO"}
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
status=0
for device in utf8 ascii ps; do
  warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
  if [ -n "$warnings" ]; then
    printf 'groff -T%s warns:\n%s\n' "$device" "$warnings"
    status=1
  fi
done
# Its header names the version the program is, and the sections come in the order
# man-pages(7) gives them.
if ! head -n 1 "$page" | grep -qF "\"Tarvelo $version\""; then
  printf 'the .TH line does not name Tarvelo %s: %s\n' "$version" "$(head -n 1 "$page")"
  status=1
fi
found=$(sed -n 's/^\.SH //p' "$page" | tr -d '"' | tr ' ' _ | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$order" ]; then
  printf 'sections: %s\nexpected: %s\n' "$found" "$order"
  status=1
fi
exit $status
