#!/usr/bin/env bash
# Runs two copies of the whole test suite at the same time on this machine, each in a clone and a
# build of its own, as two jobs of a shared CI runner or two developers' clones do; neither is put
# in a network namespace (the tests that enter one of their own still do). Both must pass: a test
# that binds a fixed address or port, or writes a fixed path outside its build, fails one of them.
# Usage: scripts/two-suites.sh [WORK_DIR]
#   WORK_DIR       where the clones live (default: a temporary directory, removed after); given,
#                  it keeps them, and a later run updates and rebuilds them instead of starting over
#   TWO_SUITES_JOBS  CTest jobs of each suite (default: the number of cores)
#   TWO_SUITES_BUILD_JOBS  build jobs (default: the number of cores); the clones build one by one
# What runs is the committed HEAD of this repository, not the work tree's changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
commit=$(git rev-parse HEAD)
jobs=${TWO_SUITES_JOBS:-$(nproc)}
build_jobs=${TWO_SUITES_BUILD_JOBS:-$(nproc)}

if [ -n "${1:-}" ]; then
  mkdir -p "$1"
  work=$(realpath "$1")
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

scripts/install-deps.sh

for copy in one two; do
  clone=$work/$copy
  if [ -d "$clone/.git" ]; then
    git -C "$clone" fetch --quiet "$root" "$commit"
  else
    git clone --quiet --no-checkout "$root" "$clone"
  fi
  git -C "$clone" checkout --quiet --force --detach "$commit"
  echo "two-suites: building $clone at $(git -C "$clone" log --oneline -1)"
  (cd "$clone" && cmake --preset default > "$work/$copy.configure.log" &&
     cmake --build --preset default -j "$build_jobs" > "$work/$copy.build.log") || {
    tail -n 30 "$work/$copy.configure.log" "$work/$copy.build.log" >&2
    echo "two-suites: $copy did not build" >&2
    exit 1
  }
done

# Both at once, each bounded by its tests' own time-outs.
started=$SECONDS
pids=()
for copy in one two; do
  (cd "$work/$copy" && ctest --preset default -j "$jobs" --output-on-failure) \
    > "$work/$copy.ctest.log" 2>&1 &
  pids+=($!)
done
status=0
for index in 0 1; do
  copy=$([ "$index" -eq 0 ] && echo one || echo two)
  if wait "${pids[$index]}"; then
    echo "two-suites: $copy passed: $(grep -E 'tests passed' "$work/$copy.ctest.log")"
  else
    status=1
    echo "two-suites: $copy failed:" >&2
    sed -n '/tests passed/,$p' "$work/$copy.ctest.log" >&2
    echo "two-suites: its whole output: $work/$copy.ctest.log" >&2
  fi
done
echo "two-suites: both suites ran in $((SECONDS - started)) s"
if [ "$status" -ne 0 ] && [ -z "${1:-}" ]; then
  # The logs would go with the temporary directory; keep them beside it.
  kept=$(mktemp -d)
  cp "$work"/*.log "$kept"/
  echo "two-suites: logs kept in $kept" >&2
fi
exit "$status"
