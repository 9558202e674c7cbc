#!/usr/bin/env bash
# Builds the library against a platform library that is not the bundled stand-in, as a device
# build does with the device's SDK, and checks its packages: no stand-in in any of them, no
# dependency on it, the named platform package depended on instead, and lintian finds nothing.
# The "SDK" is the stand-in's source built outside the project under the name the device uses.
#
# Usage: device-platform.sh <source dir> <multiarch triplet>
# For a cross build ORVA_IPC_TOOLCHAIN names the toolchain file and ORVA_IPC_CXX the compiler;
# ORVA_IPC_WERROR=ON makes its warnings errors (CTest passes the setting of the build it tests).
set -euo pipefail
source_dir=$1
triplet=$2
cxx=${ORVA_IPC_CXX:-c++}
toolchain=${ORVA_IPC_TOOLCHAIN:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

sdk=$scratch/sdk
mkdir -p "$sdk/lib" "$sdk/include"
cp "$source_dir/platform/HostCore.h" "$sdk/include/"
"$cxx" -std=c++17 -shared -fPIC -O1 -Wl,-soname,libhostcore.so.0 -o "$sdk/lib/libhostcore.so.0" \
  "$source_dir/platform/HostCore.cpp" -I"$sdk/include"
ln -s libhostcore.so.0 "$sdk/lib/libhostcore.so"

# Debug info and no optimisation: the packages' shape is under test, not the code, and this
# build is the quickest that still has symbols to split off.
cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Debug \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DORVA_IPC_TESTS=OFF -DORVA_IPC_TOOLS=OFF \
  -DORVA_IPC_INSTALL=ON -DORVA_IPC_WERROR="${ORVA_IPC_WERROR:-OFF}" \
  -DORVA_IPC_PLATFORM_LIBRARY="$sdk/lib/libhostcore.so" \
  -DORVA_IPC_PLATFORM_INCLUDE_DIR="$sdk/include" \
  -DORVA_IPC_PLATFORM_PACKAGE="device-platform (>= 2)" > "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" -j "$(nproc)" > "$scratch/build.log" ||
  { cat "$scratch/build.log"; exit 1; }
"$(dirname "$0")/make-debs.sh" "$scratch/build" "$scratch/packages"

depends=$(dpkg-deb -f "$scratch/packages"/liborva-ipc0_*.deb Depends)
[[ "$depends" == *"device-platform (>= 2)"* ]] ||
  { echo "FAIL: the runtime package does not depend on the platform package: $depends"; exit 1; }
"$(dirname "$0")/check-debs.sh" "$scratch/packages" "$triplet" --no-stand-in
lintian --fail-on error,warning "$scratch/packages"/*.deb "$scratch/packages"/*.ddeb
