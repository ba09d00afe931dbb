// The window fill next to the grid's edge: own grid points where they exist,
// else the nearest corner of the cell.
#include "../strict_fp.h"

#include "neighbourhood.h"

CellWindow gather_edge_window(const Grid& g, int i, int j) noexcept {
  // Offsets -1 .. 2 along each axis: the grid index, whether it exists, and
  // the index pulled into the cell. A missing element takes both pulled
  // indices, also the one that exists.
  int ax[4], ay[4], cx[4], cy[4];
  bool okx[4], oky[4];
  for (int d = 0; d < 4; ++d) {
    ax[d] = i + d - 1;
    ay[d] = j + d - 1;
    okx[d] = ax[d] >= 0 && ax[d] < g.nx;
    oky[d] = ay[d] >= 0 && ay[d] < g.ny;
    cx[d] = i + (d <= 1 ? 0 : 1);
    cy[d] = j + (d <= 1 ? 0 : 1);
  }
  CellWindow win;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      win.w[4 * r + c] = okx[c] && oky[r] ? grid_value(g, ax[c], ay[r])
                                          : grid_value(g, cx[c], cy[r]);
  return win;
}
