// Call frames of the row statistics.
#include "../stats/row_extremes.h"
#include "../stats/row_spread.h"
#include "call_frame.h"

namespace {

using RowReduction = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t,
                              double*) noexcept;

// Shared body of the four one-argument statistics. The kernel is called once for the whole matrix,
// so going through a function pointer adds no call per row.
SEXP reduce_rows(SEXP x_arg, const char* routine, RowReduction reduce) {
  Protections frame;
  const double* x;
  SEXP x_coerced = protect_as_double(x_arg, &x, &frame);
  const MatrixSize size = read_matrix_size(x_coerced, routine, "x");
  // A 5 x 0 matrix passes here, as it claims 0 values; hence the separate column test below.
  require_dim_values(x_coerced, size, routine, "x");
  // Column 0 is read for every row.
  if (size.nrow > 0 && size.ncol < 1)
    Rf_errorcall(R_NilValue, "%s: `x` has %d rows but no columns; it needs at least one.",
             routine, size.nrow);
  // A matrix without rows gets past the checks and yields an empty vector, not an error.
  SEXP result = frame.keep(Rf_allocVector(REALSXP, size.nrow));
  reduce(x, size.nrow, size.ncol, result_data(result));
  frame.release();
  return result;
}

using RowSpread = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t,
                           const double*, double*) noexcept;

SEXP spread_rows(SEXP x_arg, SEXP centre_arg, const char* routine,
                 const char* centre_name, RowSpread spread) {
  Protections frame;
  const double* x;
  SEXP x_coerced = protect_as_double(x_arg, &x, &frame);
  const MatrixSize size = read_matrix_size(x_coerced, routine, "x");
  require_dim_values(x_coerced, size, routine, "x");
  const double* centre;
  SEXP centre_coerced = protect_as_double(centre_arg, &centre, &frame);
  // One value per row, not per element: a 5 x 12 matrix needs 5 values here, and extra ones are
  // accepted.
  require_length(centre_coerced, size.nrow, routine, centre_name,
                 "one per row of `x`");
  SEXP result = frame.keep(Rf_allocVector(REALSXP, size.nrow));
  spread(x, size.nrow, size.ncol, centre, result_data(result));
  frame.release();
  return result;
}

}  // namespace

// The string is the routine name shown in error messages, so it has to change together with the
// function name.
SEXP rowMin(SEXP x) { return reduce_rows(x, "rowMin", row_min); }
SEXP rowMax(SEXP x) { return reduce_rows(x, "rowMax", row_max); }
SEXP rowSum(SEXP x) { return reduce_rows(x, "rowSum", row_sum); }
SEXP rowMean(SEXP x) { return reduce_rows(x, "rowMean", row_mean); }

// means is taken as given: its length is checked here, but its values are not compared with x.
SEXP rowSD(SEXP x, SEXP means) {
  return spread_rows(x, means, "rowSD", "means", row_sd);
}

SEXP rowCov(SEXP x, SEXP totals) {
  return spread_rows(x, totals, "rowCov", "totals", row_cov);
}
