#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ and runs them in the short mode: small counts, to show that
# every figure is produced with its floor and ratio, not how fast this machine is. Missed goals do
# not fail it; a benchmark that cannot run does.
#
#   scripts/bench.sh            short mode, for CI
#   scripts/bench.sh --full     the full counts, five repetitions: the README's figures
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -DORVA_IPC_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench -j "$(nproc)" --target orva-ipc-bench

if [ "${1:-}" = "--full" ]; then
  arguments=(--benchmark_repetitions=5)
else
  arguments=(--short)
fi
output=$(build-bench/bench/orva-ipc-bench "${arguments[@]}")
echo "$output"
# A skipped benchmark (no registration, an unanswered request) prints an error instead of figures.
if grep -q "ERROR OCCURRED" <<<"$output"; then
  echo "bench: a benchmark could not run" >&2
  exit 1
fi
grep -q "^goals missed:" <<<"$output"
