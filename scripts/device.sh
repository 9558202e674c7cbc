#!/usr/bin/env bash
# Cross-builds everything for the armhf device in build-device/ and runs the whole test suite
# under qemu-user, the package tests included (the consumer cross-built against the installed
# library and the unpacked armhf .deb files). Then shows what the device gets: the packages with
# their dependencies, left in build-device/packages/, and the packaged library's ELF header,
# SONAME and RUNPATH.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --device

cmake --preset device
cmake --build --preset device -j "$(nproc)"
# Emulated tests spend most of their time waiting on sockets and timers, not on the processor, so
# twice as many jobs as cores keep them busy without squeezing their timing bounds.
ctest --preset device -j "$(( $(nproc) * 2 ))"

rm -rf build-device/packages
(cd build-device && cpack -B packages > /dev/null)
for package in build-device/packages/*.deb; do
  echo "$(basename "$package"): Depends: $(dpkg-deb -f "$package" Depends)"
done

# The library as the runtime package installs it.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x build-device/packages/liborva-ipc0_*_armhf.deb "$unpacked"
library=$(find "$unpacked" -name 'liborva-ipc.so.0')
readelf -h "$library" | grep -E "Class|Machine|Flags"
readelf -d "$library" | grep -E "SONAME|RUNPATH"
readelf -h "$library" | grep -q "Machine:.*ARM"
readelf -d "$library" | grep -q "Library soname: \[liborva-ipc.so.0\]"
