#!/bin/sh
# The raster tests (bioclim_years()'s, downscale()'s, normals()' and the
# change factors' among them) and the raster help examples against the
# package in $LIB, with the libraries in $EXTRA_LIBS (tools/cran_library.sh
# prints them) ahead of the system's, so that one run sees CRAN's terra and
# future instead of Debian's.
set -eu
LIB=${LIB:-$(pwd)/.lib}
BUILD=${BUILD:-$(pwd)/build}
mkdir -p "$BUILD"
libs="$LIB${EXTRA_LIBS:+:$EXTRA_LIBS}"
R_LIBS="$libs" Rscript -e 'cat("rasters under", paste(sapply(c("terra", "future", "future.apply"),
  function(p) paste(p, format(packageVersion(p)))), collapse = ", "), "\n")'
counts="$BUILD/raster.counts"
rm -f "$counts"
R_LIBS="$libs" OMBRELUX_TEST_FILES="raster.* bioclim-years downscale.* normals model-units" Rscript tools/run_testthat.R "$counts"
[ -f "$counts" ] || echo "0 1 0" > "$counts"
read -r passed failed skipped < "$counts"
R_LIBS="$libs" Rscript -e 'pdf(NULL)
for (topic in c("bioclim_raster", "interp2raster", "interp2pnts_raster", "bioclim_years", "downscale", "normals", "downscale_change")) {
  example(topic, package = "ombrelux", character.only = TRUE, ask = FALSE)
}' > "$BUILD/raster-examples.log" 2>&1 || { cat "$BUILD/raster-examples.log"; failed=$((failed + 1)); }
echo "raster tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
