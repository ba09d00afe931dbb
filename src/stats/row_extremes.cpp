// Row extremes and totals, accumulated column by column in blocks of rows.
#include "../strict_fp.h"

#include "row_extremes.h"
#include "../row_block.h"

namespace {

// A missing value anywhere in the row is the answer: the first NaN met in
// column order, kept bit for bit. Without NaN, strict comparisons keep the
// earliest of tied values (this is what tells -0 from +0).
inline double keep_min(double m, double v) noexcept {
  return ((m == m) & !(v >= m)) ? v : m;
}

inline double keep_max(double m, double v) noexcept {
  return ((m == m) & !(v <= m)) ? v : m;
}

// Restrict holds only for parameters, so the loops live in functions: with
// the input and the result known apart, GCC needs no overlap test to
// vectorise them.
template <double (*Keep)(double, double) noexcept, class Count>
inline void extreme_block(const double* __restrict x, std::ptrdiff_t nrow,
                          std::ptrdiff_t ncol, std::ptrdiff_t first, Count n,
                          double* __restrict m) noexcept {
  const double* col0 = x + first;
  for (std::ptrdiff_t r = 0; r < n; ++r) m[r] = col0[r];
  for (std::ptrdiff_t j = 1; j < ncol; ++j) {
    const double* col = x + j * nrow + first;
    for (std::ptrdiff_t r = 0; r < n; ++r) m[r] = Keep(m[r], col[r]);
  }
}

template <double (*Keep)(double, double) noexcept>
void reduce_extreme(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                    double* out) noexcept {
  for_each_row_block(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    extreme_block<Keep>(x, nrow, ncol, first, n, out + first);
  });
}

// Sums rows first .. first+n-1 into s, starting from the first value itself
// rather than from zero, so that a row of -0 sums to -0.
template <class Count>
inline void sum_block(const double* __restrict x, std::ptrdiff_t nrow,
                      std::ptrdiff_t ncol, std::ptrdiff_t first, Count n,
                      double* __restrict s) noexcept {
  const double* col0 = x + first;
  for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = col0[r];
  for (std::ptrdiff_t j = 1; j < ncol; ++j) {
    const double* col = x + j * nrow + first;
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = s[r] + col[r];
  }
}

}  // namespace

void row_min(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  reduce_extreme<keep_min>(x, nrow, ncol, out);
}

void row_max(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  reduce_extreme<keep_max>(x, nrow, ncol, out);
}

void row_sum(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept {
  for_each_row_block(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    sum_block(x, nrow, ncol, first, n, out + first);
  });
}

void row_mean(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
              double* out) noexcept {
  for_each_row_block(nrow, [=](std::ptrdiff_t first, auto n) noexcept {
    double* s = out + first;
    sum_block(x, nrow, ncol, first, n, s);
    for (std::ptrdiff_t r = 0; r < n; ++r) s[r] = s[r] / 12.0;
  });
}
