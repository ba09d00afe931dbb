// The grid driver: each node's cell is found by binary search, and the work
// follows the nodes rather than cells times nodes. Axes that are not
// non-decreasing go to the reference scan.
#include "../strict_fp.h"

#include "to_grid.h"

#include "cell_search.h"
#include "kernels.h"
#include "reference_scan.h"

namespace {

// Target y coordinates are taken in batches: each one's cell row and u
// fraction, found once per batch and kept for every target x.
constexpr int kTargetRowBatch = 1024;

// Target rows newy[first .. first + count - 1].
struct TargetRowBatch {
  int first;
  int count;
  int cell[kTargetRowBatch];  // -1: in no cell
  double u[kTargetRowBatch];
};

void fill_target_rows(const Grid& g, const double* newy, int my, int first,
                      bool sorted, TargetRowBatch* b) noexcept {
  b->first = first;
  b->count = my - first < kTargetRowBatch ? my - first : kTargetRowBatch;
  for (int n = 0; n < b->count; ++n) {
    const double v = newy[first + n];
    const int j = last_cell_along(g.y, g.ny, v);
    b->cell[n] = j;
    b->u[n] = j >= 0 ? cell_fraction_y(g, j, v) : 0.0;
  }
  // Sorted targets: end a full batch before its last run of one cell row,
  // when that run may go on, so that the next batch takes all of it.
  if (sorted && first + b->count < my && b->cell[b->count - 1] >= 0) {
    int start = b->count - 1;
    while (start > 0 && b->cell[start - 1] == b->cell[b->count - 1]) --start;
    if (start > 0) b->count = start;
  }
}

inline std::ptrdiff_t node_index(int k, int l, int my) noexcept {
  return k + static_cast<std::ptrdiff_t>(l) * my;
}

// Targets sorted along both axes: runs of targets share a cell column or a
// cell row, and every cell is built once for all of its nodes.
template <InterpMethod M>
void sweep_sorted(const Grid& g, const double* newx, int mx, int my,
                  const TargetRowBatch& b, double* out) noexcept {
  CellSurface s{};
  int l = 0;
  int i = mx > 0 ? last_cell_along(g.x, g.nx, newx[0]) : -1;
  while (l < mx) {
    int l_end = l + 1;
    int next_i = -1;
    while (l_end < mx) {
      next_i = last_cell_along(g.x, g.nx, newx[l_end]);
      if (next_i != i) break;
      ++l_end;
    }
    if (i >= 0) {
      int n = 0;
      while (n < b.count) {
        const int j = b.cell[n];
        int n_end = n + 1;
        while (n_end < b.count && b.cell[n_end] == j) ++n_end;
        if (j >= 0) {
          Kernel<M>::build(g, i, j, &s);
          for (int c = l; c < l_end; ++c) {
            const SurfaceLine line = Kernel<M>::line(s, cell_fraction_x(g, i, newx[c]));
            double* column = out + node_index(b.first, c, my);
            for (int r = n; r < n_end; ++r) column[r] = Kernel<M>::at(line, b.u[r]);
          }
        }
        n = n_end;
      }
    }
    l = l_end;
    i = next_i;
  }
}

// Any order: the last surface is kept while consecutive nodes stay in its
// cell.
template <InterpMethod M>
void sweep_unsorted(const Grid& g, const double* newx, int mx, int my,
                    const TargetRowBatch& b, double* out) noexcept {
  CellSurface s{};
  SurfaceLine line;
  int built_i = -1, built_j = -1;
  for (int l = 0; l < mx; ++l) {
    const int i = last_cell_along(g.x, g.nx, newx[l]);
    if (i < 0) continue;
    const double t = cell_fraction_x(g, i, newx[l]);
    bool line_ready = false;
    double* column = out + node_index(b.first, l, my);
    for (int n = 0; n < b.count; ++n) {
      const int j = b.cell[n];
      if (j < 0) continue;
      if (i != built_i || j != built_j) {
        Kernel<M>::build(g, i, j, &s);
        built_i = i;
        built_j = j;
        line_ready = false;
      }
      if (!line_ready) {
        line = Kernel<M>::line(s, t);
        line_ready = true;
      }
      column[n] = Kernel<M>::at(line, b.u[n]);
    }
  }
}

template <InterpMethod M>
void to_grid_by_search(const Grid& g, const double* newx, int mx,
                       const double* newy, int my, double* out) noexcept {
  const bool sorted = non_decreasing(newx, mx) && non_decreasing(newy, my);
  TargetRowBatch batch;
  for (int first = 0; first < my; first += batch.count) {
    fill_target_rows(g, newy, my, first, sorted, &batch);
    if (sorted)
      sweep_sorted<M>(g, newx, mx, my, batch, out);
    else
      sweep_unsorted<M>(g, newx, mx, my, batch, out);
  }
}

}  // namespace

void interpolate_to_grid(const Grid& g, const double* newx, int mx,
                         const double* newy, int my, int method,
                         double* out) noexcept {
  if (!is_interp_method(method) || !has_cells(g)) return;
  if (!non_decreasing(g.x, g.nx) || !non_decreasing(g.y, g.ny)) {
    interpolate_to_grid_reference(g, newx, mx, newy, my, method, out);
    return;
  }
  with_method(method, [&](auto m) noexcept {
    to_grid_by_search<decltype(m)::value>(g, newx, mx, newy, my, out);
  });
}
