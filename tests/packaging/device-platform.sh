#!/usr/bin/env bash
# Builds the library against a platform library that is not the bundled stand-in, as a device
# build does with the device's SDK, and checks what an integrator gets from its packages:
# - no stand-in in any of them and no dependency on it; the named platform package depended on
#   by the runtime package and by the tools, which call the platform library themselves;
# - no path of the machine that built them (the SDK's, the build's) in any file or control field;
# - with the SDK laid out elsewhere, as on the integrator's own machine, a consumer builds from
#   the unpacked packages through the CMake package and through pkg-config, and runs;
# - lintian finds nothing.
# The "SDK" is the stand-in's source built outside the project under the name the device uses.
#
# Usage: device-platform.sh <source dir> <multiarch triplet>
# For a cross build ORVA_IPC_TOOLCHAIN names the toolchain file, ORVA_IPC_CXX the compiler and
# ORVA_IPC_EMULATOR the command that runs its programs; ORVA_IPC_WERROR=ON makes its warnings
# errors (CTest passes the setting of the build it tests).
set -euo pipefail
source_dir=$1
triplet=$2
cxx=${ORVA_IPC_CXX:-c++}
toolchain=${ORVA_IPC_TOOLCHAIN:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

sdk=$scratch/build-machine/sdk
mkdir -p "$sdk/lib" "$sdk/include"
cp "$source_dir/platform/HostCore.h" "$sdk/include/"
"$cxx" -std=c++17 -shared -fPIC -O1 -Wl,-soname,libhostcore.so.0 -o "$sdk/lib/libhostcore.so.0" \
  "$source_dir/platform/HostCore.cpp" -I"$sdk/include"
ln -s libhostcore.so.0 "$sdk/lib/libhostcore.so"

# Debian's flags, which every packaged build has, at -Og: the packages' shape is under test, not
# the code, and this is the quickest build that still fortifies and has symbols to split off.
# The tools are built too: their package must name the platform package.
build=$scratch/build-machine/build
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DORVA_IPC_TESTS=OFF -DORVA_IPC_TOOLS=ON \
  -DORVA_IPC_INSTALL=ON -DORVA_IPC_WERROR="${ORVA_IPC_WERROR:-OFF}" \
  -DORVA_IPC_PLATFORM_LIBRARY="$sdk/lib/libhostcore.so" \
  -DORVA_IPC_PLATFORM_INCLUDE_DIR="$sdk/include" \
  -DORVA_IPC_PLATFORM_PACKAGE="device-platform (>= 2)" > "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" > "$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
packages=$scratch/packages
"$here/make-debs.sh" "$build" "$packages"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for package in liborva-ipc0 orva-ipc-tools orva-ipc-monitor; do
  depends=$(dpkg-deb -f "$packages/${package}"_*.deb Depends)
  [[ "$depends" == *"device-platform (>= 2)"* ]] ||
    fail "$package does not depend on the platform package: $depends"
done
ORVA_IPC_PLATFORM_ROOT=$sdk "$here/check-debs.sh" "$packages" "$triplet" --no-stand-in ||
  fail "the packages' contents"

# What the integrator installs holds no path of this machine: not in a file, not in a control
# field. (The -dbgsym packages name the SDK's header where the objects were compiled, as any
# debug information names its sources.)
mkdir "$scratch/unpacked"
for package in "$packages"/*.deb; do
  dpkg-deb -R "$package" "$scratch/unpacked/$(basename "$package")"
done
if found=$(grep -rlaF "$scratch" "$scratch/unpacked"); then
  fail "the packages hold the build machine's paths: ${found//$scratch/}"
fi

# The integrator's machine: the SDK elsewhere, the build gone.
elsewhere=$scratch/integrator/opt/device-sdk
mkdir -p "$(dirname "$elsewhere")"
mv "$sdk" "$elsewhere"
rm -rf "$build"
ORVA_IPC_PLATFORM_ROOT=$elsewhere "$source_dir/tests/find-package/run.sh" deb "$packages" ||
  fail "a consumer does not build from the packages and the SDK"

lintian --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb || fail "lintian"
[ "$failures" -eq 0 ] && echo "device platform: the packages serve an integrator"
exit $((failures > 0))
