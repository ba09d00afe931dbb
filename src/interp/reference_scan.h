// The plain cell-by-cell scans: every cell tests every target, and the last
// cell in cell order that holds a target writes its value. They serve any
// axes, and are what the faster drivers must reproduce bit for bit.
#ifndef OMBRELUX_INTERP_REFERENCE_SCAN_H
#define OMBRELUX_INTERP_REFERENCE_SCAN_H

#include "neighbourhood.h"

void interpolate_to_grid_reference(const Grid& g, const double* newx, int mx,
                                   const double* newy, int my, int method,
                                   double* out) noexcept;

void interpolate_to_points_reference(const Grid& g, const double* px,
                                     const double* py, int n, int method,
                                     double* out) noexcept;

#endif
