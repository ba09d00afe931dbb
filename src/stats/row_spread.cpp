// Sums of squared deviations about a given centre, column by column in
// blocks of rows.
#include "../strict_fp.h"

#include <cmath>
#include <limits>

#include "../row_block.h"
#include "row_spread.h"

namespace {

// The square root of a NaN is the default quiet NaN with the sign of its
// argument, so a row holding NA gives NaN, not NA.
inline double root(double v) noexcept {
  if (v != v)
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), v);
  return std::sqrt(v);
}

// s[r] = sum over the columns of (x[r, j] - centre[r])^2, from +0, formed as
// difference, then square, then addition.
inline void squared_deviations(const double* __restrict x, std::ptrdiff_t nrow,
                               std::ptrdiff_t ncol, std::ptrdiff_t first,
                               std::ptrdiff_t n,
                               const double* __restrict centre,
                               double* __restrict s) noexcept {
  for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = 0.0;
  for (std::ptrdiff_t j = 0; j < ncol; ++j) {
    const double* __restrict col = x + j * nrow + first;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
      const double d = col[r] - centre[r];
      s[r] = s[r] + d * d;
    }
  }
}

}  // namespace

void row_sd(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
            const double* means, double* out) noexcept {
  for (std::ptrdiff_t first = 0; first < nrow; first += kRowBlock) {
    const std::ptrdiff_t n = row_block_length(first, nrow);
    double* s = out + first;
    squared_deviations(x, nrow, ncol, first, n, means + first, s);
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = root(s[r] / 11.0);
  }
}

void row_cov(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             const double* totals, double* out) noexcept {
  double mean[kRowBlock];
  for (std::ptrdiff_t first = 0; first < nrow; first += kRowBlock) {
    const std::ptrdiff_t n = row_block_length(first, nrow);
    for (std::ptrdiff_t r = 0; r < n; ++r) mean[r] = totals[first + r] / 12.0;
    double* s = out + first;
    squared_deviations(x, nrow, ncol, first, n, mean, s);
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = root(s[r] / 11.0) / mean[r];
  }
}
