#!/usr/bin/env bash
# Runs the benchmarks in the short mode: small counts, to show that every figure is produced with
# its floor and ratio, not how fast this machine is. Missed goals do not fail it; a benchmark that
# cannot run does.
#
#   scripts/bench.sh            short mode, for CI: the default preset's build/, which
#                               scripts/test.sh has built already
#   scripts/bench.sh --full     the full counts, five repetitions, from the Release build of the
#                               bench preset (build-bench/): the figures of docs/PERFORMANCE.md
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--full" ]; then
  preset=bench build=build-bench arguments=(--benchmark_repetitions=5)
else
  preset=default build=build arguments=(--short)
fi
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target orva-ipc-bench

# The benchmarks bind the protocol's fixed ports on 127.0.0.1 (the server's 1901, clients' 1900 +
# id): in a private network namespace, where the system allows one, no other process on the
# machine can hold them or take part in the figures.
private=()
if [ "$(id -u)" -eq 0 ] && unshare -n true 2> /dev/null; then
  private=(unshare -n sh -c 'ip link set lo up && exec "$0" "$@"')
elif unshare -rn true 2> /dev/null; then
  private=(unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"')
fi
if [ ${#private[@]} -eq 0 ]; then
  # The machine's loopback: not beside the fixed-port tests of a suite running at the same time.
  # shellcheck source=scripts/fixed-port-lock.sh
  source scripts/fixed-port-lock.sh
  lock_fixed_ports
fi
output=$("${private[@]}" "$build/bench/orva-ipc-bench" "${arguments[@]}")
echo "$output"
# A skipped benchmark (no registration, an unanswered request) prints an error instead of figures.
if grep -q "ERROR OCCURRED" <<<"$output"; then
  echo "bench: a benchmark could not run" >&2
  exit 1
fi
grep -q "^goals missed:" <<<"$output"
