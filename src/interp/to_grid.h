// Interpolation of a grid onto the nodes of a rectilinear target grid.
#ifndef OMBRELUX_INTERP_TO_GRID_H
#define OMBRELUX_INTERP_TO_GRID_H

#include "neighbourhood.h"

// Writes out[k + l * my] for each target node (newx[l], newy[k]) that lies
// in a cell, with the value of the last cell (in cell order) holding it;
// other entries are left as they are. Codes other than 1, 2, 3 write nothing.
// Bit-identical to the reference scan.
void interpolate_to_grid(const Grid& g, const double* newx, int mx,
                         const double* newy, int my, int method,
                         double* out) noexcept;

#endif
