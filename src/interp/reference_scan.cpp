// The cell-by-cell scans onto target nodes and at points.
#include "../strict_fp.h"

#include "reference_scan.h"

#include "kernels.h"

namespace {

// The row test comes first, so a y outside the cell's row skips the whole pass over newx. The
// first node found ends the search; empty target lists give false, and NaN coordinates never
// match.
bool cell_holds_node(const Grid& g, int i, int j, const double* newx, int mx,
                     const double* newy, int my) noexcept {
  for (int k = 0; k < my; ++k) {
    if (!in_cell_row(g, j, newy[k])) continue;
    for (int l = 0; l < mx; ++l)
      if (in_cell_column(g, i, newx[l])) return true;
  }
  return false;
}

bool cell_holds_point(const Grid& g, int i, int j, const double* px,
                      const double* py, int n) noexcept {
  for (int k = 0; k < n; ++k)
    if (inCell(g, i, j, px[k], py[k])) return true;
  return false;
}

}  // namespace

void interpolate_to_grid_reference(const Grid& g, const double* newx, int mx,
                                   const double* newy, int my, int method,
                                   double* out) noexcept {
  // Must precede the cast, so that m is one of the three enumerators; on return out is untouched.
  if (!is_interp_method(method) || !has_cells(g)) return;
  const InterpMethod m = static_cast<InterpMethod>(method);
  // Both indices must ascend, because later cells overwrite earlier ones: with g.x = {0, 1, 2}, a
  // node at x = 1 is written by i = 0 with t = 1, then by i = 1 with t = 0.
  for (int j = 0; j + 1 < g.ny; ++j) {
    for (int i = 0; i + 1 < g.nx; ++i) {
      // A surface is built only for a cell that holds a node.
      if (!cell_holds_node(g, i, j, newx, mx, newy, my)) continue;
      const CellSurface s = buildSurface(m, g, i, j);
      for (int k = 0; k < my; ++k) {
        if (!in_cell_row(g, j, newy[k])) continue;
        for (int l = 0; l < mx; ++l) {
          if (!inCell(g, i, j, newx[l], newy[k])) continue;
          const CellFractions f = cellFractions(g, i, j, newx[l], newy[k]);
          // Target y varies fastest: with my = 3, node k = 1, l = 2 lands at 1 + 2 * 3 = 7.
          // Widening l before the product avoids int overflow on large targets.
          out[k + static_cast<std::ptrdiff_t>(l) * my] = evalSurface(s, f.t, f.u);
        }
      }
    }
  }
}

void interpolate_to_points_reference(const Grid& g, const double* px,
                                     const double* py, int n, int method,
                                     double* out) noexcept {
  if (!is_interp_method(method) || !has_cells(g)) return;
  const InterpMethod m = static_cast<InterpMethod>(method);
  for (int j = 0; j + 1 < g.ny; ++j) {
    for (int i = 0; i + 1 < g.nx; ++i) {
      // Every scan runs to the end of the list, so no point is lost to the
      // order in which the points come.
      if (!cell_holds_point(g, i, j, px, py, n)) continue;
      const CellSurface s = buildSurface(m, g, i, j);
      for (int k = 0; k < n; ++k) {
        if (!inCell(g, i, j, px[k], py[k])) continue;
        // A repeated axis value gives 0/0 here: with g.x = {0, 1, 1, 2}, a point at 1 gets a NaN t
        // from cell i = 1, but i = 2 then overwrites the result using t = 0.
        const CellFractions f = cellFractions(g, i, j, px[k], py[k]);
        out[k] = evalSurface(s, f.t, f.u);
      }
    }
  }
}
