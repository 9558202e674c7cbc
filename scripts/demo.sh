#!/usr/bin/env bash
# Installs what is missing, builds the library and its examples, and runs them: a look at the
# pure parts, then a tour of the client against a toy server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target orva-ipc-hello orva-ipc-client-tour
build/examples/orva-ipc-hello
build/examples/orva-ipc-client-tour
