#!/usr/bin/env bash
# Cross-builds everything for the armhf device in build-device/ and runs the whole test suite
# under qemu-user, the package tests included (the consumer cross-built against the installed
# library and the unpacked armhf .deb files, the packages' contents, lintian, the ABI against its
# baseline). Then shows what the device gets: the packages with their dependencies, left in
# build-device/packages/, the packaged library's ELF header and SONAME, the stripped library's
# and tools' sizes with the library's size per component and per section (failing above its
# bound), what a client costs its process under qemu-user, and last checks that a second build of
# the packages at another path gives the same files.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --device

cmake --preset device
cmake --build --preset device -j "$(nproc)"
# Emulated tests spend most of their time waiting on sockets and timers, not on the processor, so
# twice as many jobs as cores keep them busy without squeezing their timing bounds.
ctest --preset device -j "$(( $(nproc) * 2 ))"

# The packages the package tests made and checked (lintian among them) are the ones to keep.
rm -rf build-device/packages
cp -r build-device/test-packages build-device/packages
for package in build-device/packages/*.deb build-device/packages/*.ddeb; do
  echo "$(basename "$package"): Depends: $(dpkg-deb -f "$package" Depends)"
done

# The library as the runtime package installs it, and what the device carries: the stripped
# library and tools.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for package in build-device/packages/*.deb; do
  dpkg-deb -x "$package" "$unpacked"
done
library=$(find "$unpacked" -name 'liborva-ipc.so.1.*' -type f)
readelf -h "$library" | grep -E "Class|Machine|Flags"
readelf -d "$library" | grep -E "SONAME"
readelf -h "$library" | grep -q "Machine:.*ARM"
readelf -d "$library" | grep -q "Library soname: \[liborva-ipc.so.1\]"
echo "Stripped armhf sizes:"
for file in "$library" "$unpacked"/usr/bin/*; do
  printf '  %-24s %8d bytes (%d KiB)\n' "$(basename "$file")" "$(stat -c %s "$file")" \
    "$(( ($(stat -c %s "$file") + 1023) / 1024 ))"
done
runtime=(build-device/packages/liborva-ipc1_*_armhf.deb)
echo "  $(basename "${runtime[0]}"): $(stat -c %s "${runtime[0]}") bytes," \
  "installed $(dpkg-deb -f "${runtime[0]}" Installed-Size) KiB"

# The device's budget for the library, every feature kept (the bound is library-size.sh's). The
# symbol table is the build tree's: the packaged file has none.
echo "The library by component and by section:"
tests/packaging/library-size.sh arm-linux-gnueabihf-nm "build-device/$(basename "$library")" \
  "$library"
qemu-arm -L / build-device/tests/orva-ipc-footprint

scripts/reproducible.sh device build-device/packages
