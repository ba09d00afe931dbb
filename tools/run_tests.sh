#!/bin/sh
# Runs the testthat suite against $LIB and the native tests from $BUILD, then
# prints one closing line: "N passed, M failed" (", K skipped" when any).
set -u
counts_r="$BUILD/testthat.counts"
# The cluster tests write there why they skipped.
cluster_skipped="$BUILD/cluster.skipped"
rm -f "$counts_r" "$cluster_skipped"
OMBRELUX_CLUSTER_SKIPPED="$cluster_skipped" R_LIBS="$LIB${R_LIBS:+:$R_LIBS}" \
  Rscript tools/run_testthat.R "$counts_r"
[ -f "$counts_r" ] || echo "0 1 0" > "$counts_r"
read -r r_pass r_fail r_skip < "$counts_r"

# Brief: only failed tests are listed, each with what it expected.
native_log="$BUILD/native.log"
"$BUILD/native/ombrelux_native_tests" --gtest_brief=1 > "$native_log" 2>&1
native_status=$?
n_pass=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$native_log")
n_fail=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$native_log")
n_skip=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$native_log")
n_pass=${n_pass:-0}; n_fail=${n_fail:-0}; n_skip=${n_skip:-0}
if [ "$native_status" -ne 0 ] && [ "$n_fail" -eq 0 ]; then n_fail=1; fi
if [ "$native_status" -ne 0 ] || [ "$n_fail" -gt 0 ] || [ "$n_skip" -gt 0 ]; then
  grep -v '^Running main() from' "$native_log"
fi

passed=$((r_pass + n_pass)); failed=$((r_fail + n_fail)); skipped=$((r_skip + n_skip))
echo "testthat: $r_pass passed, $r_fail failed, $r_skip skipped; native: $n_pass passed, $n_fail failed, $n_skip skipped"
if [ -s "$cluster_skipped" ]; then
  echo "cluster tests skipped: $(cat "$cluster_skipped")"
fi
if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
