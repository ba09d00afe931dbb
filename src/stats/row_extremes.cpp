// Row extremes and totals, a tile of rows at a time.
#include "../strict_fp.h"

#include "row_extremes.h"
#include "../row_block.h"

namespace {

// A missing value anywhere in the row is the answer: the first NaN met in
// column order, kept bit for bit. Without NaN, strict comparisons keep the
// earliest of tied values (this is what tells -0 from +0). Both tests are
// always evaluated (& rather than &&) so that the choice compiles to a
// branch-free select.
inline double keep_min(double m, double v) noexcept {
  return ((m == m) & !(v >= m)) ? v : m;
}

inline double keep_max(double m, double v) noexcept {
  return ((m == m) & !(v <= m)) ? v : m;
}

inline double add(double s, double v) noexcept { return s + v; }

inline double as_is(double s) noexcept { return s; }

// The mean divides the total by 12 whatever ncol is: columns are months.
inline double twelfth(double s) noexcept { return s / 12.0; }

// Folds the columns of n rows, starting from column 0 itself (so a row of -0
// sums to -0), and stores Finish of each. x points at the tile's first row
// in column 0.
template <double (*Fold)(double, double) noexcept,
          double (*Finish)(double) noexcept, class Count>
inline void fold_tile(const double* __restrict x, std::ptrdiff_t nrow,
                      std::ptrdiff_t ncol, Count n,
                      double* __restrict out) noexcept {
  double acc[kRowTile];
  for (std::ptrdiff_t t = 0; t < n; ++t) acc[t] = x[t];
  for (std::ptrdiff_t j = 1; j < ncol; ++j) {
    const double* col = x + j * nrow;
    for (std::ptrdiff_t t = 0; t < n; ++t) acc[t] = Fold(acc[t], col[t]);
  }
  for (std::ptrdiff_t t = 0; t < n; ++t) out[t] = Finish(acc[t]);
}

template <double (*Fold)(double, double) noexcept,
          double (*Finish)(double) noexcept>
void fold_rows(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
               double* out) noexcept {
  for_each_row_tile(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    fold_tile<Fold, Finish>(x + first, nrow, ncol, n, out + first);
  });
}

}  // namespace

void row_min(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  fold_rows<keep_min, as_is>(x, nrow, ncol, out);
}

void row_max(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  fold_rows<keep_max, as_is>(x, nrow, ncol, out);
}

void row_sum(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  fold_rows<add, as_is>(x, nrow, ncol, out);
}

void row_mean(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
              double* out) noexcept {
  fold_rows<add, twelfth>(x, nrow, ncol, out);
}
