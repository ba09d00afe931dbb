// Sums of squared deviations about a given centre, a tile of rows at a time.
#include "../strict_fp.h"

#include <cmath>
#include <limits>

#include "../row_block.h"
#include "row_spread.h"

namespace {

// The square root of a NaN is the default quiet NaN with the sign of its
// argument, so a row holding NA gives NaN, not NA.
inline double root(double v) noexcept {
  const double r = std::sqrt(v);
  return v != v ? std::copysign(std::numeric_limits<double>::quiet_NaN(), v)
                : r;
}

// s[t] = sum over the columns of (x[t, j] - centre[t])^2, from +0, formed as
// difference, then square, then addition. x points at the tile's first row.
template <class Count>
inline void squared_deviations(const double* __restrict x, std::ptrdiff_t nrow,
                               std::ptrdiff_t ncol, Count n,
                               const double* centre, double* s) noexcept {
  for (std::ptrdiff_t t = 0; t < n; ++t) s[t] = 0.0;
  for (std::ptrdiff_t j = 0; j < ncol; ++j) {
    const double* col = x + j * nrow;
    for (std::ptrdiff_t t = 0; t < n; ++t) {
      const double d = col[t] - centre[t];
      s[t] = s[t] + d * d;
    }
  }
}

void sd_rows(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             const double* means, double* out) noexcept {
  for_each_row_tile(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    double s[kRowTile];
    squared_deviations(x + first, nrow, ncol, n, means + first, s);
    for (std::ptrdiff_t t = 0; t < n; ++t) out[first + t] = root(s[t] / 11.0);
  });
}

void cov_rows(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
              const double* totals, double* out) noexcept {
  for_each_row_tile(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    double mean[kRowTile];
    double s[kRowTile];
    for (std::ptrdiff_t t = 0; t < n; ++t) mean[t] = totals[first + t] / 12.0;
    squared_deviations(x + first, nrow, ncol, n, mean, s);
    for (std::ptrdiff_t t = 0; t < n; ++t)
      out[first + t] = root(s[t] / 11.0) / mean[t];
  });
}

}  // namespace

void row_sd(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
            const double* means, double* out) noexcept {
  // Without columns the sum stays +0 and the means are never read.
  if (ncol == 0) {
    for (std::ptrdiff_t r = 0; r < nrow; ++r) out[r] = 0.0;
    return;
  }
  sd_rows(x, nrow, ncol, means, out);
}

void row_cov(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             const double* totals, double* out) noexcept {
  cov_rows(x, nrow, ncol, totals, out);
}
