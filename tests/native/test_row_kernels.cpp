// Row kernels alone: block boundaries and exact reads of the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "row_block.h"
#include "stats/row_extremes.h"
#include "stats/row_spread.h"

namespace {

// A row-by-row sum, the order the blocked kernels must reproduce.
double plain_row_sum(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                     std::ptrdiff_t r) {
  double s = x[r];
  for (std::ptrdiff_t j = 1; j < ncol; ++j) s = s + x[r + j * nrow];
  return s;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Row counts around the block size, in exactly sized heap arrays so that the
// sanitizer catches any read or write past them.
TEST(RowKernels, BlockBoundariesMatchRowByRowLoop) {
  const std::ptrdiff_t ncol = 12;
  for (std::ptrdiff_t nrow : {std::ptrdiff_t{1}, kRowBlock - 1, kRowBlock,
                              kRowBlock + 1, 3 * kRowBlock + 7}) {
    std::unique_ptr<double[]> x(new double[nrow * ncol]);
    for (std::ptrdiff_t i = 0; i < nrow * ncol; ++i)
      x[i] = std::sin(0.37 * static_cast<double>(i)) * 1e3;
    std::unique_ptr<double[]> sum(new double[nrow]), mean(new double[nrow]),
        sd(new double[nrow]);
    row_sum(x.get(), nrow, ncol, sum.get());
    row_mean(x.get(), nrow, ncol, mean.get());
    row_sd(x.get(), nrow, ncol, mean.get(), sd.get());
    for (std::ptrdiff_t r = 0; r < nrow; ++r) {
      const double s = plain_row_sum(x.get(), nrow, ncol, r);
      ASSERT_TRUE(same_bits(sum[r], s)) << "row " << r << " of " << nrow;
      ASSERT_TRUE(same_bits(mean[r], s / 12.0)) << "row " << r;
      double ss = 0.0;
      for (std::ptrdiff_t j = 0; j < ncol; ++j) {
        const double d = x[r + j * nrow] - mean[r];
        ss = ss + d * d;
      }
      ASSERT_TRUE(same_bits(sd[r], std::sqrt(ss / 11.0))) << "row " << r;
    }
  }
}

TEST(RowKernels, FirstNaNDecidesExtremes) {
  const double na = [] {
    // R's NA: a NaN whose low word is 1954.
    const unsigned long long bits = 0x7FF00000000007A2ULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }();
  const double nan = std::nan("");
  // Rows (3, NA, NaN, 1) and (3, NaN, NA, 1), column-major.
  const double x[8] = {3, 3, na, nan, nan, na, 1, 1};
  double lo[2], hi[2];
  row_min(x, 2, 4, lo);
  row_max(x, 2, 4, hi);
  EXPECT_TRUE(same_bits(lo[0], na));
  EXPECT_TRUE(same_bits(hi[0], na));
  EXPECT_TRUE(same_bits(lo[1], nan));
  EXPECT_TRUE(same_bits(hi[1], nan));
}

TEST(RowKernels, NoColumnsGiveZeroSpread) {
  double out[3];
  const double totals[3] = {12, -12, 0};
  row_sd(nullptr, 3, 0, nullptr, out);
  for (double v : out) EXPECT_TRUE(same_bits(v, 0.0));
  row_cov(nullptr, 3, 0, totals, out);
  EXPECT_TRUE(same_bits(out[0], 0.0));
  EXPECT_TRUE(same_bits(out[1], -0.0));
  EXPECT_TRUE(std::isnan(out[2]));
}
