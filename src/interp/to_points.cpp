// The point driver: each point's cell is found by binary search, and a
// surface is rebuilt only when the next point leaves the last one's cell.
// Axes that are not non-decreasing go to the reference scan.
#include "../strict_fp.h"

#include "to_points.h"

#include "cell_search.h"
#include "kernels.h"
#include "reference_scan.h"

namespace {

template <InterpMethod M>
void to_points_by_search(const Grid& g, const double* px, const double* py,
                         int n, double* out) noexcept {
  CellSurface s;
  int built_i = -1, built_j = -1;
  for (int k = 0; k < n; ++k) {
    const int i = last_cell_along(g.x, g.nx, px[k]);
    if (i < 0) continue;
    const int j = last_cell_along(g.y, g.ny, py[k]);
    if (j < 0) continue;
    if (i != built_i || j != built_j) {
      Kernel<M>::build(g, i, j, &s);
      built_i = i;
      built_j = j;
    }
    out[k] = eval_kernel<M>(s, cell_fraction_x(g, i, px[k]),
                            cell_fraction_y(g, j, py[k]));
  }
}

}  // namespace

void interpolate_to_points(const Grid& g, const double* px, const double* py,
                           int n, int method, double* out) noexcept {
  if (!is_interp_method(method) || !has_cells(g)) return;
  if (!non_decreasing(g.x, g.nx) || !non_decreasing(g.y, g.ny)) {
    interpolate_to_points_reference(g, px, py, n, method, out);
    return;
  }
  switch (method) {
    case Bilinear:
      to_points_by_search<Bilinear>(g, px, py, n, out);
      break;
    case Bicubic:
      to_points_by_search<Bicubic>(g, px, py, n, out);
      break;
    case CubicConvolution:
      to_points_by_search<CubicConvolution>(g, px, py, n, out);
      break;
  }
}
