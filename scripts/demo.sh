#!/usr/bin/env bash
# Installs what is missing, builds the library and runs a small program that uses it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target orva-ipc-hello
build/examples/orva-ipc-hello
