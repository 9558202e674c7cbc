#!/usr/bin/env bash
# Builds and runs a consumer against the library as an application's build would find it: once
# through the CMake package, once through pkg-config.
#
# Usage: run.sh install|deb <build dir>
#   install  cmake --install into a scratch prefix
#   deb      the build's Debian packages (cpack), unpacked with dpkg -x into a scratch root
# For a cross build ORVA_IPC_TOOLCHAIN names the toolchain file, ORVA_IPC_CXX the compiler and
# ORVA_IPC_EMULATOR the command that runs the target's programs.
set -euo pipefail
mode=$1
build_dir=$2
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
toolchain=${ORVA_IPC_TOOLCHAIN:-}
cxx=${ORVA_IPC_CXX:-c++}
read -r -a emulator <<< "${ORVA_IPC_EMULATOR:-}"

case "$mode" in
  install)
    cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
    prefix=$scratch/prefix
    ;;
  deb)
    cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch/packages" > "$scratch/cpack.log" ||
      { cat "$scratch/cpack.log"; exit 1; }
    for package in "$scratch/packages"/*.deb; do
      echo "$(basename "$package"): Depends: $(dpkg-deb -f "$package" Depends)"
      dpkg -x "$package" "$scratch/root"
    done
    # The runtime package carries the library's dependencies, read off the ELF file.
    runtime=("$scratch/packages"/liborva-ipc[0-9]*.deb)
    if [ -e "${runtime[0]}" ]; then
      depends=$(dpkg-deb -f "${runtime[0]}" Depends)
      for needed in libc6 libstdc++6 libfmt; do
        [[ "$depends" == *"$needed"* ]] || { echo "runtime package lacks $needed"; exit 1; }
      done
    fi
    prefix=$scratch/root/usr
    ;;
  *)
    echo "usage: $0 install|deb <build dir>" >&2
    exit 2
    ;;
esac
libdir=$(find "$prefix" -name 'liborva-ipc.*' -printf '%h\n' | head -n 1)

# The consumer sets no language level: the exported target brings C++17. clang, where present,
# defaults to an older level than g++, so it shows when the target does not.
compilers=("$cxx")
[ -z "$toolchain" ] && command -v clang++ > /dev/null && compilers+=(clang++)
for compiler in "${compilers[@]}"; do
  build=$scratch/cmake-$(basename "$compiler")
  cmake -S "$source_dir" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_CXX_COMPILER="$compiler" > /dev/null
  cmake --build "$build" > /dev/null
  "${emulator[@]}" "$build/consumer"
  if [ -e "$prefix/include/orva-ipc/testing/Simulator.h" ]; then
    "${emulator[@]}" "$build/kit-consumer"
  fi
done

# An application that calls no platform function links only what it uses (--as-needed): the
# library must find the platform library beside it by itself, through its RUNPATH.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
static=""
[ -e "$libdir/liborva-ipc.so" ] || static="--static"
# shellcheck disable=SC2046,SC2086
"$cxx" "$source_dir/main.cpp" -o "$scratch/pkg-consumer" -Wl,--as-needed -Wl,-rpath,"$libdir" \
  $(pkg-config $static --cflags --libs orva-ipc)
"${emulator[@]}" "$scratch/pkg-consumer"
