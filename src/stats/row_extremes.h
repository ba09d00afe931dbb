// Row minimum, maximum, total and mean of a column-major monthly matrix.
#ifndef OMBRELUX_ROW_EXTREMES_H
#define OMBRELUX_ROW_EXTREMES_H

#include <cstddef>

// Each writes out[0 .. nrow-1]; x holds nrow * ncol values and ncol >= 1
// whenever nrow >= 1.
void row_min(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept;
void row_max(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept;
void row_sum(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
             double* out) noexcept;
// The row total divided by 12, whatever ncol is: columns are months.
void row_mean(const double* x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
              double* out) noexcept;

#endif
