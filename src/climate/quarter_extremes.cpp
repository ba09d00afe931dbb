// Quarter extremes, one quarter at a time across a block of rows.
#include "../strict_fp.h"

#include "../row_block.h"
#include "quarter_extremes.h"

namespace {

// The three months of quarter k and the grouping of their sum: months k and
// k + 1 first, then k + 2 (mod 12); the last quarter adds December to
// February before January.
constexpr int kQuarterMonths[12][3] = {
    {0, 1, 2}, {1, 2, 3},  {2, 3, 4},   {3, 4, 5},  {4, 5, 6},  {5, 6, 7},
    {6, 7, 8}, {7, 8, 9}, {8, 9, 10}, {9, 10, 11}, {10, 11, 0}, {1, 11, 0}};

// Keeps the first NaN ever offered; a non-NaN `seen` means none yet.
inline double first_nan(double seen, double v) noexcept {
  return (seen == seen && v != v) ? v : seen;
}

}  // namespace

void quarter_extremes(const double* tmean, const double* prec,
                      std::ptrdiff_t nrow, double* out) noexcept {
  double nan_t[kRowBlock];
  double nan_p[kRowBlock];
  for (std::ptrdiff_t first = 0; first < nrow; first += kRowBlock) {
    const std::ptrdiff_t n = row_block_length(first, nrow);
    double* __restrict c[8];
    for (int q = 0; q < 8; ++q) c[q] = out + q * nrow + first;

    for (int k = 0; k < 12; ++k) {
      const double* __restrict t0 = tmean + kQuarterMonths[k][0] * nrow + first;
      const double* __restrict t1 = tmean + kQuarterMonths[k][1] * nrow + first;
      const double* __restrict t2 = tmean + kQuarterMonths[k][2] * nrow + first;
      const double* __restrict p0 = prec + kQuarterMonths[k][0] * nrow + first;
      const double* __restrict p1 = prec + kQuarterMonths[k][1] * nrow + first;
      const double* __restrict p2 = prec + kQuarterMonths[k][2] * nrow + first;
      if (k == 0) {
        for (std::ptrdiff_t r = 0; r < n; ++r) {
          const double tq = ((t0[r] + t1[r]) + t2[r]) / 3.0;
          const double pq = (p0[r] + p1[r]) + p2[r];
          nan_t[r] = first_nan(0.0, tq);
          nan_p[r] = first_nan(0.0, pq);
          c[0][r] = c[1][r] = c[6][r] = c[7][r] = tq;
          c[2][r] = c[3][r] = c[4][r] = c[5][r] = pq;
        }
        continue;
      }
      for (std::ptrdiff_t r = 0; r < n; ++r) {
        const double tq = ((t0[r] + t1[r]) + t2[r]) / 3.0;
        const double pq = (p0[r] + p1[r]) + p2[r];
        nan_t[r] = first_nan(nan_t[r], tq);
        nan_p[r] = first_nan(nan_p[r], pq);
        // Strict tests: ties go to the earliest quarter.
        const bool warmer = tq > c[0][r];
        const bool colder = tq < c[1][r];
        const bool wetter = pq > c[4][r];
        const bool drier = pq < c[5][r];
        c[0][r] = warmer ? tq : c[0][r];
        c[2][r] = warmer ? pq : c[2][r];
        c[1][r] = colder ? tq : c[1][r];
        c[3][r] = colder ? pq : c[3][r];
        c[4][r] = wetter ? pq : c[4][r];
        c[6][r] = wetter ? tq : c[6][r];
        c[5][r] = drier ? pq : c[5][r];
        c[7][r] = drier ? tq : c[7][r];
      }
    }

    // A missing quarter temperature (or precipitation) makes the whole
    // temperature-chosen (or precipitation-chosen) half missing, whichever
    // month it falls in.
    for (std::ptrdiff_t r = 0; r < n; ++r) {
      if (nan_t[r] != nan_t[r]) c[0][r] = c[1][r] = c[2][r] = c[3][r] = nan_t[r];
      if (nan_p[r] != nan_p[r]) c[4][r] = c[5][r] = c[6][r] = c[7][r] = nan_p[r];
    }
  }
}
