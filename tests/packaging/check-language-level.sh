#!/usr/bin/env bash
# Compiles each public header alone at C++14: each must fail, and its first error must be the
# library's own message, not one from deep inside the headers.
# Usage: check-language-level.sh <compiler> <include dir>... (the public headers' directory first)
set -euo pipefail
compiler=$1
shift
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
message="orva-ipc needs C++17 or later"
failures=0
while read -r header; do
  if output=$(echo "#include <$header>" |
                "$compiler" -std=c++14 -fsyntax-only "${includes[@]}" -x c++ - 2>&1); then
    echo "FAIL: $header compiles at C++14"
    failures=$((failures + 1))
  elif ! grep -m 1 "error" <<< "$output" | grep -q "$message"; then
    echo "FAIL: $header at C++14 stops elsewhere first:"
    grep -m 3 "error" <<< "$output"
    failures=$((failures + 1))
  fi
done < <(cd "$1" && find . -name '*.h' | sed 's|^\./||' | sort)
[ "$failures" -eq 0 ] && echo "every public header stops a C++14 compile with: $message"
exit $((failures > 0))
