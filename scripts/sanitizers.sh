#!/usr/bin/env bash
# Builds and runs the whole test suite twice: under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan/), then under ThreadSanitizer (build-tsan/). Any sanitizer report fails the run.
#
# The test presets set the options: ASAN_OPTIONS detect_leaks=1:halt_on_error=1:abort_on_error=1,
# UBSAN_OPTIONS halt_on_error=1:print_stacktrace=1, TSAN_OPTIONS halt_on_error=1. The build adds
# -fno-sanitize-recover=all, so the first report ends the test process with a failure.
#
# LeakSanitizer stops the test's threads with ptrace when the process exits. That works inside the
# private network namespace the integration tests enter, and in the user namespace they add when
# not run as root. Where ptrace is refused (a container without the ptrace capability or with a
# seccomp profile that blocks it, or a test run under strace or gdb) every test with leak checks
# dies with "LeakSanitizer has encountered a fatal error": give such a container
# --cap-add=SYS_PTRACE (or a seccomp profile that allows ptrace) rather than turning detection off.
set -euo pipefail
cd "$(dirname "$0")/.."

# The runtimes come with g++; named here so that a trimmed toolchain is completed.
scripts/install-deps.sh libasan8 libubsan1 libtsan2

for preset in asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  # Instrumented tests run several times slower; more jobs than cores would squeeze the timing
  # bounds of the loopback tests.
  ctest --preset "$preset" -j "$(nproc)"
done
