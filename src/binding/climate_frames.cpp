// Call frames of the climate summaries.
#include "../climate/monthly_temperature.h"
#include "../climate/quarter_extremes.h"
#include "call_frame.h"

namespace {

using MonthlyPair = void (*)(const double*, const double*, std::ptrdiff_t,
                             std::ptrdiff_t, double*) noexcept;

// tmax gives the shape; tmin must hold as many values in the same layout.
SEXP combine_temperatures(SEXP tmax_arg, SEXP tmin_arg, const char* routine,
                          bool matrix_result, MonthlyPair combine) {
  Protections frame;
  const double* tmax;
  SEXP tmax_coerced = protect_as_double(tmax_arg, &tmax, &frame);
  const MatrixSize size = read_matrix_size(tmax_coerced, routine, "tmax");
  require_dim_values(tmax_coerced, size, routine, "tmax");
  const double* tmin;
  // This coercion may allocate and so run the garbage collector; tmax stays readable because its
  // coerced vector is already protected, and R does not move objects.
  SEXP tmin_coerced = protect_as_double(tmin_arg, &tmin, &frame);
  // Only the length counts, as the dim of tmin is not read: a 3 x 12 tmax needs 36 values, and a
  // longer tmin is accepted.
  require_length(tmin_coerced, element_count(size), routine, "tmin",
                 "one per element of `tmax`");
  SEXP result = frame.keep(matrix_result
                               ? Rf_allocMatrix(REALSXP, size.nrow, size.ncol)
                               : Rf_allocVector(REALSXP, size.nrow));
  combine(tmax, tmin, size.nrow, size.ncol, result_data(result));
  // Nothing allocates between this release and the return, so the unprotected result cannot be
  // collected on the way out.
  frame.release();
  return result;
}

}  // namespace

SEXP createTmean(SEXP tmax, SEXP tmin) {
  return combine_temperatures(tmax, tmin, "createTmean", true,
                              monthly_mean_temperature);
}

SEXP createBio02(SEXP tmax, SEXP tmin) {
  return combine_temperatures(tmax, tmin, "createBio02", false,
                              mean_diurnal_range);
}

SEXP createWWCD(SEXP tmean_arg, SEXP prec_arg) {
  Protections frame;
  const double* tmean;
  SEXP tmean_coerced = protect_as_double(tmean_arg, &tmean, &frame);
  const int nrow = read_matrix_size(tmean_coerced, "createWWCD", "tmean").nrow;
  const double* prec;
  SEXP prec_coerced = protect_as_double(prec_arg, &prec, &frame);
  // Widened before multiplying, since 200,000,000 rows make 2,400,000,000 values, past the int
  // range. The column count of tmean is not consulted; both inputs are measured against 12 values
  // per row.
  const R_xlen_t months = 12 * static_cast<R_xlen_t>(nrow);
  require_length(tmean_coerced, months, "createWWCD", "tmean",
                 "12 months per row");
  require_length(prec_coerced, months, "createWWCD", "prec",
                 "12 months per row of `tmean`");
  // The kernel fills this at offsets r + c * nrow, with c from 0 to 7.
  SEXP result = frame.keep(Rf_allocMatrix(REALSXP, nrow, 8));
  quarter_extremes(tmean, prec, nrow, result_data(result));
  frame.release();
  return result;
}
