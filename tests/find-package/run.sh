#!/usr/bin/env bash
# Builds and runs a consumer against the library as an application's build would find it: once
# through the CMake package, once through pkg-config.
#
# Usage: run.sh install <build dir> | deb <packages dir>
#   install  cmake --install into a scratch prefix, whose installed tools must run from there
#   deb      the build's Debian packages (cpack), unpacked with dpkg -x into a scratch root
# For a cross build ORVA_IPC_TOOLCHAIN names the toolchain file, ORVA_IPC_CXX the compiler and
# ORVA_IPC_EMULATOR the command that runs the target's programs. ORVA_IPC_PLATFORM_ROOT names the
# platform SDK (include/, lib/) of packages built against a platform library other than the
# stand-in: the consumer's build is pointed at it as an integrator's would be.
set -euo pipefail
mode=$1
build_dir=$2
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
toolchain=${ORVA_IPC_TOOLCHAIN:-}
cxx=${ORVA_IPC_CXX:-c++}
read -r -a emulator <<< "${ORVA_IPC_EMULATOR:-}"
platform_root=${ORVA_IPC_PLATFORM_ROOT:-}

case "$mode" in
  install)
    cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
    prefix=$scratch/prefix
    # No standard path: the tools find the library through their own RUNPATH.
    for tool in "$prefix"/bin/*; do
      env -u LD_LIBRARY_PATH "${emulator[@]}" "$tool" --help > /dev/null ||
        { echo "$tool does not run from $prefix"; exit 1; }
      echo "$(basename "$tool") runs from $prefix"
    done
    ;;
  deb)
    for package in "$build_dir"/*.deb; do
      dpkg -x "$package" "$scratch/root"
    done
    # The runtime package carries the library's dependencies, read off the ELF file.
    runtime=("$build_dir"/liborva-ipc[0-9]*.deb)
    if [ -e "${runtime[0]}" ]; then
      depends=$(dpkg-deb -f "${runtime[0]}" Depends)
      for needed in libc6 libstdc++6 libfmt; do
        [[ "$depends" == *"$needed"* ]] || { echo "runtime package lacks $needed"; exit 1; }
      done
    fi
    prefix=$scratch/root/usr
    # Packaged files carry no RUNPATH: under /usr the loader finds the libraries by itself.
    export LD_LIBRARY_PATH=$(find "$prefix" -name 'liborva-ipc.*' -printf '%h\n' | head -n 1)
    ;;
  *)
    echo "usage: $0 install <build dir> | deb <packages dir>" >&2
    exit 2
    ;;
esac
libdir=$(find "$prefix" -name 'liborva-ipc.*' -printf '%h\n' | head -n 1)
platform_flags=()
if [ -n "$platform_root" ]; then
  platform_flags=("-I$platform_root/include" "-L$platform_root/lib")
  export LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$platform_root/lib
fi

# The consumer sets no language level: the exported target brings C++17. clang, where present,
# defaults to an older level than g++, so it shows when the target does not.
compilers=("$cxx")
[ -z "$toolchain" ] && command -v clang++ > /dev/null && compilers+=(clang++)
for compiler in "${compilers[@]}"; do
  build=$scratch/cmake-$(basename "$compiler")
  cmake -S "$source_dir" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_CXX_COMPILER="$compiler" \
    ${platform_root:+-DORVA_IPC_PLATFORM_ROOT="$platform_root"} > /dev/null
  cmake --build "$build" > /dev/null
  "${emulator[@]}" "$build/consumer"
  if [ -e "$prefix/include/orva-ipc/testing/Simulator.h" ]; then
    "${emulator[@]}" "$build/kit-consumer"
  fi
done

# An application that calls no platform function links only what it uses (--as-needed): the
# library must find the platform library by itself, through its RUNPATH when installed under a
# prefix of its own, through the loader's path when installed from the packages.
# A cross build asks the target's pkg-config, which searches only the target's multiarch
# directory beside the one given.
pkg_config=pkg-config
[ -n "$toolchain" ] && pkg_config="$(basename "$libdir")-pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
static=""
[ -e "$libdir/liborva-ipc.so" ] || static="--static"
# shellcheck disable=SC2046,SC2086
"$cxx" "$source_dir/main.cpp" -o "$scratch/pkg-consumer" -Wl,--as-needed -Wl,-rpath,"$libdir" \
  "${platform_flags[@]}" $("$pkg_config" $static --cflags --libs orva-ipc)
"${emulator[@]}" "$scratch/pkg-consumer"
# The test kit through its own pkg-config file, which brings GoogleMock.
if [ -e "$libdir/pkgconfig/orva-ipc-testing.pc" ]; then
  # shellcheck disable=SC2046,SC2086
  "$cxx" "$source_dir/kit.cpp" -o "$scratch/pkg-kit-consumer" -Wl,-rpath,"$libdir" "${platform_flags[@]}" \
    $("$pkg_config" $static --cflags --libs orva-ipc-testing)
  "${emulator[@]}" "$scratch/pkg-kit-consumer"
fi
