#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ (the default preset) and runs the whole
# test suite. The benchmarks, the API reference and clang-tidy use this same build afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
# The loopback tests spend most of their time waiting, so twice as many jobs as cores.
ctest --preset default -j "$(( $(nproc) * 2 ))"
