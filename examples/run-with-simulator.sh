#!/usr/bin/env bash
# Runs an example program against the simulator on 127.0.0.1:1901 and stops the simulator after,
# also when the example fails. Ends with the line "example: exit status N", N being the
# example's, which is also the script's.
# Usage: run-with-simulator.sh SIMULATOR EXAMPLE [SIMULATOR ARGUMENTS...]
# Where the system allows one, both run in a private network namespace, whose loopback is theirs
# alone: nothing else on the machine can hold its ports or hear them. ORVA_IPC_EMULATOR, when set,
# runs both (a cross build under qemu-user).
set -euo pipefail

if [ "${ORVA_IPC_PRIVATE_NETWORK:-}" != 1 ]; then
  export ORVA_IPC_PRIVATE_NETWORK=1
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2> /dev/null; then
    exec unshare -n bash "$0" "$@"
  elif unshare -rn true 2> /dev/null; then
    exec unshare -rn bash "$0" "$@"
  fi
  ORVA_IPC_PRIVATE_NETWORK=0
fi
if [ "$ORVA_IPC_PRIVATE_NETWORK" = 1 ]; then
  ip link set lo up
else
  # The machine's loopback: one run at a time, also across test suites, as the tests' main does.
  # shellcheck source=scripts/fixed-port-lock.sh
  source "$(dirname "$0")/../scripts/fixed-port-lock.sh"
  lock_fixed_ports
fi

simulator=$1 example=$2
shift 2

ready=$(mktemp)
trap 'kill -TERM "$sim_pid" 2> /dev/null || true; wait "$sim_pid" 2> /dev/null || true; rm -f "$ready"' EXIT
${ORVA_IPC_EMULATOR:-} "$simulator" --quiet "$@" > "$ready" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$ready" && break
  kill -0 "$sim_pid" 2> /dev/null || { echo "simulator did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q "listening on" "$ready" || { echo "simulator not ready" >&2; exit 1; }
status=0
${ORVA_IPC_EMULATOR:-} "$example" || status=$?
echo "example: exit status $status"
exit "$status"
