// Quarter extremes, a tile of rows at a time.
#include "../strict_fp.h"

#include "../row_block.h"
#include "quarter_extremes.h"

namespace {

// The three months of quarter k and the grouping of their sum: months k and
// k + 1 first, then k + 2 (mod 12); the last quarter adds December to
// February before January.
constexpr int kQuarterMonths[12][3] = {
    {0, 1, 2}, {1, 2, 3}, {2, 3, 4},  {3, 4, 5},   {4, 5, 6},   {5, 6, 7},
    {6, 7, 8}, {7, 8, 9}, {8, 9, 10}, {9, 10, 11}, {10, 11, 0}, {1, 11, 0}};

// Keeps the first NaN ever offered; a non-NaN `seen` means none yet.
inline double first_nan(double seen, double v) noexcept {
  return ((seen == seen) & (v != v)) ? v : seen;
}

// What the quarters so far have chosen for each row of a tile.
struct QuarterPicks {
  double warm_t[kRowTile], cold_t[kRowTile], warm_p[kRowTile], cold_p[kRowTile];
  double wet_p[kRowTile], dry_p[kRowTile], wet_t[kRowTile], dry_t[kRowTile];
  double nan_t[kRowTile], nan_p[kRowTile];
};

// t and p point at the tile's first row in month 0.
template <class Count>
OMBRELUX_INLINE void quarter_tile(const double* __restrict t,
                                  const double* __restrict p,
                                  std::ptrdiff_t nrow, Count n,
                                  double* __restrict out) noexcept {
  QuarterPicks q;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double tq = ((t[r] + t[r + nrow]) + t[r + 2 * nrow]) / 3.0;
    const double pq = (p[r] + p[r + nrow]) + p[r + 2 * nrow];
    q.warm_t[r] = q.cold_t[r] = q.wet_t[r] = q.dry_t[r] = tq;
    q.warm_p[r] = q.cold_p[r] = q.wet_p[r] = q.dry_p[r] = pq;
    q.nan_t[r] = first_nan(0.0, tq);
    q.nan_p[r] = first_nan(0.0, pq);
  }
  // Unrolled, each quarter's months are fixed offsets worked out once.
#pragma GCC unroll 11
  for (int k = 1; k < 12; ++k) {
    const std::ptrdiff_t m0 = kQuarterMonths[k][0] * nrow;
    const std::ptrdiff_t m1 = kQuarterMonths[k][1] * nrow;
    const std::ptrdiff_t m2 = kQuarterMonths[k][2] * nrow;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
      const double tq = ((t[m0 + r] + t[m1 + r]) + t[m2 + r]) / 3.0;
      const double pq = (p[m0 + r] + p[m1 + r]) + p[m2 + r];
      // Strict tests: ties go to the earliest quarter, and a NaN never
      // wins. Every new value is worked out before any is stored: with a
      // store between them GCC turns the selects into conditional stores
      // and stops vectorising.
      const bool warmer = tq > q.warm_t[r];
      const bool colder = tq < q.cold_t[r];
      const bool wetter = pq > q.wet_p[r];
      const bool drier = pq < q.dry_p[r];
      const double warm_t = warmer ? tq : q.warm_t[r];
      const double warm_p = warmer ? pq : q.warm_p[r];
      const double cold_t = colder ? tq : q.cold_t[r];
      const double cold_p = colder ? pq : q.cold_p[r];
      const double wet_p = wetter ? pq : q.wet_p[r];
      const double wet_t = wetter ? tq : q.wet_t[r];
      const double dry_p = drier ? pq : q.dry_p[r];
      const double dry_t = drier ? tq : q.dry_t[r];
      const double nan_t = first_nan(q.nan_t[r], tq);
      const double nan_p = first_nan(q.nan_p[r], pq);
      q.warm_t[r] = warm_t;
      q.warm_p[r] = warm_p;
      q.cold_t[r] = cold_t;
      q.cold_p[r] = cold_p;
      q.wet_p[r] = wet_p;
      q.wet_t[r] = wet_t;
      q.dry_p[r] = dry_p;
      q.dry_t[r] = dry_t;
      q.nan_t[r] = nan_t;
      q.nan_p[r] = nan_p;
    }
  }
  // A missing quarter temperature (or precipitation) makes the whole
  // temperature-chosen (or precipitation-chosen) half missing, whichever
  // month it falls in.
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const bool t_missing = q.nan_t[r] != q.nan_t[r];
    const bool p_missing = q.nan_p[r] != q.nan_p[r];
    out[r + 0 * nrow] = t_missing ? q.nan_t[r] : q.warm_t[r];
    out[r + 1 * nrow] = t_missing ? q.nan_t[r] : q.cold_t[r];
    out[r + 2 * nrow] = t_missing ? q.nan_t[r] : q.warm_p[r];
    out[r + 3 * nrow] = t_missing ? q.nan_t[r] : q.cold_p[r];
    out[r + 4 * nrow] = p_missing ? q.nan_p[r] : q.wet_p[r];
    out[r + 5 * nrow] = p_missing ? q.nan_p[r] : q.dry_p[r];
    out[r + 6 * nrow] = p_missing ? q.nan_p[r] : q.wet_t[r];
    out[r + 7 * nrow] = p_missing ? q.nan_p[r] : q.dry_t[r];
  }
}

// Bound by its arithmetic, not by memory, so the AVX2 variant, with twice
// the lanes and a blend in one instruction, gains most here
// (bench/vector_variants.sh).
OMBRELUX_VECTOR_CLONES void quarter_rows(const double* tmean,
                                         const double* prec,
                                         std::ptrdiff_t nrow,
                                         double* out) noexcept {
  for_each_row_tile(
      nrow, [=](std::ptrdiff_t first, auto n) noexcept OMBRELUX_INLINE_LAMBDA {
        quarter_tile(tmean + first, prec + first, nrow, n, out + first);
      });
}

}  // namespace

void quarter_extremes(const double* tmean, const double* prec,
                      std::ptrdiff_t nrow, double* out) noexcept {
  quarter_rows(tmean, prec, nrow, out);
}
