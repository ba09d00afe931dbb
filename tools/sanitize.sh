#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer,
# installs it into its own library and runs the testthat suite in an R with
# the sanitizer runtimes preloaded. Fails on any failed test and on any
# sanitizer report, from R itself or from a future worker.
# Run from the source tree with TARBALL naming the built package. BUILD
# (default ./build) holds the work folder $BUILD/sanitize; LIB (default
# $BUILD/sanitize/lib) gets the sanitized build, so it must not be the
# library of the normal build.
set -u
BUILD=${BUILD:-$PWD/build}
work="$BUILD/sanitize"
LIB=${LIB:-$work/lib}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
log="$work/testthat.log"
reports="$work/reports"
counts="$work/testthat.counts"
# gcc leaves float-cast-overflow out of "undefined"; coordinates become cell
# indices, so it is asked for by name.
sanitizers=address,undefined,float-cast-overflow
flags="-fsanitize=$sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"

[ -f "${TARBALL:-}" ] || { echo "sanitize: set TARBALL to the built package" >&2; exit 1; }
rm -rf "$reports"
mkdir -p "$reports" "$LIB"
rm -f "$counts" "$log"

# R links C++17 packages with $(CXX17) $(CXX17STD) -shared ... $(LDFLAGS).
printf 'CXX17FLAGS = %s\nCXXFLAGS = %s\nLDFLAGS = -fsanitize=%s\n' \
  "$flags" "$flags" "$sanitizers" > "$work/Makevars"

# The test load would run without the preloaded runtime, which ASan refuses;
# the suite loads the package instead.
R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-test-load \
  --no-multiarch -l "$LIB" "$TARBALL" > "$work/install.log" 2>&1 || {
  cat "$work/install.log"; exit 1; }

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for so in "$asan" "$ubsan"; do
  [ -f "$so" ] || { echo "sanitize: $so not found" >&2; exit 1; }
done

# Every R started from here (future workers, the fuzz test's child) inherits
# the preload. ASan writes a file per process that reports, which survives a
# child whose stderr goes elsewhere; UBSan ignores log_path when loaded next
# to ASan and reports on stderr, which future workers share with this run
# (the fuzz child's report fails the fuzz test instead).
# R is not leak-clean, so leaks are not checked.
status_file="$work/status"
{
  LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  R_LIBS="$LIB${R_LIBS:+:$R_LIBS}" "$RSCRIPT" tools/run_testthat.R "$counts" 2>&1
  echo $? > "$status_file"
} | tee "$log"
r_status=$(cat "$status_file")

for report in "$reports"/*; do
  [ -f "$report" ] || continue
  echo "== sanitizer report $report"
  cat "$report"
done | tee -a "$log"

[ -f "$counts" ] || echo "0 1 0" > "$counts"
read -r r_pass r_fail r_skip < "$counts"
found=$(grep -c -e "ERROR: AddressSanitizer" -e "runtime error:" "$log")

echo "sanitized testthat: $r_pass passed, $r_fail failed, $r_skip skipped; R exit status $r_status; $found sanitizer reports"
[ "$r_status" -eq 0 ] && [ "$r_fail" -eq 0 ] && [ "$found" -eq 0 ]
