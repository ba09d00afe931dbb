// Monthly mean temperature and mean diurnal range, a tile of rows at a time.
#include "../strict_fp.h"

#include "../row_block.h"
#include "monthly_temperature.h"

namespace {

// The sum comes before the halving, so two huge values overflow to infinity
// rather than giving their mean.
template <class Count>
inline void half_sum_tile(const double* __restrict tmax,
                          const double* __restrict tmin, Count n,
                          double* __restrict out) noexcept {
  for (std::ptrdiff_t t = 0; t < n; ++t) out[t] = (tmax[t] + tmin[t]) * 0.5;
}

// A sum of monthly differences from +0, not a difference of two totals.
// tmax and tmin point at the tile's first row in column 0.
template <class Count>
OMBRELUX_INLINE void diurnal_range_tile(const double* __restrict tmax,
                                        const double* __restrict tmin,
                                        std::ptrdiff_t nrow,
                                        std::ptrdiff_t ncol, Count n,
                                        double* __restrict out) noexcept {
  double s[kRowTile];
  for (std::ptrdiff_t t = 0; t < n; ++t) s[t] = 0.0;
  for (std::ptrdiff_t j = 0; j < ncol; ++j) {
    const double* a = tmax + j * nrow;
    const double* b = tmin + j * nrow;
    for (std::ptrdiff_t t = 0; t < n; ++t) s[t] = s[t] + (a[t] - b[t]);
  }
  for (std::ptrdiff_t t = 0; t < n; ++t) out[t] = s[t] / 12.0;
}

// Also compiled for AVX2: twice the rows per instruction still pays while
// the 24 input columns stream from memory (bench/vector_variants.sh).
OMBRELUX_VECTOR_CLONES void diurnal_range_rows(const double* tmax,
                                               const double* tmin,
                                               std::ptrdiff_t nrow,
                                               std::ptrdiff_t ncol,
                                               double* out) noexcept {
  for_each_row_tile(nrow, [=](std::ptrdiff_t first,
                              auto n) noexcept OMBRELUX_INLINE_LAMBDA {
    diurnal_range_tile(tmax + first, tmin + first, nrow, ncol, n, out + first);
  });
}

}  // namespace

// The elements are independent: they are tiled like the rows of one column.
void monthly_mean_temperature(const double* tmax, const double* tmin,
                              std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                              double* out) noexcept {
  for_each_row_tile(nrow * ncol, [=](std::ptrdiff_t first, auto n) noexcept {
    half_sum_tile(tmax + first, tmin + first, n, out + first);
  });
}

void mean_diurnal_range(const double* tmax, const double* tmin,
                        std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                        double* out) noexcept {
  diurnal_range_rows(tmax, tmin, nrow, ncol, out);
}
