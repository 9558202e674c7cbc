#!/usr/bin/env bash
# The README's road for a new user's own program, on this build: the library installed under a
# prefix of its own, its manual pages found by man, examples/my-app built against it with CMake
# (the program and its tests with the kit), the program built once more with pkg-config and the
# run path, then the tests run and both programs run against the installed simulator.
# Usage: run.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/orva

cmake --install "$build" --prefix "$prefix" > /dev/null
cmake -S "$source/examples/my-app" -B "$scratch/build-my-app" -DCMAKE_PREFIX_PATH="$prefix" \
  > /dev/null
cmake --build "$scratch/build-my-app" > /dev/null
(cd "$scratch/build-my-app" && ctest --output-on-failure)

# man finds the installed pages once the prefix's bin is on PATH, as the README says.
page=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w orva-ipc)
[ "$page" = "$prefix/share/man/man1/orva-ipc.1.gz" ] ||
  { echo "man -w orva-ipc gives '$page', not the installed page"; exit 1; }

libdir=$prefix/lib/$(gcc -print-multiarch)
# shellcheck disable=SC2046
c++ -std=c++17 "$source/examples/my-app/main.cpp" -o "$scratch/my-app" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orva-ipc) -Wl,-rpath,"$libdir"

for program in "$scratch/build-my-app/my-app" "$scratch/my-app"; do
  output=$(env -u LD_LIBRARY_PATH "$source/examples/run-with-simulator.sh" \
             "$prefix/bin/orva-ipc-sim" "$program")
  echo "$output"
  grep -q "^Hostname was orva-device, is now orva-device-2$" <<< "$output" ||
    { echo "$program did not do its work"; exit 1; }
done
