#!/bin/sh
# The cluster tests against the package in $LIB, on the Slurm cluster that
# SLURM_CONF names (tools/local_slurm.sh start prints it). Here a skipped
# test is a failure: this run exists to run them.
set -eu
LIB=${LIB:-$(pwd)/.lib}
BUILD=${BUILD:-$(pwd)/build}
mkdir -p "$BUILD"
counts="$BUILD/cluster.counts"
rm -f "$counts"
R_LIBS="$LIB${R_LIBS:+:$R_LIBS}" OMBRELUX_TEST_FILES="cluster" Rscript tools/run_testthat.R "$counts"
[ -f "$counts" ] || echo "0 1 0" > "$counts"
read -r passed failed skipped < "$counts"
echo "cluster tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "$skipped" -eq 0 ]
