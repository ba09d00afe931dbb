// Row kernels alone: tiles of rows against the row-by-row loop, and exact
// reads of the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "row_block.h"
#include "stats/row_extremes.h"
#include "stats/row_spread.h"
#include "test_support.h"

namespace {

// Tenths (whose sums round, so that the order of additions shows), ties,
// signed zeros, infinities, NA and NaN, from a fixed xorshift stream.
std::vector<double> awkward_values(std::size_t n, std::uint64_t seed) {
  // Two entries of 1e308 with the same sign overflow to infinity when added, and infinities of
  // opposite sign add to NaN, so sums reach those cases too.
  const double pool[] = {0.0,
                         -0.0,
                         1.0,
                         1.0,
                         -2.5,
                         1e308,
                         -1e308,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         r_na(),
                         std::nan("")};
  std::vector<double> v(n);
  // The seed must not be zero, because xorshift never leaves a zero state. The callers add
  // positive numbers to 7 and 99.
  Xorshift rng(seed);
  for (double& x : v) {
    const std::uint64_t r = rng.next();
    // One draw in four comes from the pool. Otherwise the top 24 bits, which fit an int, give
    // tenths from 0.0 to 19.9: a remainder of 137 becomes 13.7.
    x = r % 4 == 0 ? pool[(r >> 8) % 11]
                   : static_cast<double>(static_cast<int>(r >> 40) % 200) / 10.0;
  }
  return v;
}

// The row-by-row loops the tiled kernels must reproduce.
struct RowReference {
  // Borrowed column-major data: with nrow = 3, row 1 of column 2 is x[1 + 2 * 3] = x[7].
  const double* x;
  std::ptrdiff_t nrow, ncol;
  double at(std::ptrdiff_t r, std::ptrdiff_t j) const {
    return x[r + j * nrow];
  }

  double extreme(std::ptrdiff_t r, bool minimum) const {
    double m = at(r, 0);
    for (std::ptrdiff_t j = 1; j < ncol; ++j) {
      const double v = at(r, j);
      // Once m is NaN it stays, so the first missing value in the row keeps its bits. The strict
      // comparisons below also keep the earlier of two equal values, which settles 0.0 against
      // -0.0.
      if (m != m) break;
      if (v != v || (minimum ? v < m : v > m)) m = v;
    }
    return m;
  }
  double sum(std::ptrdiff_t r) const {
    // Starting from the first value instead of 0.0 keeps the sign of a row holding just -0.0, as
    // 0.0 + -0.0 is +0.0. It needs at least one column.
    double s = at(r, 0);
    for (std::ptrdiff_t j = 1; j < ncol; ++j) s = s + at(r, j);
    return s;
  }
  double squares(std::ptrdiff_t r, double centre) const {
    double s = 0.0;
    for (std::ptrdiff_t j = 0; j < ncol; ++j) {
      const double d = at(r, j) - centre;
      s = s + d * d;
    }
    return s;
  }
};

// A NaN is replaced by the default quiet NaN with the sign of v, which drops an NA payload.
double root(double v) {
  return v != v ? std::copysign(std::numeric_limits<double>::quiet_NaN(), v)
                : std::sqrt(v);
}

}  // namespace

