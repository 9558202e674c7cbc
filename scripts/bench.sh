#!/usr/bin/env bash
# Runs the benchmarks in the short mode: small counts, to show that every figure is produced with
# its floor and ratio, not how fast this machine is. Missed goals do not fail it; a benchmark that
# cannot run does.
#
#   scripts/bench.sh            short mode, for CI: the default preset's build/, which
#                               scripts/test.sh has built already
#   scripts/bench.sh --full     the full counts, five repetitions, from the Release build of the
#                               bench preset (build-bench/): the README's figures
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--full" ]; then
  preset=bench build=build-bench arguments=(--benchmark_repetitions=5)
else
  preset=default build=build arguments=(--short)
fi
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target orva-ipc-bench

output=$("$build/bench/orva-ipc-bench" "${arguments[@]}")
echo "$output"
# A skipped benchmark (no registration, an unanswered request) prints an error instead of figures.
if grep -q "ERROR OCCURRED" <<<"$output"; then
  echo "bench: a benchmark could not run" >&2
  exit 1
fi
grep -q "^goals missed:" <<<"$output"
