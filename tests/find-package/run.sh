#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a consumer against it:
# once through the CMake package, once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
libdir=$(find "$scratch/prefix" -name 'liborva-ipc*' -printf '%h\n' | head -n 1)

cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" > /dev/null
cmake --build "$scratch/cmake" > /dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/cmake/consumer"
if [ -e "$scratch/prefix/include/orva-ipc/testing/Simulator.h" ]; then
  LD_LIBRARY_PATH="$libdir" "$scratch/cmake/kit-consumer"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
static=""
[ -e "$libdir/liborva-ipc.so" ] || static="--static"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 "$source_dir/main.cpp" -o "$scratch/pkg-consumer" \
  $(pkg-config $static --cflags --libs orva-ipc)
LD_LIBRARY_PATH="$libdir" "$scratch/pkg-consumer"
