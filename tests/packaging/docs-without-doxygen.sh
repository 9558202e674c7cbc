#!/usr/bin/env bash
# Without doxygen the docs target must fail and say what to install, also with make, which would
# take the build's docs directory for the target if there were none.
# Usage: docs-without-doxygen.sh <source dir>
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$(dirname "$0")/docs-target" -B "$scratch" -G "Unix Makefiles" \
  -DORVA_IPC_SOURCE_DIR="$1" -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON > /dev/null
if output=$(cmake --build "$scratch" --target docs 2>&1); then
  echo "FAIL: the docs target succeeded without doxygen:"
  echo "$output"
  exit 1
fi
grep "apt-get install doxygen" <<< "$output"
