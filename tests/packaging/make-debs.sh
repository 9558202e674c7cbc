#!/usr/bin/env bash
# Makes the Debian packages of a build into a fresh directory, for the package tests to share.
# Usage: make-debs.sh <build dir> <packages dir>
set -euo pipefail
rm -rf "$2"
cpack --config "$1/CPackConfig.cmake" -B "$2" > "$2.log" 2>&1 || { cat "$2.log"; exit 1; }
for package in "$2"/*.deb "$2"/*.ddeb; do
  echo "$(basename "$package"): Depends: $(dpkg-deb -f "$package" Depends)"
done
