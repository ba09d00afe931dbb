// Cell window, bicubic weights and cell surfaces, on exactly sized arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "interp/kernels.h"
#include "interp/neighbourhood.h"
#include "test_support.h"

namespace {

// Grid values f(x[a], y[b]) in the layout values[b + a * ny].
struct TestGrid {
  std::vector<double> x, y, values;
  Grid view() const {
    return Grid{x.data(), y.data(), values.data(), static_cast<int>(x.size()),
                static_cast<int>(y.size())};
  }
};

TestGrid make_grid(std::vector<double> x, std::vector<double> y,
                   const std::function<double(double, double)>& f) {
  TestGrid g{std::move(x), std::move(y), {}};
  for (double xa : g.x)
    for (double yb : g.y) g.values.push_back(f(xa, yb));
  return g;
}

std::vector<double> steps(int n, double h = 1.0) {
  std::vector<double> v;
  for (int a = 0; a < n; ++a) v.push_back(a * h);
  return v;
}

// z(a, b) = 100 a + b on a grid of unit spacing.
TestGrid indexed_grid(int nx, int ny) {
  return make_grid(steps(nx), steps(ny),
                   [](double x, double y) { return 100 * x + y; });
}

double value_at(const Grid& g, InterpMethod m, int i, int j, double px,
                double py) {
  const CellSurface s = buildSurface(m, g, i, j);
  const CellFractions f = cellFractions(g, i, j, px, py);
  return evalSurface(s, f.t, f.u);
}

}  // namespace

TEST(CellWindow, FillTable) {
  const TestGrid six = indexed_grid(6, 6);
  const Grid g = six.view();
  struct Case {
    int i, j, element;
    double expected;
  };
  const Case cases[] = {
      // First cell row, interior column.
      {2, 0, 0, 200}, {2, 0, 1, 200}, {2, 0, 2, 300}, {2, 0, 3, 300},
      {2, 0, 4, 100}, {2, 0, 7, 400}, {2, 0, 12, 102}, {2, 0, 15, 402},
      // First cell column, interior row.
      {0, 2, 0, 2}, {0, 2, 4, 2}, {0, 2, 8, 3}, {0, 2, 12, 3},
      {0, 2, 1, 1}, {0, 2, 13, 4}, {0, 2, 3, 201}, {0, 2, 15, 204},
      // Last cell column and row.
      {4, 4, 3, 504}, {4, 4, 7, 504}, {4, 4, 11, 505}, {4, 4, 15, 505},
      {4, 4, 12, 405}, {4, 4, 13, 405}, {4, 4, 14, 505}, {4, 4, 0, 303},
  };
  for (const Case& c : cases) {
    const CellWindow w = gatherWindow(g, c.i, c.j);
    EXPECT_EQ(w.w[c.element], c.expected)
        << "cell (" << c.i << ", " << c.j << ") W[" << c.element << "]";
  }
  const CellWindow inner = gatherWindow(g, 2, 2);
  for (int dy = -1; dy <= 2; ++dy)
    for (int dx = -1; dx <= 2; ++dx)
      EXPECT_EQ(window_at(inner, dx, dy), 100 * (2 + dx) + (2 + dy));
}

// Every cell of small grids, the smallest ones included: the central four
// are the corners, outer elements are their own grid point where it exists,
// and a missing one is the corner nearest to it. Arrays are exactly sized, so
// the sanitizer sees any read beyond the grid.
TEST(CellWindow, EveryCellOfSmallGrids) {
  for (int nx : {2, 3, 5})
    for (int ny : {2, 3, 4}) {
      const TestGrid tg = indexed_grid(nx, ny);
      const Grid g = tg.view();
      for (int j = 0; j + 1 < ny; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
          const CellWindow w = gatherWindow(g, i, j);
          for (int dy = -1; dy <= 2; ++dy)
            for (int dx = -1; dx <= 2; ++dx) {
              const int a = i + dx, b = j + dy;
              const bool exists = a >= 0 && a < nx && b >= 0 && b < ny;
              const int ca = i + (dx <= 0 ? 0 : 1), cb = j + (dy <= 0 ? 0 : 1);
              const double expected = exists ? 100 * a + b : 100 * ca + cb;
              EXPECT_EQ(window_at(w, dx, dy), expected)
                  << nx << " x " << ny << " cell (" << i << ", " << j
                  << ") offset (" << dx << ", " << dy << ")";
            }
        }
    }
  // nx = ny = 2: the rows dy = -1, 0 are (z00, z00, z10, z10), the rows
  // dy = 1, 2 are (z01, z01, z11, z11).
  const TestGrid two = indexed_grid(2, 2);
  const CellWindow w = gatherWindow(two.view(), 0, 0);
  const double rows[16] = {0, 0, 100, 100, 0, 0, 100, 100,
                           1, 1, 101, 101, 1, 1, 101, 101};
  for (int e = 0; e < 16; ++e) EXPECT_EQ(w.w[e], rows[e]) << "W[" << e << "]";
}

