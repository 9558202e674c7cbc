#!/usr/bin/env bash
# The ABI check against a fixture library built in variants, each one kind of change from the
# baseline variant: the check must let a change to a private class through and stop each change
# an application would feel, with the exit status that says which. The baseline is written here,
# as scripts/abi.sh writes the real one. Exits 77 (skipped) without abigail-tools.
# Usage: check-abi-cases.sh <check-abi.sh> <fixture include directory> <suppressions>
#                           <baseline library> <variant>=<library>...
set -euo pipefail
check=$1 include_dir=$2 suppressions=$3 base=$4
shift 4
command -v abidw > /dev/null || { echo "abidw is missing: apt-get install abigail-tools"; exit 77; }
declare -A library
for pair in "$@"; do library[${pair%%=*}]=${pair#*=}; done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

abidw --no-corpus-path --no-comp-dir-path --drop-undefined-syms "$base" | xz > "$scratch/baseline.abi.xz"
abidw --no-show-locs --no-corpus-path --no-comp-dir-path --drop-undefined-syms "$base" |
  xz > "$scratch/no-locations.abi.xz"

# expected exit, variant, baseline, what changed
cases=(
  "0  private    baseline     a private class behind a pointer gained a member"
  "10 added      baseline     a function was added"
  "11 public     baseline     a struct of the public header gained a member"
  "11 removed    baseline     an exported function is gone"
  "12 next-major baseline     the same member, with the SONAME moved"
  "1  public     no-locations the baseline lacks the locations that tell public types apart"
)
failures=0
for row in "${cases[@]}"; do
  read -r expected variant baseline what <<< "$row"
  status=0
  "$check" "${library[$variant]}" "$scratch/$baseline.abi.xz" "$include_dir" "$suppressions" \
    > "$scratch/out" ||
    status=$?
  if [ "$status" -eq "$expected" ]; then
    echo "ok: $what: exit $status"
  else
    echo "FAIL: $what: exit $status, expected $expected"
    sed 's/^/    /' "$scratch/out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
