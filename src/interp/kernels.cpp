// Building the three cell surfaces, and the bicubic weights table.
#include "../strict_fp.h"

#include "kernels.h"

extern constexpr int BicubicWeights[16][16] = {
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {-3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1, 0, 0, 0, 0},
    {2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    {0, 0, 0, 0, -3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1},
    {0, 0, 0, 0, 2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1},
    {-3, 3, 0, 0, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, -3, 3, 0, 0, -2, -1, 0, 0},
    {9, -9, 9, -9, 6, 3, -3, -6, 6, -6, -3, 3, 4, 2, 1, 2},
    {-6, 6, -6, 6, -4, -2, 2, 4, -3, 3, 3, -3, -2, -1, -1, -2},
    {2, -2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, -2, 0, 0, 1, 1, 0, 0},
    {-6, 6, -6, 6, -3, -3, 3, 3, -4, 4, 2, -2, -2, -2, -1, -1},
    {4, -4, 4, -4, 2, 2, -2, -2, 2, -2, -2, 2, 1, 1, 1, 1},
};

namespace {

// The weights as doubles, transposed so that one corner datum updates all
// sixteen coefficients at once: each coefficient still adds its terms in
// ascending k, zero weights included, starting from 0.
struct WeightsByDatum {
  double w[16][16];
};

constexpr WeightsByDatum transposed_weights() {
  WeightsByDatum t{};
  for (int m = 0; m < 16; ++m)
    for (int k = 0; k < 16; ++k)
      t.w[k][m] = static_cast<double>(BicubicWeights[m][k]);
  return t;
}

constexpr WeightsByDatum kWeightsByDatum = transposed_weights();

// Coefficient of s^p in the Catmull-Rom weight of window offset d - 1.
constexpr double kCatmullRom[4][4] = {
    {0.0, 1.0, 0.0, 0.0},
    {-0.5, 0.0, 0.5, 0.0},
    {1.0, -2.5, 2.0, -0.5},
    {-0.5, 1.5, -1.5, 0.5},
};

void bicubic_from_window(const CellWindow& win, double* a) noexcept {
  // Corners in the order (0, 0), (1, 0), (1, 1), (0, 1). The differences
  // are per grid step, which is the slope per unit of t and u.
  constexpr int cx[4] = {0, 1, 1, 0};
  constexpr int cy[4] = {0, 0, 1, 1};
  double e[16];
  for (int n = 0; n < 4; ++n) {
    const int x = cx[n], y = cy[n];
    e[n] = window_at(win, x, y);
    e[4 + n] = (window_at(win, x + 1, y) - window_at(win, x - 1, y)) * 0.5;
    e[8 + n] = (window_at(win, x, y + 1) - window_at(win, x, y - 1)) * 0.5;
    e[12 + n] = (((window_at(win, x + 1, y + 1) - window_at(win, x - 1, y + 1)) -
                  window_at(win, x + 1, y - 1)) +
                 window_at(win, x - 1, y - 1)) *
                0.25;
  }
  for (int m = 0; m < 16; ++m) a[m] = 0.0;
  for (int k = 0; k < 16; ++k) {
    const double ek = e[k];
    for (int m = 0; m < 16; ++m) a[m] = a[m] + kWeightsByDatum.w[k][m] * ek;
  }
}

// Separable: first along y for every window column, then along x.
void cubic_convolution_from_window(const CellWindow& win, double* a) noexcept {
  double by_column[4][4];  // [q][dx + 1]
  for (int q = 0; q < 4; ++q) {
    for (int c = 0; c < 4; ++c) {
      double s = kCatmullRom[q][0] * win.w[c];
      for (int r = 1; r < 4; ++r) s = s + kCatmullRom[q][r] * win.w[4 * r + c];
      by_column[q][c] = s;
    }
  }
  for (int p = 0; p < 4; ++p) {
    for (int q = 0; q < 4; ++q) {
      double s = kCatmullRom[p][0] * by_column[q][0];
      for (int c = 1; c < 4; ++c) s = s + kCatmullRom[p][c] * by_column[q][c];
      a[4 * p + q] = s;
    }
  }
}

}  // namespace

void build_bicubic(const Grid& g, int i, int j, double* a) noexcept {
  bicubic_from_window(gatherWindow(g, i, j), a);
}

void build_cubic_convolution(const Grid& g, int i, int j, double* a) noexcept {
  cubic_convolution_from_window(gatherWindow(g, i, j), a);
}

CellSurface buildSurface(InterpMethod method, const Grid& g, int i,
                         int j) noexcept {
  CellSurface s{};
  switch (method) {
    case Bilinear:
      Kernel<Bilinear>::build(g, i, j, &s);
      break;
    case Bicubic:
      Kernel<Bicubic>::build(g, i, j, &s);
      break;
    case CubicConvolution:
      Kernel<CubicConvolution>::build(g, i, j, &s);
      break;
  }
  return s;
}