// Row counts around the tile, in exactly sized heap arrays so that the
// sanitizer catches any read or write past them.
TEST(RowKernels, TilesMatchRowByRowLoopOnAwkwardValues) {
  for (std::ptrdiff_t ncol : {1, 2, 12, 13}) {
    // These counts give a lone row, a tile one row short, a full tile, one row left over, and
    // several tiles with a remainder.
    for (std::ptrdiff_t nrow :
         {std::ptrdiff_t{1}, kRowTile - 1, kRowTile, kRowTile + 1,
          3 * kRowTile + 3, std::ptrdiff_t{1001}}) {
      // The seed depends on nrow alone, so a narrower input holds the same leading columns as a
      // wider one with equal nrow.
      const std::vector<double> values =
          awkward_values(static_cast<std::size_t>(nrow * ncol), 7 + nrow);
      std::unique_ptr<double[]> x(new double[nrow * ncol]);
      std::memcpy(x.get(), values.data(), sizeof(double) * nrow * ncol);
      const std::vector<double> centre =
          awkward_values(static_cast<std::size_t>(nrow), 99 + ncol);
      std::unique_ptr<double[]> c(new double[nrow]);
      std::memcpy(c.get(), centre.data(), sizeof(double) * nrow);
      std::unique_ptr<double[]> lo(new double[nrow]), hi(new double[nrow]),
          sum(new double[nrow]), mean(new double[nrow]), sd(new double[nrow]),
          cov(new double[nrow]);
      row_min(x.get(), nrow, ncol, lo.get());
      row_max(x.get(), nrow, ncol, hi.get());
      row_sum(x.get(), nrow, ncol, sum.get());
      row_mean(x.get(), nrow, ncol, mean.get());
      row_sd(x.get(), nrow, ncol, c.get(), sd.get());
      row_cov(x.get(), nrow, ncol, c.get(), cov.get());

      const RowReference ref{x.get(), nrow, ncol};
      for (std::ptrdiff_t r = 0; r < nrow; ++r) {
        SCOPED_TRACE(::testing::Message()
                     << "row " << r << " of " << nrow << " x " << ncol);
        // Extremes are input values passed through, so even the kind of NaN must match. The
        // computed results below accept any NaN for a NaN.
        ASSERT_TRUE(same_bits(lo[r], ref.extreme(r, true)));
        ASSERT_TRUE(same_bits(hi[r], ref.extreme(r, false)));
        const double s = ref.sum(r);
        ASSERT_TRUE(same_value(sum[r], s));
        // The divisors 12 and 11 are fixed and do not follow ncol, so they also apply to 1, 2 and
        // 13 columns.
        ASSERT_TRUE(same_value(mean[r], s / 12.0));
        ASSERT_TRUE(same_value(sd[r], root(ref.squares(r, c[r]) / 11.0)));
        // row_sd takes c as the centre itself, whereas row_cov takes it as a total and divides by
        // 12 first: a total of 24 means a centre of 2.
        const double mu = c[r] / 12.0;
        ASSERT_TRUE(same_value(cov[r], root(ref.squares(r, mu) / 11.0) / mu));
        // The spread of a missing row is the default NaN, never NA.
        if (std::isnan(sd[r])) {
          // fabs clears the sign bit, so an NA payload is caught with either sign.
          ASSERT_FALSE(same_bits(std::fabs(sd[r]), r_na()));
        }
      }
    }
  }
}

TEST(RowKernels, FirstNaNDecidesExtremes) {
  const double na = r_na();
  const double nan = std::nan("");
  // Rows (3, NA, NaN, 1) and (3, NaN, NA, 1), column-major.
  const double x[8] = {3, 3, na, nan, nan, na, 1, 1};
  double lo[2], hi[2];
  row_min(x, 2, 4, lo);
  row_max(x, 2, 4, hi);
  // Minimum and maximum agree on a row with missing values: both return the first one, and neither
  // the later one nor the final 1 replaces it.
  EXPECT_TRUE(same_bits(lo[0], na));
  EXPECT_TRUE(same_bits(hi[0], na));
  EXPECT_TRUE(same_bits(lo[1], nan));
  EXPECT_TRUE(same_bits(hi[1], nan));
}

TEST(RowKernels, NoColumnsGiveZeroSpread) {
  double out[3];
  const double totals[3] = {12, -12, 0};
  // With zero columns the null inputs are allowed, and the empty sum gives sqrt(0 / 11) = 0.
  row_sd(nullptr, 3, 0, nullptr, out);
  for (double v : out) EXPECT_TRUE(same_bits(v, 0.0));
  // The totals give means of 1, -1 and 0, so the zero spread is divided into 0, -0.0 and 0 / 0 =
  // NaN.
  row_cov(nullptr, 3, 0, totals, out);
  EXPECT_TRUE(same_bits(out[0], 0.0));
  EXPECT_TRUE(same_bits(out[1], -0.0));
  EXPECT_TRUE(std::isnan(out[2]));
}
