// Interpolation of a grid at a list of scattered points.
#ifndef OMBRELUX_INTERP_TO_POINTS_H
#define OMBRELUX_INTERP_TO_POINTS_H

#include "neighbourhood.h"

// Writes out[k] for each point (px[k], py[k]) that lies in a cell, with the
// value of the last cell (in cell order) holding it, whatever the order of
// the list; other entries are left as they are. Codes other than 1, 2, 3
// write nothing. Bit-identical to the reference scan.
void interpolate_to_points(const Grid& g, const double* px, const double* py,
                           int n, int method, double* out) noexcept;

#endif
