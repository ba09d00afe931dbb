// A rectilinear grid of values, its cells, and the 4 x 4 window of values
// around a cell from which the cubic surfaces are built.
#ifndef OMBRELUX_INTERP_NEIGHBOURHOOD_H
#define OMBRELUX_INTERP_NEIGHBOURHOOD_H

#include <cstddef>

// The value at (x[a], y[b]) is values[b + a * ny]: y varies fastest. Cell
// (i, j), 0 <= i <= nx - 2 and 0 <= j <= ny - 2, is the closed rectangle
// [x[i], x[i + 1]] x [y[j], y[j + 1]]. Cells are visited j ascending, then i
// ascending; a target in several cells keeps the value of the last one.
struct Grid {
  const double* x;
  const double* y;
  const double* values;
  int nx;
  int ny;
};

inline bool has_cells(const Grid& g) noexcept { return g.nx >= 2 && g.ny >= 2; }

inline double grid_value(const Grid& g, int a, int b) noexcept {
  return g.values[static_cast<std::ptrdiff_t>(a) * g.ny + b];
}

// Ordered comparisons: false for a NaN on either side.
inline bool in_cell_column(const Grid& g, int i, double px) noexcept {
  return px >= g.x[i] && px <= g.x[i + 1];
}

inline bool in_cell_row(const Grid& g, int j, double py) noexcept {
  return py >= g.y[j] && py <= g.y[j + 1];
}

inline bool inCell(const Grid& g, int i, int j, double px, double py) noexcept {
  return in_cell_column(g, i, px) && in_cell_row(g, j, py);
}

// No guard against a zero width: a point on such a cell gets 0/0.
inline double cell_fraction_x(const Grid& g, int i, double px) noexcept {
  return (px - g.x[i]) / (g.x[i + 1] - g.x[i]);
}

inline double cell_fraction_y(const Grid& g, int j, double py) noexcept {
  return (py - g.y[j]) / (g.y[j + 1] - g.y[j]);
}

struct CellFractions {
  double t;  // along x
  double u;  // along y
};

inline CellFractions cellFractions(const Grid& g, int i, int j, double px,
                                   double py) noexcept {
  return CellFractions{cell_fraction_x(g, i, px), cell_fraction_y(g, j, py)};
}

// W(dx, dy), dx and dy in -1 .. 2, is w[4 * (dy + 1) + (dx + 1)]: rows of
// four along x, one per y offset. w[5], w[6], w[9], w[10] are the corners
// z00, z10, z01, z11.
struct CellWindow {
  double w[16];
};

inline double window_at(const CellWindow& win, int dx, int dy) noexcept {
  return win.w[4 * (dy + 1) + (dx + 1)];
}

// The window of a cell next to the grid's edge.
CellWindow gather_edge_window(const Grid& g, int i, int j) noexcept;

// Positions outside the grid take the cell's nearest own corner, not the
// nearest grid point. Requires 0 <= i <= nx - 2 and 0 <= j <= ny - 2.
// Inline, so that a surface built from it can keep it in registers.
inline CellWindow gatherWindow(const Grid& g, int i, int j) noexcept {
  if (!(i >= 1 && i <= g.nx - 3 && j >= 1 && j <= g.ny - 3))
    return gather_edge_window(g, i, j);
  CellWindow win;
  const double* first = g.values + static_cast<std::ptrdiff_t>(i - 1) * g.ny + (j - 1);
  for (int c = 0; c < 4; ++c) {
    const double* column = first + static_cast<std::ptrdiff_t>(c) * g.ny;
    for (int r = 0; r < 4; ++r) win.w[4 * r + c] = column[r];
  }
  return win;
}

#endif
