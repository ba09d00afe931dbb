// Monthly mean temperature and mean diurnal range.
#include "../strict_fp.h"

#include "../row_block.h"
#include "monthly_temperature.h"

// The sum comes before the halving, so two huge values overflow to infinity
// rather than giving their mean.
void monthly_mean_temperature(const double* __restrict tmax,
                              const double* __restrict tmin,
                              std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                              double* __restrict out) noexcept {
  const std::ptrdiff_t n = nrow * ncol;
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = (tmax[i] + tmin[i]) * 0.5;
}

// A sum of monthly differences from +0, not a difference of two totals.
void mean_diurnal_range(const double* __restrict tmax,
                        const double* __restrict tmin, std::ptrdiff_t nrow,
                        std::ptrdiff_t ncol, double* __restrict out) noexcept {
  for (std::ptrdiff_t first = 0; first < nrow; first += kRowBlock) {
    const std::ptrdiff_t n = row_block_length(first, nrow);
    double* __restrict s = out + first;
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = 0.0;
    for (std::ptrdiff_t j = 0; j < ncol; ++j) {
      const double* __restrict a = tmax + j * nrow + first;
      const double* __restrict b = tmin + j * nrow + first;
      for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = s[r] + (a[r] - b[r]);
    }
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = s[r] / 12.0;
  }
}
