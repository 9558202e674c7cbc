# shellcheck shell=bash
# Sourced, not run: lock_fixed_ports waits until this shell holds the machine's lock on the
# protocol's fixed ports on the shared loopback, the same lock that the tests' main takes where no
# private network namespace can be had (tests/support/main/IsolatedNetworkMain.cpp), so that two
# suites, their examples, demos and benchmarks never bind 127.0.0.1:1901 or an event port at once.
# Held on descriptor 9 until the shell and the children that inherit it have ended. The file is
# opened for reading: in /tmp another user's file can be locked so, not opened for writing.
lock_fixed_ports()
{
  local lock=/tmp/orva-ipc-fixed-ports.lock
  [ -e "$lock" ] || : 2> /dev/null > "$lock" || true
  exec 9< "$lock"
  flock 9
}
