// Row standard deviation about given means, and coefficient of variation
// from given yearly totals. Both divide by 11 whatever ncol is.
#ifndef OMBRELUX_ROW_SPREAD_H
#define OMBRELUX_ROW_SPREAD_H

#include <cstddef>

// means and totals hold at least nrow values; ncol may be 0.
void row_sd(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
            const double* means, double* out) noexcept;
void row_cov(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             const double* totals, double* out) noexcept;

#endif
