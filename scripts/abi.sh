#!/usr/bin/env bash
# The ABI records of the device's library, kept in abi/ and renewed together:
#   abi/liborva-ipc.<arch>.abi.xz      the baseline (abidw) that each build is compared with
#                                      (tests/abi/check-abi.sh, in the build's package tests)
#   abi/<package>.symbols.<arch>       the symbols template: the version that brought each
#                                      exported symbol, for the package's symbols file
# What may change in a minor version, and what moves the SONAME: docs/DEVICE.md.
#
# Usage: scripts/abi.sh check|update [build dir]    (default: build-device/, the device preset's)
#   check   compares the build's library with the baseline
#   update  writes both records from the build's library; refuses a baseline that is
#           incompatible with the one before under the same SONAME. A symbol new to the template
#           takes a version that no earlier build had: the project's version when it is already
#           later than every version in the template, else the next minor version, to which the
#           project's version must then move (the packaging refuses a symbol later than the
#           build: an application that uses it would accept the earlier builds, which lack it).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
build=${2:-build-device}
[[ "$mode" == check || "$mode" == update ]] || { echo "usage: $0 check|update [build dir]" >&2; exit 2; }
scripts/install-deps.sh abigail-tools

config() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
arch=$(config CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
version=$(config CPACK_PACKAGE_VERSION)
package=$(config CPACK_DEBIAN_RUNTIME_PACKAGE_NAME)
# With link-time optimisation, its link without it (CMakeLists.txt, orva-ipc-abi, says why).
library=$(find "$build/abi" "$build" -maxdepth 1 -name 'liborva-ipc.so.*.*' -type f 2> /dev/null |
            head -n 1)
[ -n "$library" ] || { echo "no shared library in $build: build it first" >&2; exit 1; }
baseline=abi/liborva-ipc.$arch.abi.xz
template=abi/$package.symbols.$arch

suppressions=abi/abidiff.suppr
if [ "$mode" = check ]; then
  exec tests/abi/check-abi.sh "$library" "$baseline" include "$suppressions"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -e "$baseline" ]; then
  status=0
  tests/abi/check-abi.sh "$library" "$baseline" include "$suppressions" > "$scratch/report" || status=$?
  case "$status" in
    0) ;;
    10 | 12) grep -v "^FAIL" "$scratch/report" ;;
    11) cat "$scratch/report"
        echo "refused: an incompatible change under the same SONAME" >&2
        exit 1 ;;
    *) cat "$scratch/report"; exit 1 ;;
  esac
fi
# The source locations stay: the check tells the public headers' types from the others by them.
abidw --no-corpus-path --no-comp-dir-path --drop-undefined-syms "$library" | xz -9 > "$baseline"
echo "wrote $baseline"

# New symbols take the version after every one the template has; those it has keep theirs.
mkdir -p "$scratch/package/DEBIAN"
template_option=()
new_version=$version
if [ -e "$template" ]; then
  template_option=("-I$template")
  newest=$(awk '/^ / { print $2 }' "$template" | sort -V | tail -n 1)
  if [ -n "$newest" ] && ! dpkg --compare-versions "$version" gt "$newest"; then
    IFS=. read -r major minor _ <<< "$newest"
    new_version=$major.$((minor + 1)).0
  fi
fi
dpkg-gensymbols -q -a"$arch" -p"$package" -v"$new_version" -P"$scratch/package" -e"$library" -c0 \
  "${template_option[@]}" -O"$scratch/symbols"
if ! grep -q '^\* Build-Depends-Package:' "$scratch/symbols"; then
  sed -i "1a * Build-Depends-Package: $(config CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME)" "$scratch/symbols"
fi
cp "$scratch/symbols" "$template"
echo "wrote $template"
if grep -q " $new_version\$" "$template" && [ "$new_version" != "$version" ]; then
  echo "new symbols take $new_version: raise project(VERSION) in CMakeLists.txt from $version to" \
    "$new_version in the same commit, or the packaging refuses them" >&2
fi