TEST(CellTests, BoundsAreInclusiveAndNaNIsOutside) {
  const TestGrid tg = make_grid({0, 1, 1, 3}, {2, 1, 4},
                                [](double, double) { return 0.0; });
  const Grid g = tg.view();
  const double nan = std::nan("");
  EXPECT_TRUE(inCell(g, 0, 1, 0, 1));
  EXPECT_TRUE(inCell(g, 0, 1, 1, 4));
  EXPECT_TRUE(inCell(g, 2, 1, 3, 2.5));
  EXPECT_FALSE(inCell(g, 0, 1, nan, 2));
  EXPECT_FALSE(inCell(g, 0, 1, 0.5, nan));
  EXPECT_FALSE(inCell(g, 0, 0, 0.5, 1.5));  // y[1] < y[0]: no point inside
  const CellFractions f = cellFractions(g, 1, 1, 1, 2);  // zero width
  EXPECT_TRUE(std::isnan(f.t));
  EXPECT_EQ(f.u, 1.0 / 3.0);
}

TEST(BicubicWeights, OrientationRows) {
  const int rows[][17] = {
      {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {2, -3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1, 0, 0, 0, 0},
      {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {8, -3, 3, 0, 0, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {10, 9, -9, 9, -9, 6, 3, -3, -6, 6, -6, -3, 3, 4, 2, 1, 2},
      {15, 4, -4, 4, -4, 2, 2, -2, -2, 2, -2, -2, 2, 1, 1, 1, 1},
  };
  for (const auto& row : rows)
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(BicubicWeights[row[0]][k], row[k + 1]) << "row " << row[0];
}

// The map from coefficients a[4p + q] to corner data (values, d/dt, d/du,
// d2/dtdu at (0, 0), (1, 0), (1, 1), (0, 1)), in integers: the table must
// be its two-sided inverse.
TEST(BicubicWeights, InvertsTheCornerDataMap) {
  const int ct[4] = {0, 1, 1, 0}, cu[4] = {0, 0, 1, 1};
  auto power = [](int v, int e) { return e < 0 ? 0 : (e == 0 ? 1 : v); };
  int map[16][16];
  for (int n = 0; n < 4; ++n)
    for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q) {
        const int t = ct[n], u = cu[n], col = 4 * p + q;
        map[n][col] = power(t, p) * power(u, q);
        map[4 + n][col] = p * power(t, p - 1) * power(u, q);
        map[8 + n][col] = q * power(t, p) * power(u, q - 1);
        map[12 + n][col] = p * q * power(t, p - 1) * power(u, q - 1);
      }
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      int left = 0, right = 0;
      for (int k = 0; k < 16; ++k) {
        left += BicubicWeights[r][k] * map[k][c];
        right += map[r][k] * BicubicWeights[k][c];
      }
      EXPECT_EQ(left, r == c ? 1 : 0) << "weights x map, (" << r << ", " << c << ")";
      EXPECT_EQ(right, r == c ? 1 : 0) << "map x weights, (" << r << ", " << c << ")";
    }
}

TEST(CellSurface, BilinearWorkedExample) {
  const TestGrid tg{{0, 1}, {0, 1}, {0, 20, 10, 40}};
  EXPECT_EQ(value_at(tg.view(), Bilinear, 0, 0, 0.25, 0.5), 13.75);
}

// One window point set to 1 shows its one-dimensional weight along t at
// u = 0, where the y weights are (0, 1, 0, 0).
TEST(CellSurface, CatmullRomWeights) {
  const double s_values[] = {0, 1, 0.5, 0.25};
  const double expected[4][4] = {{0, 1, 0, 0},
                                 {0, 0, 1, 0},
                                 {-0.0625, 0.5625, 0.5625, -0.0625},
                                 {-0.0703125, 0.8671875, 0.2265625, -0.0234375}};
  for (int d = 0; d < 4; ++d) {
    TestGrid tg = make_grid(steps(4), steps(4), [&](double x, double y) {
      return x == d && y == 1 ? 1.0 : 0.0;
    });
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(value_at(tg.view(), CubicConvolution, 1, 1, 1 + s_values[s], 1),
                expected[s][d])
          << "offset " << d - 1 << " at s = " << s_values[s];
  }
}

TEST(CellSurface, CubicWorkedExamples) {
  const TestGrid xy = make_grid(steps(6), steps(6),
                                [](double x, double y) { return x * y; });
  const TestGrid xs = make_grid(steps(6), steps(6),
                                [](double x, double) { return x; });
  // Uneven-looking but uniform spacing 2 along x: slopes are per unit of t.
  const TestGrid wide = make_grid(steps(6, 2.0), steps(6),
                                  [](double x, double) { return x; });
  struct Case {
    const TestGrid* grid;
    int i, j;
    double px, py, expected;
  };
  const Case cases[] = {
      {&xy, 2, 2, 2.25, 2.75, 6.1875}, {&xy, 2, 2, 2.5, 2.75, 6.875},
      {&xs, 0, 2, 0.5, 2.5, 0.4375},   {&xs, 2, 2, 2.5, 2.5, 2.5},
      {&wide, 2, 2, 4.5, 2.5, 4.5},
  };
  for (InterpMethod m : {Bicubic, CubicConvolution})
    for (const Case& c : cases)
      EXPECT_EQ(value_at(c.grid->view(), m, c.i, c.j, c.px, c.py), c.expected)
          << "method " << m << " at (" << c.px << ", " << c.py << ")";
}

// Bicubic reproduces a constant bit for bit, edge cells included.
TEST(CellSurface, BicubicKeepsAConstant) {
  const TestGrid tg = make_grid({0, 0.3, 1.7, 2}, {-1, 0, 5},
                                [](double, double) { return 7.0; });
  const Grid g = tg.view();
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) {
      const CellSurface s = buildSurface(Bicubic, g, i, j);
      for (double t : {0.0, 0.1, 0.5, 0.77, 1.0})
        for (double u : {0.0, 0.3, 0.9, 1.0})
          EXPECT_TRUE(same_bits(evalSurface(s, t, u), 7.0))
              << "cell (" << i << ", " << j << ") at " << t << ", " << u;
    }
}

TEST(CellSurface, NaNReachesExactlyTheSurfacesThatUseIt) {
  TestGrid tg = make_grid(steps(6), steps(6),
                          [](double x, double y) { return x + y; });
  tg.values[1 + 1 * 6] = std::nan("");
  const Grid g = tg.view();
  for (InterpMethod m : {Bicubic, CubicConvolution}) {
    const CellSurface near = buildSurface(m, g, 2, 2);
    const CellSurface far = buildSurface(m, g, 3, 2);
    for (double t : {0.0, 0.5, 1.0}) {
      EXPECT_TRUE(std::isnan(evalSurface(near, t, 1.0))) << "method " << m;
      EXPECT_FALSE(std::isnan(evalSurface(far, t, 0.5))) << "method " << m;
    }
    EXPECT_EQ(evalSurface(far, 0.0, 0.5), 5.5);
  }
  // One missing corner of a 2 x 2 grid: even the opposite corner is NaN.
  const TestGrid two{{0, 1}, {0, 1}, {std::nan(""), 1, 2, 3}};
  for (InterpMethod m : {Bilinear, Bicubic, CubicConvolution})
    EXPECT_TRUE(std::isnan(value_at(two.view(), m, 0, 0, 1, 1))) << "method " << m;
}
