#!/usr/bin/env bash
# Checks the style the tools keep: the layout of every tracked C++ file (clang-format, .clang-format)
# and the sources of the library, the tools and the test kit (clang-tidy, .clang-tidy, with the
# compile commands of the default preset's build/, which needs configuring only). Fails on any
# difference or finding; `clang-format -i <file>` applies the layout.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-format clang-tidy

status=0
echo "=== clang-format ==="
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=1

echo "=== clang-tidy ==="
cmake --preset default > /dev/null
# clang-tidy counts on standard error the warnings it suppressed in other people's headers.
git ls-files -z 'src/*.cpp' 'platform/*.cpp' 'tools/*.cpp' 'testing/*.cpp' |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p build --quiet 2> >(grep -v "warnings generated" >&2) ||
  status=1

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
