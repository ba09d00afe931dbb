// The window fill: own grid points where they exist, else the nearest corner.
#include "../strict_fp.h"

#include "neighbourhood.h"

namespace {

inline int clamp_to_cell(int d) noexcept { return d < 0 ? 0 : (d > 1 ? 1 : d); }

}  // namespace

CellWindow gatherWindow(const Grid& g, int i, int j) noexcept {
  CellWindow win;
  const bool interior = i >= 1 && i <= g.nx - 3 && j >= 1 && j <= g.ny - 3;
  for (int dy = -1; dy <= 2; ++dy) {
    for (int dx = -1; dx <= 2; ++dx) {
      int a = i + dx;
      int b = j + dy;
      if (!interior && (a < 0 || a >= g.nx || b < 0 || b >= g.ny)) {
        // Both offsets are pulled into the cell, also one inside the grid.
        a = i + clamp_to_cell(dx);
        b = j + clamp_to_cell(dy);
      }
      win.w[4 * (dy + 1) + (dx + 1)] = grid_value(g, a, b);
    }
  }
  return win;
}
