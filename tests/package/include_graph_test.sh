#!/bin/sh
# No two units of src (X.h with X.cpp) include each other, directly or in a circle:
# each folder and file uses only those below it. tsort names the units of a circle.
set -eu
cd "$1"
pairs=$(grep -rHo '#include "[^"]*\.h"' --include='*.h' --include='*.cpp' . |
  sed -E 's,^\./(.*)\.(h|cpp):#include "(.*)\.h"$,\1 \3,' | awk '$1 != $2')
if ! out=$(printf '%s\n' "$pairs" | tsort 2>&1 >/dev/null) || [ -n "$out" ]; then
  echo "units of src include each other in a circle:"
  printf '%s\n' "$out"
  exit 1
fi
