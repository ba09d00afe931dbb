// The drivers against the reference scans, bit for bit, unwritten entries
// included, on random grids and awkward targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "interp/cell_search.h"
#include "interp/reference_scan.h"
#include "interp/to_grid.h"
#include "interp/to_points.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A NaN with a payload of its own marks entries that nobody wrote.
double unwritten() { return from_bits(0x7FF80000DEADBEEFULL); }

// grid() passes raw pointers into these vectors, so the Case has to stay alive and its vectors
// must not be resized while a Grid made from it is in use.
struct Case {
  std::vector<double> x, y, values;
  Grid grid() const {
    return Grid{x.data(), y.data(), values.data(), static_cast<int>(x.size()),
                static_cast<int>(y.size())};
  }
};

enum class AxisKind { Spaced, Repeated, Shuffled };

std::vector<double> random_axis(std::mt19937& rng, int n, AxisKind kind) {
  std::uniform_real_distribution<double> step(0.1, 2.0);
  std::vector<double> v(n);
  double at = std::uniform_real_distribution<double>(-5, 5)(rng);
  for (int a = 0; a < n; ++a) {
    v[a] = at;
    // Repeated: about one step in three has zero width.
    const bool repeat = kind == AxisKind::Repeated && rng() % 3 == 0;
    // A zero-width step skips the draw from step, and only Repeated draws for repeat, so the kinds
    // consume the generator at different rates.
    at += repeat ? 0.0 : std::round(step(rng) * 4) / 4;
  }
  if (kind == AxisKind::Shuffled) std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// The braces evaluate their entries from left to right, so x takes its random numbers before y.
// Plain function arguments would leave that order open and could change the case a seed gives.
Case random_case(std::mt19937& rng, int nx, int ny, AxisKind kind) {
  Case c{random_axis(rng, nx, kind), random_axis(rng, ny, kind), {}};
  std::normal_distribution<double> value(0, 10);
  // About one value in 17 is NaN, so that cells with missing corners turn up regularly.
  for (int e = 0; e < nx * ny; ++e)
    c.values.push_back(rng() % 17 == 0 ? kNaN : value(rng));
  return c;
}

// Targets along one axis: grid coordinates themselves (nodes, cell edges,
// the outer edge), points inside and outside, NaN and infinities.
std::vector<double> random_targets(std::mt19937& rng, const std::vector<double>& axis,
                                   int n, bool sorted, bool awkward) {
  // The ends are searched for instead of read from front and back, because a shuffled axis has
  // them anywhere. The axis must not be empty.
  const auto [lo, hi] = std::minmax_element(axis.begin(), axis.end());
  // The margin of 0.5 on both sides lets some draws land outside the grid.
  std::uniform_real_distribution<double> inside(*lo - 0.5, *hi + 0.5);
  std::vector<double> v;
  for (int a = 0; a < n; ++a) {
    const unsigned pick = rng() % 4;
    v.push_back(pick == 0 ? axis[rng() % axis.size()] : inside(rng));
  }
  // These come on top of the n drawn targets, so the result then has n + 3 entries.
  if (awkward) {
    v.push_back(kInf);
    v.push_back(-kInf);
    v.push_back(kNaN);
  }
  if (sorted) std::sort(v.begin(), v.end());
  return v;
}

void expect_grid_agrees(const Case& c, const std::vector<double>& tx,
                        const std::vector<double>& ty, const char* what) {
  const int mx = static_cast<int>(tx.size()), my = static_cast<int>(ty.size());
  for (int method = 0; method <= 4; ++method) {
    // Both buffers start with the same marker bits. If one driver writes an entry that the other
    // leaves alone, the written value shows up as a difference; starting from zeros could hide it
    // behind a true zero.
    std::vector<double> fast(tx.size() * ty.size(), unwritten());
    std::vector<double> plain(fast);
    interpolate_to_grid(c.grid(), tx.data(), mx, ty.data(), my, method, fast.data());
    interpolate_to_grid_reference(c.grid(), tx.data(), mx, ty.data(), my, method,
                                  plain.data());
    EXPECT_TRUE(same_bits(fast, plain))
        << what << ", method " << method << ", " << c.x.size() << " x "
        << c.y.size() << " grid, " << mx << " x " << my << " targets";
  }
}

// The count comes from px alone, so py must have at least as many entries.
void expect_points_agree(const Case& c, const std::vector<double>& px,
                         const std::vector<double>& py, const char* what) {
  const int n = static_cast<int>(px.size());
  for (int method = 0; method <= 4; ++method) {
    std::vector<double> fast(px.size(), unwritten());
    std::vector<double> plain(fast);
    interpolate_to_points(c.grid(), px.data(), py.data(), n, method, fast.data());
    interpolate_to_points_reference(c.grid(), px.data(), py.data(), n, method,
                                    plain.data());
    EXPECT_TRUE(same_bits(fast, plain))
        << what << ", method " << method << ", " << c.x.size() << " x "
        << c.y.size() << " grid, " << n << " points";
  }
}

}  // namespace

