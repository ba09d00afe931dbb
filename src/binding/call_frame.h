// Pieces shared by the call frames: coercion with protection and the checks
// that keep every kernel within its inputs. Errors are raised before the
// result is allocated and name the routine and the argument.
#ifndef OMBRELUX_CALL_FRAME_H
#define OMBRELUX_CALL_FRAME_H

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "entry_points.h"

// The protections of one call frame, counted as they are made, so that the
// frame's one Rf_unprotect releases exactly those. No destructor: an R error
// jumps past the frame, and R then resets the protection stack itself.
struct Protections {
  int count = 0;

  SEXP keep(SEXP object) {
    SEXP kept = Rf_protect(object);
    ++count;
    return kept;
  }

  void release() { Rf_unprotect(count); }
};

// Coerces to a double vector (the very object when it already is one) and
// protects it.
inline SEXP protect_as_double(SEXP arg, const double** data, Protections* frame) {
  SEXP coerced = frame->keep(Rf_coerceVector(arg, REALSXP));
  // Read-only: a matrix made by dim<- on a shared vector is a wrapper
  // over its data, which REAL() would copy whole.
  *data = REAL_RO(coerced);
  return coerced;
}

struct MatrixSize {
  int nrow;
  int ncol;
};

// Reads nrow and ncol from the dim of a coerced argument. A damaged object
// (an edited .rds) can carry any dim, so its extents are checked here.
inline MatrixSize read_matrix_size(SEXP coerced, const char* routine,
                                   const char* arg) {
  SEXP dim = Rf_getAttrib(coerced, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_xlength(dim) != 2)
    Rf_errorcall(R_NilValue, "%s: `%s` must be a matrix, with a dim of two entries.",
                 routine, arg);
  const int* d = INTEGER(Rf_coerceVector(dim, INTSXP));
  const MatrixSize size{d[0], d[1]};
  if (size.nrow == NA_INTEGER || size.ncol == NA_INTEGER)
    Rf_errorcall(R_NilValue, "%s: `%s` has a missing extent in its dim.", routine,
                 arg);
  if (size.nrow < 0 || size.ncol < 0)
    Rf_errorcall(R_NilValue, "%s: `%s` has a dim of %d x %d; extents cannot be negative.",
                 routine, arg, size.nrow, size.ncol);
  return size;
}

inline void require_length(SEXP coerced, R_xlen_t needed, const char* routine,
                           const char* arg, const char* what) {
  const R_xlen_t have = Rf_xlength(coerced);
  if (have < needed)
    Rf_errorcall(R_NilValue, "%s: `%s` must hold at least %.0f values (%s); it holds %.0f.",
                 routine, arg, static_cast<double>(needed), what,
                 static_cast<double>(have));
}

inline R_xlen_t element_count(MatrixSize size) {
  return static_cast<R_xlen_t>(size.nrow) * static_cast<R_xlen_t>(size.ncol);
}

// The kernels read nrow x ncol values of a matrix argument; R never makes a
// matrix shorter than its dim, but unserialize() of a damaged file does.
inline void require_dim_values(SEXP coerced, MatrixSize size, const char* routine,
                               const char* arg) {
  const R_xlen_t have = Rf_xlength(coerced);
  if (have < element_count(size))
    Rf_errorcall(R_NilValue,
                 "%s: `%s` has a dim of %d x %d, which claims %.0f values; it "
                 "holds %.0f.",
                 routine, arg, size.nrow, size.ncol,
                 static_cast<double>(element_count(size)), static_cast<double>(have));
}

// The data of a freshly allocated result. Its pages are first touched by the
// kernel, one page fault per 4 KiB, which on large results costs as much as
// the computation; asking the system for huge pages makes it one fault per
// 2 MiB. Only a hint: where the system ignores it nothing changes.
inline double* result_data(SEXP result) {
  double* data = REAL(result);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end =
      begin + static_cast<std::uintptr_t>(Rf_xlength(result)) * sizeof(double);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  return data;
}

#endif
