#!/usr/bin/env bash
# Builds the packages a second time, from a copy of the tree at another path, in a build
# directory of another name, under umask 077 and another time zone, and compares them byte for
# byte with those of the first build: two clean builds of one commit give the same packages
# wherever and however they are built. Only what is packaged is built the second time (no tests).
# On a difference it names the files that differ inside the packages.
#
# Usage: scripts/reproducible.sh [preset [packages dir]]   (default: device build-device/packages,
#                                                           which scripts/device.sh leaves)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-device}
first=$(realpath "${2:-build-device/packages}")
scratch=$(mktemp -d /tmp/orva-ipc-again.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The tracked files as they are now, and the date of the first build: the one its packages were
# made with (the last commit's when it was configured), else the last commit's.
copy=$scratch/elsewhere/orva-ipc
mkdir -p "$copy"
git ls-files -z | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$copy"
epoch=$(sed -n 's/^set(CPACK_ORVA_IPC_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' \
          "$(dirname "$first")/CPackConfig.cmake" 2> /dev/null || true)
export SOURCE_DATE_EPOCH=${epoch:-${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}}
build=$copy/another-name
(
  # A hardened runner's umask, and a time zone far from UTC (+14 hours).
  umask 077
  export TZ=Pacific/Kiritimati
  cd "$copy"
  cmake --preset "$preset" -B "$build" -DORVA_IPC_TESTS=OFF > "$scratch/configure.log" &&
    cmake --build "$build" -j "$(nproc)" > "$scratch/build.log" &&
    tests/packaging/make-debs.sh "$build" "$scratch/packages" > /dev/null
) || { tail -n 50 "$scratch/configure.log" "$scratch/build.log" "$scratch/packages.log"; exit 1; }

status=0
names() { (cd "$1" && ls -- *.deb *.ddeb); }
if ! diff <(names "$first") <(names "$scratch/packages"); then
  echo "FAIL: the two builds make different sets of packages"
  status=1
fi
for package in $(names "$first"); do
  again=$scratch/packages/$package
  [ -e "$again" ] || continue
  if cmp -s "$first/$package" "$again"; then
    continue
  fi
  status=1
  echo "FAIL: $package differs between the builds"
  for side in first again; do
    mkdir -p "$scratch/$side/$package"
    dpkg-deb -R "$([ $side = first ] && echo "$first/$package" || echo "$again")" \
      "$scratch/$side/$package"
  done
  diff -rq --no-dereference "$scratch/first/$package" "$scratch/again/$package" || true
  # The same files can still differ in their dates, owners or order in the archive.
  diff <(dpkg-deb -c "$first/$package") <(dpkg-deb -c "$again") | head -n 20 || true
done
[ "$status" -eq 0 ] &&
  echo "reproducible: $(names "$first" | wc -l) packages byte for byte the same from $copy"
exit "$status"