TEST(CellSearch, LastContainingCell) {
  const double x[] = {0, 1, 1, 2, 4};
  struct Probe {
    double v;
    int cell;
  };
  // Cells include both ends, and the highest matching index wins. The value 1 lies in cell 0 (0 to
  // 1), cell 1 (1 to 1) and cell 2 (1 to 2), so the answer is 2. The outer edge 4 still belongs to
  // cell 3, while values outside and NaN give -1.
  const Probe probes[] = {{-0.5, -1}, {0, 0},   {0.5, 0}, {1, 2},   {1.5, 2},
                          {2, 3},     {4, 3},   {4.5, -1}, {kNaN, -1},
                          {kInf, -1}, {-kInf, -1}};
  const AxisLocator locator(x, 5);
  for (const Probe& p : probes) {
    EXPECT_EQ(last_cell_along(x, 5, p.v), p.cell) << "at " << p.v;
    EXPECT_EQ(locator.last_cell(p.v), p.cell) << "guessed, at " << p.v;
  }
  // A lone cell of zero width still contains its own coordinate.
  const double two[] = {3, 3};
  EXPECT_EQ(last_cell_along(two, 2, 3), 0);
  // Infinite ends are ordinary closed ends: each infinity falls in the cell it bounds, and 0,
  // shared by both cells, goes to the later one.
  const double open[] = {-kInf, 0, kInf};
  EXPECT_EQ(last_cell_along(open, 3, -kInf), 0);
  EXPECT_EQ(last_cell_along(open, 3, 0), 1);
  EXPECT_EQ(last_cell_along(open, 3, kInf), 1);
  const AxisLocator open_locator(open, 3);
  // Here the locator is held to the plain search, including at -1 and 2, which lie strictly inside
  // the two unbounded cells.
  for (double v : {-kInf, -1.0, 0.0, 2.0, kInf})
    EXPECT_EQ(open_locator.last_cell(v), last_cell_along(open, 3, v)) << "at " << v;
  // Comparisons with NaN are false, so a test that only looks for a decrease would accept this
  // axis. It has to be rejected.
  const double gap[] = {0, 1, kNaN};
  EXPECT_FALSE(non_decreasing(gap, 3));
}

TEST(Traversal, RandomGridsAgreeWithReference) {
  // All cases share one stream, so an added or removed draw changes each case after it. The
  // distributions may also give other numbers under another standard library.
  std::mt19937 rng(20240611);
  for (AxisKind kind : {AxisKind::Spaced, AxisKind::Repeated, AxisKind::Shuffled})
    for (int trial = 0; trial < 25; ++trial) {
      // Two to nine coordinates per axis; two is the least that forms a cell.
      const int nx = 2 + static_cast<int>(rng() % 8), ny = 2 + static_cast<int>(rng() % 8);
      const Case c = random_case(rng, nx, ny, kind);
      const bool awkward = trial % 2 == 0;
      for (bool sorted : {true, false}) {
        const auto tx = random_targets(rng, c.x, 1 + static_cast<int>(rng() % 12), sorted, awkward);
        const auto ty = random_targets(rng, c.y, 1 + static_cast<int>(rng() % 12), sorted, awkward);
        expect_grid_agrees(c, tx, ty, sorted ? "sorted targets" : "unsorted targets");
        const auto px = random_targets(rng, c.x, 40, sorted, awkward);
        // The y values stay in drawn order even when x is sorted. Sorting both would pair low x
        // with low y and leave only points along a rising path.
        auto py = random_targets(rng, c.y, 40, false, awkward);
        // The point check needs equal lengths. Both calls use the same n and awkward flag, so this
        // changes nothing unless those arguments come to differ.
        py.resize(px.size(), 0.0);
        expect_points_agree(c, px, py, sorted ? "points sorted by x" : "scattered points");
      }
    }
}

