#!/bin/sh
# The manual page renders without one warning of groff's, on a terminal and on paper.
page=$1
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
status=0
for device in utf8 ascii ps; do
  warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
  if [ -n "$warnings" ]; then
    printf 'groff -T%s warns:\n%s\n' "$device" "$warnings"
    status=1
  fi
done
exit $status
