#!/usr/bin/env bash
# Compares the public ABI of the built library with the baseline kept in the tree (abidw's record
# of the exported functions and variables with their types and where each type is defined,
# compressed), as far as an application can reach it, change by change:
# - no change: passes (exit 0);
# - only functions or variables added: compatible, but fails (exit 10) until the baseline is
#   updated in the same commit, so that the next change is judged against it;
# - a function or variable gone or changed, or a type of the public headers changed (size,
#   layout, virtual functions): incompatible, applications built against the baseline would
#   break; fails (exit 11) unless the SONAME moved, which then asks for a new baseline (exit 12).
# scripts/abi.sh update writes a new baseline, and refuses an incompatible one under the same
# SONAME.
#
# Only the types defined in the public headers count (abidiff --headers-dir, which matches a
# type's defining file by its name): the classes of the sources, which applications reach only
# behind a pointer (IpcClient::Impl, AsyncRequest::Call and all they hold), are the library's to
# change, and so are the platform's types, whose layout the platform keeps. No list of private
# names to keep up: a new class of the sources is left aside as it is written. The suppressions
# (abi/abidiff.suppr) leave aside by name what the headers cannot: the standard library's, Boost's
# and fmt's types. The report shows leaf changes only: each changed type once, where it changed,
# not every function that reaches it.
#
# Usage: check-abi.sh <library> <baseline.abi.xz> <public include directory> <suppressions>
set -euo pipefail
library=$1 baseline=$2 include_dir=$3 suppressions=$4
command -v abidiff > /dev/null || { echo "abidiff is missing: apt-get install abigail-tools"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
xz -dc "$baseline" > "$scratch/baseline.abi"

# A type without a recorded location counts as private to abidiff, so a baseline written without
# locations, or one that names none of the public headers, would let every change through.
find "$include_dir" -type f -name '*.h' -printf '%f\n' | sort -u > "$scratch/headers"
sed -n "s|.*filepath='\([^']*\)'.*|\1|p" "$scratch/baseline.abi" | sed 's|.*/||' | sort -u |
  comm -12 - "$scratch/headers" > "$scratch/recorded-headers"
if [ ! -s "$scratch/recorded-headers" ]; then
  echo "FAIL: $(basename "$baseline") records no type of the headers in $include_dir: renew it" \
       "with its source locations (scripts/abi.sh update)"
  exit 1
fi

soname_of_baseline=$(sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$scratch/baseline.abi")
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
status=0
abidiff --leaf-changes-only --no-show-locs --no-default-suppression --suppressions "$suppressions" \
  --headers-dir1 "$include_dir" --headers-dir2 "$include_dir" \
  "$scratch/baseline.abi" "$library" > "$scratch/report" || status=$?
if [ "$status" -eq 0 ]; then
  echo "ABI of $soname as in $(basename "$baseline")"
  exit 0
fi
cat "$scratch/report"
if (( status & 3 )); then
  echo "FAIL: abidiff could not compare (status $status)"
  exit 1
fi
if [ "$soname" != "$soname_of_baseline" ]; then
  echo "FAIL: the SONAME moved from $soname_of_baseline to $soname: renew the baseline in the" \
       "same commit (scripts/abi.sh update)"
  exit 12
fi
# "Removed/Changed/Added functions summary: 0 Removed, 1 Changed, 2 Added functions", the same
# for variables, and "Changed leaf types summary: N ...".
summary() { sed -n "s/^$1 summary: \([0-9]*\).*/\1/p" "$scratch/report"; }
counts() { sed -n "s|^Removed/Changed/Added $1 summary: \([0-9]*\) Removed, \([0-9]*\) Changed.*|\1 \2|p" "$scratch/report"; }
read -r removed_functions changed_functions <<< "$(counts functions)"
read -r removed_variables changed_variables <<< "$(counts variables)"
changed_types=$(summary "Changed leaf types")
if (( ${changed_types:-0} + ${removed_functions:-0} + ${changed_functions:-0} +
      ${removed_variables:-0} + ${changed_variables:-0} > 0 )) || (( status & 8 )); then
  echo "FAIL: an incompatible change to the ABI of $soname: applications built against it would" \
       "break on an update. Undo it, or move the SONAME (the project's major version)."
  exit 11
fi
echo "FAIL: a compatible addition to the ABI of $soname: update the baseline in the same commit" \
     "(scripts/abi.sh update)"
exit 10
