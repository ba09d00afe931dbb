#!/bin/sh
# Builds the libFuzzer target on the kernels with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for a bounded time:
#   sh tools/fuzz.sh [seconds]      fuzz (default 60 s), corpus kept in $BUILD/fuzz
#   sh tools/fuzz.sh crash-file...  replay inputs once (OMBRELUX_FUZZ_DUMP=1 prints them)
# Exits non-zero on a crash, a sanitizer report or a failed check.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=${BUILD:-$root/build}/fuzz
CXX=${FUZZ_CXX:-clang++-14}
src=$root/src

kernels=$(sh "$root/tools/kernel_sources.sh" "$src/Makevars")
sources=
for source in $kernels; do
  sources="$sources $src/$source"
done

mkdir -p "$work/corpus"
# shellcheck disable=SC2086
"$CXX" -std=c++17 -O2 -g -Wall -Wextra -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src" $sources "$root/tests/fuzz/fuzz_kernels.cpp" -o "$work/fuzz_kernels"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
case ${1:-60} in
  *[!0-9]*)
    for input in "$@"; do
      [ -f "$input" ] || { echo "fuzz: no input file $input" >&2; exit 1; }
    done
    exec "$work/fuzz_kernels" "$@" ;;
esac
# libFuzzer reports every new input; the log keeps them, and the terminal
# gets the final figures, or the whole report when something was found.
log="$work/fuzz.log"
set +e
"$work/fuzz_kernels" -max_total_time="${1:-60}" -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" > "$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log"
  echo "fuzz: failed with status $status; full log in $log" >&2
  exit "$status"
fi
grep -E '^(Done|stat::)' "$log"
