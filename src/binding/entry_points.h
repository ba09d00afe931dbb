// The eleven routines R calls by name through .Call; nothing else is visible.
#ifndef OMBRELUX_ENTRY_POINTS_H
#define OMBRELUX_ENTRY_POINTS_H

#define R_NO_REMAP
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" {

attribute_visible SEXP rowMin(SEXP x);
attribute_visible SEXP rowMax(SEXP x);
attribute_visible SEXP rowSum(SEXP x);
attribute_visible SEXP rowMean(SEXP x);
// The second argument of rowSD and rowCov comes from the caller and must hold at least one value
// per row of x.
attribute_visible SEXP rowSD(SEXP x, SEXP means);
attribute_visible SEXP rowCov(SEXP x, SEXP totals);

attribute_visible SEXP createTmean(SEXP tmax, SEXP tmin);
attribute_visible SEXP createBio02(SEXP tmax, SEXP tmin);
attribute_visible SEXP createWWCD(SEXP tmean, SEXP prec);

// newx and newy span a grid: 3 and 4 coordinates give 12 results.
attribute_visible SEXP interp2grid(SEXP values, SEXP x, SEXP y, SEXP newx,
                                   SEXP newy, SEXP method);
// px and py are read in pairs, so 3 points need 3 of each.
attribute_visible SEXP interp2pnts(SEXP values, SEXP x, SEXP y, SEXP px,
                                   SEXP py, SEXP method);
}

#endif
