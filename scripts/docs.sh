#!/usr/bin/env bash
# Builds the API reference of the public headers with doxygen into build/docs/html; any doxygen
# warning (an undocumented public member, a broken reference) fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh doxygen
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target docs
echo "API reference: build/docs/html/index.html"
