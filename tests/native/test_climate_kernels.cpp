// Climate kernels alone: quarter sums across block boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "climate/monthly_temperature.h"
#include "climate/quarter_extremes.h"
#include "row_block.h"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Every row is the same year shifted by its row index, so each row's warmest
// quarter moves; rows span several blocks.
TEST(QuarterExtremes, RowsAcrossBlocksKeepTheirOwnQuarters) {
  const std::ptrdiff_t nrow = 2 * kRowBlock + 5;
  std::unique_ptr<double[]> t(new double[12 * nrow]), p(new double[12 * nrow]),
      out(new double[8 * nrow]);
  for (std::ptrdiff_t r = 0; r < nrow; ++r)
    for (int m = 0; m < 12; ++m) {
      const int shifted = static_cast<int>((m + r) % 12);
      t[r + m * nrow] = shifted;         // warmest: months with shifted 9..11
      p[r + m * nrow] = 11 - shifted;    // wettest: months with shifted 0..2
    }
  quarter_extremes(t.get(), p.get(), nrow, out.get());
  for (std::ptrdiff_t r = 0; r < nrow; ++r) {
    EXPECT_EQ(out[r + 0 * nrow], 10.0) << r;       // (9 + 10 + 11) / 3
    EXPECT_EQ(out[r + 1 * nrow], 1.0) << r;        // (0 + 1 + 2) / 3
    EXPECT_EQ(out[r + 4 * nrow], 30.0) << r;
    EXPECT_EQ(out[r + 5 * nrow], 3.0) << r;
  }
}

TEST(MonthlyTemperature, ZeroColumnsGivePositiveZeroRange) {
  double out[2] = {1, 1};
  mean_diurnal_range(nullptr, nullptr, 2, 0, out);
  EXPECT_TRUE(same_bits(out[0], 0.0));
  EXPECT_TRUE(same_bits(out[1], 0.0));
}
