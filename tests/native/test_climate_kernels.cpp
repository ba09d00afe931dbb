// Climate kernels alone: tiles of rows against the row-by-row loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "climate/monthly_temperature.h"
#include "climate/quarter_extremes.h"
#include "row_block.h"
#include "test_support.h"

namespace {

// Mostly ties on a coarse grid of tenths (whose sums round, so that the
// grouping of additions shows), with signed zeros, infinities and NaN.
std::unique_ptr<double[]> awkward_months(std::ptrdiff_t n, std::uint64_t seed) {
  const double pool[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::nan("")};
  std::unique_ptr<double[]> v(new double[n]);
  Xorshift rng(seed);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::uint64_t r = rng.next();
    v[i] = r % 50 == 0 ? pool[(r >> 8) % 5]
                       : static_cast<double>(static_cast<int>(r >> 40) % 40) / 10.0;
  }
  return v;
}

// One row's eight columns by the quarter rules, written plainly.
void reference_row(const double* t, const double* p, std::ptrdiff_t nrow,
                   double* row) {
  static const int months[12][3] = {
      {0, 1, 2}, {1, 2, 3}, {2, 3, 4},  {3, 4, 5},   {4, 5, 6},   {5, 6, 7},
      {6, 7, 8}, {7, 8, 9}, {8, 9, 10}, {9, 10, 11}, {10, 11, 0}, {1, 11, 0}};
  double tq[12], pq[12];
  for (int k = 0; k < 12; ++k) {
    const int* m = months[k];
    tq[k] = ((t[m[0] * nrow] + t[m[1] * nrow]) + t[m[2] * nrow]) / 3.0;
    pq[k] = (p[m[0] * nrow] + p[m[1] * nrow]) + p[m[2] * nrow];
  }
  int warm = 0, cold = 0, wet = 0, dry = 0;
  for (int k = 1; k < 12; ++k) {
    if (tq[k] > tq[warm]) warm = k;
    if (tq[k] < tq[cold]) cold = k;
    if (pq[k] > pq[wet]) wet = k;
    if (pq[k] < pq[dry]) dry = k;
  }
  const double picked[8] = {tq[warm], tq[cold], pq[warm], pq[cold],
                            pq[wet],  pq[dry],  tq[wet],  tq[dry]};
  std::memcpy(row, picked, sizeof picked);
  for (int k = 0; k < 12; ++k)
    if (tq[k] != tq[k]) {
      for (int c = 0; c < 4; ++c) row[c] = tq[k];
      break;
    }
  for (int k = 0; k < 12; ++k)
    if (pq[k] != pq[k]) {
      for (int c = 4; c < 8; ++c) row[c] = pq[k];
      break;
    }
}

}  // namespace

// Every row is the same year shifted by its row index, so neighbouring rows
// of a tile pick different quarters; the last tile is short.
TEST(QuarterExtremes, RowsOfATileKeepTheirOwnQuarters) {
  const std::ptrdiff_t nrow = 3 * kRowTile + 3;
  std::unique_ptr<double[]> t(new double[12 * nrow]), p(new double[12 * nrow]),
      out(new double[8 * nrow]);
  for (std::ptrdiff_t r = 0; r < nrow; ++r)
    for (int m = 0; m < 12; ++m) {
      const int shifted = static_cast<int>((m + r) % 12);
      t[r + m * nrow] = shifted;       // warmest: months with shifted 9..11
      p[r + m * nrow] = 11 - shifted;  // wettest: months with shifted 0..2
    }
  quarter_extremes(t.get(), p.get(), nrow, out.get());
  for (std::ptrdiff_t r = 0; r < nrow; ++r) {
    EXPECT_EQ(out[r + 0 * nrow], 10.0) << r;  // (9 + 10 + 11) / 3
    EXPECT_EQ(out[r + 1 * nrow], 1.0) << r;   // (0 + 1 + 2) / 3
    EXPECT_EQ(out[r + 4 * nrow], 30.0) << r;
    EXPECT_EQ(out[r + 5 * nrow], 3.0) << r;
  }
}

// Ties everywhere and the odd missing or infinite month, over row counts
// around the tile, in exactly sized arrays for the sanitizer.
TEST(ClimateKernels, TilesMatchRowByRowLoopOnAwkwardValues) {
  for (std::ptrdiff_t nrow :
       {std::ptrdiff_t{1}, kRowTile - 1, kRowTile, kRowTile + 1,
        3 * kRowTile + 3, std::ptrdiff_t{1001}}) {
    const auto a = awkward_months(12 * nrow, 3 + nrow);
    const auto b = awkward_months(12 * nrow, 5 + nrow);
    std::unique_ptr<double[]> wwcd(new double[8 * nrow]),
        tmean(new double[12 * nrow]), range(new double[nrow]);
    quarter_extremes(a.get(), b.get(), nrow, wwcd.get());
    monthly_mean_temperature(a.get(), b.get(), nrow, 12, tmean.get());
    mean_diurnal_range(a.get(), b.get(), nrow, 12, range.get());
    for (std::ptrdiff_t r = 0; r < nrow; ++r) {
      SCOPED_TRACE(::testing::Message() << "row " << r << " of " << nrow);
      double row[8];
      reference_row(a.get() + r, b.get() + r, nrow, row);
      for (int c = 0; c < 8; ++c)
        ASSERT_TRUE(same_value(wwcd[r + c * nrow], row[c])) << "column " << c;
      double s = 0.0;
      for (int m = 0; m < 12; ++m) {
        const std::ptrdiff_t i = r + m * nrow;
        ASSERT_TRUE(same_value(tmean[i], (a[i] + b[i]) * 0.5));
        s = s + (a[i] - b[i]);
      }
      ASSERT_TRUE(same_value(range[r], s / 12.0));
    }
  }
}

TEST(MonthlyTemperature, ZeroColumnsGivePositiveZeroRange) {
  double out[2] = {1, 1};
  mean_diurnal_range(nullptr, nullptr, 2, 0, out);
  EXPECT_TRUE(same_bits(out[0], 0.0));
  EXPECT_TRUE(same_bits(out[1], 0.0));
}