// Every node and every cell edge of the grid as targets, in ascending and in
// descending order, and the points of that target grid one by one.
TEST(Traversal, NodesAndEdgesAgreeWithReference) {
  std::mt19937 rng(7);
  for (AxisKind kind : {AxisKind::Spaced, AxisKind::Repeated}) {
    const Case c = random_case(rng, 6, 5, kind);
    std::vector<double> tx = c.x, ty = c.y;
    // Midpoints in x combined with node values in y give targets on cell edges between nodes. On a
    // zero-width cell the midpoint repeats the node. The 6 must match the nx passed above.
    for (int a = 0; a + 1 < 6; ++a) tx.push_back(0.5 * (c.x[a] + c.x[a + 1]));
    // Only tx needs sorting, since the midpoints were appended at its end; ty is a copy of an axis
    // that is already non-decreasing.
    std::sort(tx.begin(), tx.end());
    expect_grid_agrees(c, tx, ty, "nodes ascending");
    std::reverse(tx.begin(), tx.end());
    std::reverse(ty.begin(), ty.end());
    expect_grid_agrees(c, tx, ty, "nodes descending");
    std::vector<double> px, py;
    // Both lists are descending by now, so the 55 points run backwards through the grid, with y
    // changing fastest.
    for (double a : tx)
      for (double b : ty) {
        px.push_back(a);
        py.push_back(b);
      }
    expect_points_agree(c, px, py, "nodes as points");
  }
}

// Sorted targets in long runs that cross the blocks in which target rows are
// taken, including a run of one cell row longer than a block.
TEST(Traversal, LongRunsOfSortedTargets) {
  std::mt19937 rng(11);
  Case c = random_case(rng, 4, 3, AxisKind::Spaced);
  std::vector<double> tx, ty;
  for (int a = 0; a < 7; ++a) tx.push_back(c.x[0] + a * (c.x[3] - c.x[0]) / 6);
  // Three y coordinates make two cell rows, and the 3001 evenly spaced targets are divided between
  // them in proportion to their heights.
  for (int b = 0; b < 3001; ++b) ty.push_back(c.y[0] + b * (c.y[2] - c.y[0]) / 3000);
  expect_grid_agrees(c, tx, ty, "3001 target rows over two cell rows");
  // Two y coordinates leave a single cell row. The x targets are still those made for the first
  // grid, so some may fall outside this one.
  Case thin = random_case(rng, 3, 2, AxisKind::Spaced);
  std::vector<double> tall;
  for (int b = 0; b < 2500; ++b) tall.push_back(thin.y[0] + b * (thin.y[1] - thin.y[0]) / 2499);
  expect_grid_agrees(thin, tx, tall, "2500 target rows in one cell row");
}

// No targets write nothing and read nothing (their arrays may be null); one
// target on the smallest grid is the one value of its only cell.
TEST(Traversal, ZeroAndOneTargets) {
  const double x[] = {0, 1}, y[] = {0, 1}, z[] = {1, 2, 3, 4};
  const Grid g{x, y, z, 2, 2};
  for (int method = 0; method <= 4; ++method) {
    double out = unwritten();
    interpolate_to_grid(g, nullptr, 0, nullptr, 0, method, &out);
    // Either count alone being zero must be enough: here there are columns but no rows, and the
    // reference call below has rows but no columns.
    interpolate_to_grid(g, x, 2, nullptr, 0, method, &out);
    interpolate_to_points(g, nullptr, nullptr, 0, method, &out);
    interpolate_to_grid_reference(g, nullptr, 0, y, 2, method, &out);
    interpolate_to_points_reference(g, nullptr, nullptr, 0, method, &out);
    EXPECT_TRUE(same_bits({out}, {unwritten()})) << "method " << method;

    const double half = 0.5;
    std::vector<double> on_grid{unwritten()}, at_point{unwritten()};
    interpolate_to_grid(g, &half, 1, &half, 1, method, on_grid.data());
    interpolate_to_points(g, &half, &half, 1, method, at_point.data());
    EXPECT_TRUE(same_bits(on_grid, at_point)) << "method " << method;
    // At the centre the four corners weigh equally: (1 + 2 + 3 + 4) / 4 = 2.5. Both diagonals
    // average to the same value, (1 + 4) / 2 and (2 + 3) / 2, so the way a cell is split does not
    // matter. Methods 0 and 4 are only compared between the two drivers.
    if (method >= 1 && method <= 3) {
      EXPECT_EQ(on_grid[0], 2.5) << "method " << method;
    }
  }
}
