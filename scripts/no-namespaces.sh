#!/usr/bin/env bash
# Runs an application's tests where shared CI runners run them: as an unprivileged user who may not
# create namespaces (refused by a seccomp filter, as container profiles do), several copies at once,
# while another process holds 127.0.0.1:1901. Every copy must pass, and none may reach that
# process: the test kit has to keep each test on a loopback address of its own.
# Usage: scripts/no-namespaces.sh [BUILD_DIR]    (default: build, as scripts/test.sh leaves it)
# As root the copies run as nobody; otherwise as the calling user. Nothing on the machine changes:
# the filter ends with the processes it was given to, and the work directory is removed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build}")
copies=4
refuse=$build/tests/orva-ipc-refuse-namespaces
simulator=$build/tools/sim/orva-ipc-sim
# The example application's test and the test kit's own.
programs=("$build/examples/orva-ipc-application-test" "$build/tests/kit/KitTest")

for program in "$refuse" "$simulator" "${programs[@]}"; do
  if [ ! -x "$program" ]; then
    echo "no-namespaces: $program is missing; build first (scripts/test.sh)" >&2
    exit 1
  fi
done

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
run() { "${as_user[@]}" env HOME="$work" "$refuse" "$@"; }

work=$(mktemp -d)
holder=""
cleanup()
{
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
[ ${#as_user[@]} -gt 0 ] && chown nobody:nogroup "$work"

for program in "${programs[@]}"; do
  if ! run test -x "$program"; then
    echo "no-namespaces: $program cannot be run as $(run id -un); build where that user can read" >&2
    exit 1
  fi
done

# The filter must hold, or the run below would prove nothing.
if run unshare --user --net true 2>/dev/null; then
  echo "no-namespaces: a namespace could still be created; the run would prove nothing" >&2
  exit 1
fi

# Something else on 127.0.0.1:1901, standing in for the device's server or another test run; it
# records every request it gets. Held under the machine's fixed-port lock, so that a suite run at
# the same time without namespaces waits for it rather than meeting it.
# shellcheck source=scripts/fixed-port-lock.sh
source scripts/fixed-port-lock.sh
lock_fixed_ports
"$simulator" --json >"$work/holder.log" 2>&1 &
holder=$!
for _ in $(seq 50); do
  grep -q "listening on 127.0.0.1:1901" "$work/holder.log" && break
  if ! kill -0 "$holder" 2>/dev/null; then
    # Taken already by another process: held all the same, only not watched.
    wait "$holder" || true
    holder=""
    echo "no-namespaces: 127.0.0.1:1901 is held by another process: $(cat "$work/holder.log")"
    break
  fi
  sleep 0.1
done

{
  for program in "${programs[@]}"; do
    name=$(basename "$program")
    for copy in $(seq "$copies"); do
      echo "add_test($name.$copy \"$program\")"
      echo "set_tests_properties($name.$copy PROPERTIES TIMEOUT 120)"
    done
  done
} >"$work/CTestTestfile.cmake"

status=0
run ctest --test-dir "$work" --output-on-failure --no-tests=error \
  -j "$((copies * ${#programs[@]}))" || status=$?

if [ -n "$holder" ] && grep -q '"kind":"request"' "$work/holder.log"; then
  echo "no-namespaces: requests reached 127.0.0.1:1901, where no test belongs:" >&2
  grep '"kind":"request"' "$work/holder.log" >&2
  status=1
fi
exit "$status"
