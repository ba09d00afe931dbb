// The three cell surfaces: how each is built from a cell of the grid and
// evaluated at the cell fractions (t along x, u along y).
#ifndef OMBRELUX_INTERP_KERNELS_H
#define OMBRELUX_INTERP_KERNELS_H

// Inline evaluators below must compile without contraction wherever used.
#include "../strict_fp.h"

#include <type_traits>

#include "neighbourhood.h"

enum InterpMethod : int { Bilinear = 1, Bicubic = 2, CubicConvolution = 3 };

inline bool is_interp_method(int code) noexcept { return code >= 1 && code <= 3; }

template <InterpMethod M>
using MethodTag = std::integral_constant<InterpMethod, M>;

// The one place where a method code becomes a method: calls
// visit(MethodTag<M>{}) for the method M of the code, so that everything
// inside is compiled for that method alone. Other codes call nothing.
template <class Visit>
inline void with_method(int code, Visit&& visit) noexcept {
  switch (code) {
    case Bilinear:
      visit(MethodTag<Bilinear>{});
      break;
    case Bicubic:
      visit(MethodTag<Bicubic>{});
      break;
    case CubicConvolution:
      visit(MethodTag<CubicConvolution>{});
      break;
  }
}

struct CellSurface {
  InterpMethod method;
  double corners[4];  // Bilinear: z00, z10, z01, z11
  double a[16];       // cubic methods: a[4p + q] multiplies t^p u^q
};

// Maps the corner data of a bicubic polynomial (values, d/dt, d/du,
// d2/dtdu, each at (t, u) = (0, 0), (1, 0), (1, 1), (0, 1)) to its
// coefficients a[4p + q]: row m gives a[m].
extern const int BicubicWeights[16][16];

// The surface of cell (i, j); the grid must have that cell.
CellSurface buildSurface(InterpMethod method, const Grid& g, int i,
                         int j) noexcept;

// The coefficients a of the two cubic surfaces of cell (i, j), from its
// window.
void build_bicubic(const Grid& g, int i, int j, double* a) noexcept;
void build_cubic_convolution(const Grid& g, int i, int j, double* a) noexcept;

// Each method's value at (t, u) is computed in two steps: the parts that
// depend on t alone, then the rest for u. Evaluating many targets that share
// a t reuses the first step and stays bit-identical to evalSurface.
struct SurfaceLine {
  double c[16];
  double t, t2, t3;
};

template <InterpMethod M>
struct Kernel;

template <>
struct Kernel<Bilinear> {
  static void build(const Grid& g, int i, int j, CellSurface* s) noexcept {
    s->method = Bilinear;
    s->corners[0] = grid_value(g, i, j);
    s->corners[1] = grid_value(g, i + 1, j);
    s->corners[2] = grid_value(g, i, j + 1);
    s->corners[3] = grid_value(g, i + 1, j + 1);
  }
  static SurfaceLine line(const CellSurface& s, double t) noexcept {
    SurfaceLine l;
    l.t = t;
    l.t2 = 1.0 - t;
    for (int n = 0; n < 4; ++n) l.c[n] = s.corners[n];
    return l;
  }
  // Each term is the product of its two fractions, times the corner; the
  // four terms are added in this order.
  static double at(const SurfaceLine& l, double u) noexcept {
    const double omu = 1.0 - u;
    const double omt = l.t2;
    return (((omt * omu) * l.c[0] + (l.t * omu) * l.c[1]) + (omt * u) * l.c[2]) +
           (l.t * u) * l.c[3];
  }
};

template <>
struct Kernel<Bicubic> {
  static void build(const Grid& g, int i, int j, CellSurface* s) noexcept {
    s->method = Bicubic;
    build_bicubic(g, i, j, s->a);
  }
  // Horner in t inside, in u outside; c[q] holds the t polynomial of power
  // q of u without its constant a[q], which is added after the u step.
  static SurfaceLine line(const CellSurface& s, double t) noexcept {
    SurfaceLine l;
    l.t = t;
    for (int q = 0; q < 4; ++q) {
      l.c[q] = ((s.a[12 + q] * t + s.a[8 + q]) * t + s.a[4 + q]) * t;
      l.c[4 + q] = s.a[q];
    }
    return l;
  }
  static double at(const SurfaceLine& l, double u) noexcept {
    double acc = 0.0;
    for (int q = 3; q >= 0; --q) acc = (acc * u + l.c[q]) + l.c[4 + q];
    return acc;
  }
};

template <>
struct Kernel<CubicConvolution> {
  static void build(const Grid& g, int i, int j, CellSurface* s) noexcept {
    s->method = CubicConvolution;
    build_cubic_convolution(g, i, j, s->a);
  }
  // The sixteen terms are added strictly left to right, powers of t inner;
  // the four terms free of u come first and form c[0].
  static SurfaceLine line(const CellSurface& s, double t) noexcept {
    SurfaceLine l;
    l.t = t;
    l.t2 = t * t;
    l.t3 = l.t2 * t;
    for (int n = 0; n < 16; ++n) l.c[n] = s.a[n];
    l.c[0] = ((s.a[4] * t + s.a[0]) + s.a[8] * l.t2) + s.a[12] * l.t3;
    return l;
  }
  static double at(const SurfaceLine& l, double u) noexcept {
    const double u2 = u * u;
    const double u3 = u2 * u;
    const double* a = l.c;
    double s = l.c[0];
    s = s + a[1] * u;
    s = s + (a[5] * u) * l.t;
    s = s + (a[9] * u) * l.t2;
    s = s + (a[13] * u) * l.t3;
    s = s + a[2] * u2;
    s = s + (a[6] * u2) * l.t;
    s = s + (a[10] * u2) * l.t2;
    s = s + (a[14] * u2) * l.t3;
    s = s + a[3] * u3;
    s = s + (a[7] * u3) * l.t;
    s = s + (a[11] * u3) * l.t2;
    s = s + (a[15] * u3) * l.t3;
    return s;
  }
};

template <InterpMethod M>
inline double eval_kernel(const CellSurface& s, double t, double u) noexcept {
  return Kernel<M>::at(Kernel<M>::line(s, t), u);
}

inline double evalSurface(const CellSurface& s, double t, double u) noexcept {
  double value = 0.0;
  with_method(s.method, [&](auto method) noexcept {
    value = eval_kernel<decltype(method)::value>(s, t, u);
  });
  return value;
}

#endif
