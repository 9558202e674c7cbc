#!/usr/bin/env bash
# Runs an example program against the simulator on 127.0.0.1:1901 and stops the simulator after,
# also when the example fails; the example's exit status is the script's.
# Usage: run-with-simulator.sh SIMULATOR EXAMPLE [SIMULATOR ARGUMENTS...]
# ORVA_IPC_EMULATOR, when set, runs both (a cross build under qemu-user).
set -euo pipefail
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
${ORVA_IPC_EMULATOR:-} "$example"
