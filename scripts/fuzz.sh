#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a bounded time on a
# scratch copy of its seed corpus, so that the committed corpus never grows. Any finding (crash,
# broken property, sanitizer report, leak, time-out, memory limit) fails the run; its input is kept
# in build-fuzz/fuzz-run/<target>/ and printed with the command that replays it.
#
# ORVA_IPC_FUZZ_SECONDS: seconds per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang alone lacks the fuzzer and sanitizer runtimes on Debian 12 (libclang-rt-14-dev is only
# recommended); llvm-14 brings the symbolizer that turns a finding's stack into file and line.
scripts/install-deps.sh clang libclang-rt-14-dev llvm-14

seconds="${ORVA_IPC_FUZZ_SECONDS:-60}"
targets=(fuzz_event_parser fuzz_reply_reader fuzz_dispatch)
build=build-fuzz

cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

passed=0
failed=0
for target in "${targets[@]}"; do
  work="$build/fuzz-run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cp "fuzz/corpus/$target"/* "$work/corpus/"

  echo "=== $target: ${seconds} s ==="
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" \
    >"$work/log" 2>&1 || status=$?
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/log" || true

  # libFuzzer exits non-zero for every kind of finding; a left-over input is checked as well, so
  # that nothing it saved can pass unnoticed.
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
    failed=$((failed + 1))
    echo "FINDING in $target (exit $status); last lines of $work/log:"
    tail -n 60 "$work/log"
    for input in "$work/findings"/*; do
      [ -e "$input" ] || continue
      echo "input: $input ($(wc -c <"$input") bytes); replay: $build/fuzz/$target $input"
      od -c "$input" | head -n 20
    done
  else
    passed=$((passed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
