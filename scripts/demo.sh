#!/usr/bin/env bash
# The demo: builds the simulator and the tour example, starts the simulator, runs the tour
# against it, sends the tour one event from the simulator's console, shows what both sides saw,
# and stops the simulator. Usage: bash scripts/demo.sh [--no-build]
# It installs only what these two programs need and builds them alone, in build-demo/ (or
# ORVA_IPC_BUILD), without the tests; --no-build runs what ORVA_IPC_BUILD already holds, as the
# test suite does with its own build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVA_IPC_BUILD:-build-demo}
export ORVA_IPC_BUILD=$build

if [ "${1:-}" != "--run" ]; then
  if [ "${1:-}" != "--no-build" ]; then
    scripts/install-deps.sh --demo
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_IPC_TESTS=OFF \
      -DORVA_IPC_INSTALL=OFF > /dev/null
    cmake --build "$build" -j "$(nproc)" --target orva-ipc-sim orva-ipc-tour
  fi
  # A private network namespace, where the system allows one, has a loopback of its own: the
  # simulator's port 1901 cannot be taken there, and nothing else on the machine hears the demo.
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2> /dev/null; then
    exec unshare -n bash "$0" --run --private
  elif unshare -rn true 2> /dev/null; then
    exec unshare -rn bash "$0" --run --private
  fi
  exec bash "$0" --run
fi

if [ "${2:-}" = "--private" ]; then
  ip link set lo up
else
  # The machine's loopback: one demo or fixed-port test at a time, also across test suites.
  # shellcheck source=scripts/fixed-port-lock.sh
  source scripts/fixed-port-lock.sh
  lock_fixed_ports
fi

work=$(mktemp -d)
sim_pid=""
tour_pid=""
cleanup() {
  [ -n "$tour_pid" ] && kill "$tour_pid" 2> /dev/null
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2> /dev/null
    wait "$sim_pid" 2> /dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits at most 10 s for `pattern` in `file`, while process `pid` still runs.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 100); do
    grep -q "$pattern" "$file" && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  grep -q "$pattern" "$file"
}

# A cross build's programs run under the emulator that its test suite names.
read -r -a emulator <<< "${ORVA_IPC_EMULATOR:-}"

# The simulator reads console commands from a pipe the script keeps open.
mkfifo "$work/console"
exec 3<> "$work/console"
"${emulator[@]}" "$build/tools/sim/orva-ipc-sim" <&3 > "$work/sim.log" 2>&1 &
sim_pid=$!
if ! wait_for "$work/sim.log" "listening on" "$sim_pid"; then
  cat "$work/sim.log" >&2
  echo "demo: the simulator did not start" >&2
  exit 1
fi

"${emulator[@]}" "$build/examples/orva-ipc-tour" > "$work/tour.log" 2> "$work/tour.err" &
tour_pid=$!
if wait_for "$work/tour.log" "waiting for an event" "$tour_pid"; then
  echo "event --to 7 demoEvent hello-from-the-simulator" >&3
fi
status=0
wait "$tour_pid" || status=$?
tour_pid=""
echo quit >&3
wait "$sim_pid" || true
sim_pid=""

echo
echo "=== the application: $build/examples/orva-ipc-tour (examples/tour.cpp) ==="
cat "$work/tour.log"
if [ -s "$work/tour.err" ]; then
  # The library's records (failures, on standard error), apart from the tour's own lines.
  echo "--- its library's log records ---"
  cat "$work/tour.err"
fi
echo
echo "=== the server side: $build/tools/sim/orva-ipc-sim (<- in, -> out, [client id]) ==="
cat "$work/sim.log"
echo
if [ "$status" -eq 0 ]; then
  echo "demo: done; the simulator has stopped"
else
  echo "demo: the tour failed (exit status $status)" >&2
fi
exit "$status"
