// Call frames of the two interpolation routines.
#include <climits>

#include "../interp/to_grid.h"
#include "../interp/to_points.h"
#include "call_frame.h"

namespace {

int coordinate_count(SEXP coerced, const char* routine, const char* arg) {
  const R_xlen_t n = Rf_xlength(coerced);
  // Counts are passed on as int, so a longer vector is refused here; the cast below could
  // otherwise change its length.
  if (n > INT_MAX)
    Rf_errorcall(R_NilValue, "%s: `%s` holds %.0f coordinates; at most %d are supported.",
                 routine, arg, static_cast<double>(n), INT_MAX);
  return static_cast<int>(n);
}

// Only the first element counts; R truncates 2.7 to 2 and keeps NA as NA.
int read_method(SEXP method_arg, const char* routine) {
  // Left unprotected because the first element is copied out as a plain int before anything else
  // is allocated.
  SEXP code = Rf_coerceVector(method_arg, INTSXP);
  if (Rf_xlength(code) < 1)
    Rf_errorcall(R_NilValue,
                 "%s: `method` is empty; it must hold a method code "
                 "(1 bilinear, 2 bicubic, 3 cubic convolution).",
                 routine);
  return INTEGER(code)[0];
}

// Arguments 1 to 5 coerced and protected, their lengths, and the method
// code.
struct InterpArgs {
  Grid grid;
  const double* tx;
  const double* ty;
  int ntx;
  int nty;
  int method;
};

// The frame belongs to the caller, so the protections made here outlast this function; the
// returned pointers reach into vectors R owns and hold only until that frame is released.
InterpArgs read_interp_args(SEXP values, SEXP x, SEXP y, SEXP tx, SEXP ty,
                            SEXP method, const char* routine,
                            const char* tx_name, const char* ty_name,
                            Protections* frame) {
  InterpArgs a;
  // Each vector is protected as soon as it is coerced, since a later coercion may allocate and
  // trigger a collection.
  SEXP values_coerced = protect_as_double(values, &a.grid.values, frame);
  SEXP x_coerced = protect_as_double(x, &a.grid.x, frame);
  SEXP y_coerced = protect_as_double(y, &a.grid.y, frame);
  SEXP tx_coerced = protect_as_double(tx, &a.tx, frame);
  SEXP ty_coerced = protect_as_double(ty, &a.ty, frame);
  a.grid.nx = coordinate_count(x_coerced, routine, "x");
  a.grid.ny = coordinate_count(y_coerced, routine, "y");
  a.ntx = coordinate_count(tx_coerced, routine, tx_name);
  a.nty = coordinate_count(ty_coerced, routine, ty_name);
  a.method = read_method(method, routine);
  // values is matched by length alone, without reading a dim: 4 x coordinates and 3 y coordinates
  // need at least 12 values.
  require_length(values_coerced,
                 static_cast<R_xlen_t>(a.grid.nx) * static_cast<R_xlen_t>(a.grid.ny),
                 routine, "values", "one per grid node, length(x) * length(y)");
  return a;
}

// Entries that no cell writes read as NA.
SEXP alloc_na_result(R_xlen_t n, Protections* frame) {
  SEXP result = frame->keep(Rf_allocVector(REALSXP, n));
  // The huge-page hint must come before the fill, because the NA writes are the first to touch the
  // pages.
  double* out = result_data(result);
  for (R_xlen_t e = 0; e < n; ++e) out[e] = NA_REAL;
  return result;
}

}  // namespace

SEXP interp2grid(SEXP values, SEXP x, SEXP y, SEXP newx, SEXP newy,
                 SEXP method) {
  Protections frame;
  const InterpArgs a = read_interp_args(values, x, y, newx, newy, method,
                                        "interp2grid", "newx", "newy", &frame);
  const R_xlen_t n = static_cast<R_xlen_t>(a.ntx) * static_cast<R_xlen_t>(a.nty);
  // Each count fits an int but the product may not: 50,000 x 50,000 targets make 2,500,000,000,
  // above 2,147,483,647, and are refused before the result is allocated.
  if (n > INT_MAX)
    Rf_errorcall(R_NilValue,
                 "interp2grid: %d x %d target nodes make %.0f results; at most %d "
                 "are supported.",
                 a.ntx, a.nty, static_cast<double>(n), INT_MAX);
  SEXP result = alloc_na_result(n, &frame);
  // Plain REAL is enough here, as alloc_na_result has already given the huge-page hint.
  interpolate_to_grid(a.grid, a.tx, a.ntx, a.ty, a.nty, a.method, REAL(result));
  frame.release();
  return result;
}

SEXP interp2pnts(SEXP values, SEXP x, SEXP y, SEXP px, SEXP py, SEXP method) {
  Protections frame;
  const InterpArgs a = read_interp_args(values, x, y, px, py, method,
                                        "interp2pnts", "px", "py", &frame);
  // ntx becomes both the result length and the one point count given to the kernel, so without
  // this test a shorter py could be read past its end.
  if (a.ntx != a.nty)
    Rf_errorcall(R_NilValue,
                 "interp2pnts: `px` and `py` must have the same length, one "
                 "coordinate each per point; they have %d and %d.",
                 a.ntx, a.nty);
  SEXP result = alloc_na_result(a.ntx, &frame);
  interpolate_to_points(a.grid, a.tx, a.ty, a.ntx, a.method, REAL(result));
  frame.release();
  return result;
}
