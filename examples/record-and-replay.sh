#!/usr/bin/env bash
# Record and replay with the tour (examples/tour.cpp): records the tour against the simulator
# into a conversation file, replays that file with `orva-ipc-sim --replay --expect` and runs the
# tour against the replay (it passes, and the conversation matches), then runs a tour that reads
# one other key (ORVA_IPC_TOUR_KEY) against it and shows the report naming the changed request.
# Usage: record-and-replay.sh SIMULATOR ORVA-IPC TOUR [DIRECTORY]
# The conversation and the logs stay in DIRECTORY when one is given, else in a temporary one that
# is removed at the end. Exit status 0 when every step did what it should, 1 when one did not,
# 77 when the system allows no private network namespace (the recording needs one).
#
# Recording captures the loopback traffic, which needs CAP_NET_RAW: a private user and network
# namespace (`unshare -rn`) gives it over a loopback of the script's own. On the device, record
# the application against the real server as root instead:
#   orva-ipc monitor --conversation app.conv > /dev/null      # run the application, then Ctrl-C
# The tour's status line carries its process id, so each tour runs as process 1 of a PID
# namespace of its own (`unshare -pf`): every run sends the same bytes.
set -euo pipefail

if [ "${ORVA_IPC_PRIVATE_NETWORK:-}" != 1 ]; then
  export ORVA_IPC_PRIVATE_NETWORK=1
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2> /dev/null; then
    exec unshare -n bash "$0" "$@"
  elif unshare -rn true 2> /dev/null; then
    exec unshare -rn bash "$0" "$@"
  fi
  echo "record-and-replay: skipped: no private network namespace (unshare -rn) to capture in" >&2
  exit 77
fi
if [ -n "${ORVA_IPC_EMULATOR:-}" ]; then
  # qemu-user lacks the ioctls a packet socket's setup takes; the device itself has them.
  echo "record-and-replay: skipped: no live capture under the emulator" >&2
  exit 77
fi
if ! unshare -pf true 2> /dev/null; then
  echo "record-and-replay: skipped: no PID namespace (unshare -pf) to run the tour as process 1" >&2
  exit 77
fi
ip link set lo up

simulator=$1 cli=$2 tour=$3
if [ -n "${4:-}" ]; then
  work=$4
  mkdir -p "$work"
else
  work=$(mktemp -d)
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  [ -n "${4:-}" ] || rm -rf "$work"
}
trap 'cleanup "$@"' EXIT

# Waits at most 10 s for `pattern` in `file` while process `pid` runs.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" 2> /dev/null && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  grep -q -- "$pattern" "$file" 2> /dev/null
}

# Runs the tour as process 1 of a PID namespace of its own; its exit status is the tour's.
run_tour() {
  unshare -pf "$tour" > "$1" 2>&1
}

fail() {
  echo "record-and-replay: $*" >&2
  exit 1
}

# Stops process `pid` with SIGTERM and sets `stopped` to its exit status.
stop() {
  stopped=0
  kill -TERM "$1"
  wait "$1" || stopped=$?
}

conversation=$work/tour.conv

echo "=== 1. record the tour against the simulator into $conversation"
mkfifo "$work/console"
exec 3<> "$work/console"
"$simulator" --quiet <&3 > "$work/sim.log" 2>&1 &
sim=$!
pids+=("$sim")
wait_for "$work/sim.log" "listening on" "$sim" || fail "the simulator did not start"
"$cli" monitor --conversation "$conversation" > /dev/null 2> "$work/monitor.err" &
monitor=$!
pids+=("$monitor")
wait_for "$work/monitor.err" "monitoring lo" "$monitor" || {
  cat "$work/monitor.err" >&2
  fail "the monitor did not start"
}
run_tour "$work/tour-recorded.log" &
tour_pid=$!
wait_for "$work/tour-recorded.log" "waiting for an event" "$tour_pid" &&
  echo "event --to 7 demoEvent hello-from-the-simulator" >&3
tour_status=0
wait "$tour_pid" || tour_status=$?
[ "$tour_status" -eq 0 ] || fail "the tour failed against the simulator (status $tour_status)"
# Each entry is in the file once it is complete; the unregister is the tour's last.
wait_for "$conversation" "unregister:7" "$monitor" || fail "the conversation lacks the tour's end"
stop "$monitor"
cat "$work/monitor.err"
[ "$stopped" -eq 0 ] || fail "the monitor left something out (status $stopped)"
echo quit >&3
wait "$sim" || true
echo "the first requests, and the event from the console:"
head -n 4 "$conversation"
grep demoEvent "$conversation"

# Serves the conversation with --expect, runs the tour against it with `$1` as its log, stops
# the replay and prints its report. Sets tour_status and replay_status.
replay_tour() {
  local log=$1
  "$simulator" --replay "$conversation" --expect --quiet < /dev/null > "$work/replay.out" \
    2> "$work/replay.err" &
  local replay=$!
  pids+=("$replay")
  wait_for "$work/replay.out" "listening on" "$replay" || {
    cat "$work/replay.err" >&2
    fail "the replay did not start"
  }
  tour_status=0
  run_tour "$log" || tour_status=$?
  stop "$replay"
  replay_status=$stopped
  cat "$work/replay.err"
}

echo
echo "=== 2. replay it: the tour against orva-ipc-sim --replay $conversation --expect"
replay_tour "$work/tour-replayed.log"
cat "$work/tour-replayed.log"
echo "tour: exit status $tour_status; replay: exit status $replay_status"
[ "$tour_status" -eq 0 ] || fail "the tour failed against the replay"
[ "$replay_status" -eq 0 ] || fail "the replay found differences in the same tour"

echo
echo "=== 3. a changed tour (ORVA_IPC_TOUR_KEY=SerialNumber) against the same replay"
export ORVA_IPC_TOUR_KEY=SerialNumber
replay_tour "$work/tour-changed.log"
unset ORVA_IPC_TOUR_KEY
grep "get SerialNumber" "$work/tour-changed.log" || true
echo "tour: exit status $tour_status; replay: exit status $replay_status"
[ "$replay_status" -eq 1 ] || fail "the replay did not fail on the changed tour"
grep -q "unexpected request: get:SerialNumber" "$work/replay.err" ||
  fail "the report does not name the changed request"

echo
echo "record-and-replay: done: the tour matched its recording, the changed one did not"
