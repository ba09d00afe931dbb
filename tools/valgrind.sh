#!/bin/sh
# Runs the testthat files that call the native routines on in-memory data in
# an R under valgrind's memcheck. Fails on any failed test and on any error
# valgrind reports (R itself reports none, so no suppressions are needed).
# Run from the source tree. LIB names the library holding the installed
# package; reports go to $BUILD/valgrind (BUILD defaults to ./build).
set -u
BUILD=${BUILD:-$PWD/build}
work="$BUILD/valgrind"
R=${R:-R}
# Raster tests start future workers and the fuzz test a child R: neither
# would be traced, and the sanitizer run covers them.
files=${OMBRELUX_TEST_FILES:-"stats climate frames interp bioclim library"}
log="$work/testthat.log"
counts="$work/testthat.counts"

rm -rf "$work/reports"
mkdir -p "$work/reports"
rm -f "$counts" "$log"

[ -n "${LIB:-}" ] || { echo "valgrind: set LIB to the library holding ombrelux" >&2; exit 1; }

# The test of a hundred thousand identical calls skips itself under
# OMBRELUX_VALGRIND.
OMBRELUX_VALGRIND=1 OMBRELUX_TEST_FILES="$files" R_LIBS="$LIB${R_LIBS:+:$R_LIBS}" "$R" \
  -d "valgrind --error-exitcode=99 --track-origins=no --leak-check=no --num-callers=30 --child-silent-after-fork=yes --log-file=$work/reports/memcheck.%p" \
  --vanilla --no-echo -f tools/run_testthat.R --args "$counts" > "$log" 2>&1
r_status=$?
cat "$log"

found=0
for report in "$work"/reports/memcheck.*; do
  [ -f "$report" ] || continue
  if grep -q -E "ERROR SUMMARY: [1-9]|Invalid (read|write|free)|uninitialised|Conditional jump|Mismatched free|overlap" "$report"; then
    found=$((found + 1))
    echo "== valgrind report $report"
    cat "$report"
  fi
done
[ -f "$counts" ] || echo "0 1 0" > "$counts"
read -r r_pass r_fail r_skip < "$counts"
echo "valgrind testthat ($files): $r_pass passed, $r_fail failed, $r_skip skipped; R exit status $r_status; $found processes with valgrind errors"
[ "$r_status" -eq 0 ] && [ "$r_fail" -eq 0 ] && [ "$found" -eq 0 ]
