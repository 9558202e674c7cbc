#!/usr/bin/env bash
# Keeps the two lists of the test kit's headers, docs/BUILDING.md's installed headers and
# docs/TESTING.md's table, the same as include/testing/: a header added or taken away there fails
# this check (CTest runs it) until both pages name it, or stop naming it.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
headers=$(cd include && ls testing/*.h | sort)
for page in docs/BUILDING.md docs/TESTING.md; do
  named=$(grep -o '`testing/[A-Za-z]*\.h`' "$page" | tr -d '`' | sort -u)
  while read -r header; do
    grep -qxF "$header" <<< "$named" || { echo "$page: no word of $header"; failures=$((failures + 1)); }
  done <<< "$headers"
  while read -r header; do
    [ -z "$header" ] || grep -qxF "$header" <<< "$headers" ||
      { echo "$page: names $header, which include/ does not hold"; failures=$((failures + 1)); }
  done <<< "$named"
done
exit $((failures > 0))
