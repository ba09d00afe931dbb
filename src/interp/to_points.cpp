// The point driver: each point's cell is found by binary search, and a
// surface is rebuilt only when the next point leaves the last one's cell.
// Axes that are not non-decreasing go to the reference scan.
#include "../strict_fp.h"

#include "to_points.h"

#include "cell_search.h"
#include "kernels.h"
#include "reference_scan.h"

namespace {

// Points come in batches: their cells are found first and the grid values
// they need are requested from memory, so that scattered points wait for
// memory in parallel rather than one after another.
constexpr int kBatch = 32;

template <InterpMethod M>
inline void prefetch_cell(const Grid& g, int i, int j) noexcept {
#if defined(__GNUC__)
  if (M == Bilinear) {
    const double* column = g.values + static_cast<std::ptrdiff_t>(i) * g.ny + j;
    __builtin_prefetch(column);
    __builtin_prefetch(column + g.ny);
  } else {
    // The window's columns i - 1 .. i + 2, rows j - 1 .. j + 2, within the
    // grid.
    const int first = i > 0 ? i - 1 : 0;
    const int last = i + 2 < g.nx ? i + 2 : g.nx - 1;
    const int low = j > 0 ? j - 1 : 0;
    const int high = j + 2 < g.ny ? j + 2 : g.ny - 1;
    for (int a = first; a <= last; ++a) {
      const double* column = g.values + static_cast<std::ptrdiff_t>(a) * g.ny;
      __builtin_prefetch(column + low);
      __builtin_prefetch(column + high);
    }
  }
#else
  (void)g;
  (void)i;
  (void)j;
#endif
}

template <InterpMethod M>
void to_points_by_search(const Grid& g, const double* px, const double* py,
                         int n, double* out) noexcept {
  const AxisLocator along_x(g.x, g.nx), along_y(g.y, g.ny);
  CellSurface s{};
  int built_i = -1, built_j = -1;
  int cell_i[kBatch], cell_j[kBatch];
  for (int first = 0; first < n; first += kBatch) {
    const int count = n - first < kBatch ? n - first : kBatch;
    for (int b = 0; b < count; ++b) {
      const int k = first + b;
      cell_i[b] = along_x.last_cell(px[k]);
      cell_j[b] = cell_i[b] >= 0 ? along_y.last_cell(py[k]) : -1;
      if (cell_j[b] >= 0) prefetch_cell<M>(g, cell_i[b], cell_j[b]);
    }
    for (int b = 0; b < count; ++b) {
      const int i = cell_i[b], j = cell_j[b];
      if (j < 0) continue;
      const int k = first + b;
      if (i != built_i || j != built_j) {
        Kernel<M>::build(g, i, j, &s);
        built_i = i;
        built_j = j;
      }
      out[k] = eval_kernel<M>(s, cell_fraction_x(g, i, px[k]),
                              cell_fraction_y(g, j, py[k]));
    }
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
  with_method(method, [&](auto m) noexcept {
    to_points_by_search<decltype(m)::value>(g, px, py, n, out);
  });
}
