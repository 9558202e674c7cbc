#!/usr/bin/env bash
# Builds the API reference of the public headers with doxygen into build/docs/html (the default
# preset's build, which scripts/test.sh leaves); any doxygen warning (an undocumented public
# member, a broken reference) fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh doxygen
cmake --preset default > /dev/null
cmake --build --preset default --target docs
echo "API reference: build/docs/html/index.html"
