// Building the three cell surfaces, and the bicubic weights table.
#include "../strict_fp.h"

#include "kernels.h"

#include <utility>

extern constexpr int BicubicWeights[16][16] = {
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {-3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1, 0, 0, 0, 0},
    {2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    {0, 0, 0, 0, -3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1},
    {0, 0, 0, 0, 2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1},
    {-3, 3, 0, 0, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, -3, 3, 0, 0, -2, -1, 0, 0},
    {9, -9, 9, -9, 6, 3, -3, -6, 6, -6, -3, 3, 4, 2, 1, 2},
    {-6, 6, -6, 6, -4, -2, 2, 4, -3, 3, 3, -3, -2, -1, -1, -2},
    {2, -2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, -2, 0, 0, 1, 1, 0, 0},
    {-6, 6, -6, 6, -3, -3, 3, 3, -4, 4, 2, -2, -2, -2, -1, -1},
    {4, -4, 4, -4, 2, 2, -2, -2, 2, -2, -2, 2, 1, 1, 1, 1},
};

namespace {

// Each coefficient adds its terms in ascending k from 0, zero weights
// included. When every corner datum is finite a zero-weight term is +0 or -0
// and, added to a running sum that starts at +0 and so is never -0, changes
// nothing: then only the nonzero terms are formed, in the same order.
template <int M, int K>
inline void add_nonzero_term(double* s, const double* e) noexcept {
  if constexpr (BicubicWeights[M][K] != 0)
    *s = *s + static_cast<double>(BicubicWeights[M][K]) * e[K];
}

template <int M, int... K>
inline double nonzero_terms(const double* e,
                            std::integer_sequence<int, K...>) noexcept {
  double s = 0.0;
  (add_nonzero_term<M, K>(&s, e), ...);
  return s;
}

#if defined(__GNUC__)
// Two coefficients at once, lane by lane the same arithmetic as one at a
// time. A pair forms the terms that either row needs; with finite data the
// extra zero-weight terms change nothing.
typedef double CoefficientPair __attribute__((vector_size(16)));

template <int M1, int M2, int K>
inline void add_pair_term(CoefficientPair* s, const double* e) noexcept {
  if constexpr (BicubicWeights[M1][K] != 0 || BicubicWeights[M2][K] != 0) {
    const CoefficientPair w = {static_cast<double>(BicubicWeights[M1][K]),
                               static_cast<double>(BicubicWeights[M2][K])};
    const CoefficientPair ek = {e[K], e[K]};
    *s = *s + w * ek;
  }
}

template <int M1, int M2, int... K>
inline void pair_terms(const double* e, double* a,
                       std::integer_sequence<int, K...>) noexcept {
  CoefficientPair s = {0.0, 0.0};
  (add_pair_term<M1, M2, K>(&s, e), ...);
  a[M1] = s[0];
  a[M2] = s[1];
}

// Rows paired by the inputs they use.
inline void finite_product(const double* e, double* a) noexcept {
  constexpr auto ks = std::make_integer_sequence<int, 16>{};
  pair_terms<0, 4>(e, a, ks);
  pair_terms<1, 5>(e, a, ks);
  pair_terms<2, 3>(e, a, ks);
  pair_terms<6, 7>(e, a, ks);
  pair_terms<8, 12>(e, a, ks);
  pair_terms<9, 13>(e, a, ks);
  pair_terms<10, 11>(e, a, ks);
  pair_terms<14, 15>(e, a, ks);
}
#else
template <int... M>
inline void sparse_product(const double* e, double* a,
                           std::integer_sequence<int, M...>) noexcept {
  ((a[M] = nonzero_terms<M>(e, std::make_integer_sequence<int, 16>{})), ...);
}

inline void finite_product(const double* e, double* a) noexcept {
  sparse_product(e, a, std::make_integer_sequence<int, 16>{});
}
#endif

void full_product(const double* e, double* a) noexcept {
  for (int m = 0; m < 16; ++m) {
    double s = 0.0;
    for (int k = 0; k < 16; ++k)
      s = s + static_cast<double>(BicubicWeights[m][k]) * e[k];
    a[m] = s;
  }
}

// Corner data of the corner at window offset (X, Y), the N-th in the order
// (0, 0), (1, 0), (1, 1), (0, 1): value, x, y and cross differences per grid
// step, which are the slopes per unit of t and u.
template <int N, int X, int Y>
inline void corner_data(const double* w, double* e) noexcept {
  constexpr int c = 4 * (Y + 1) + (X + 1);
  e[N] = w[c];
  e[4 + N] = (w[c + 1] - w[c - 1]) * 0.5;
  e[8 + N] = (w[c + 4] - w[c - 4]) * 0.5;
  e[12 + N] = (((w[c + 5] - w[c + 3]) - w[c - 3]) + w[c - 5]) * 0.25;
}

// Inlined into its caller, which keeps the window out of memory.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void bicubic_from_window(const CellWindow& win, double* a) noexcept {
  double e[16];
  corner_data<0, 0, 0>(win.w, e);
  corner_data<1, 1, 0>(win.w, e);
  corner_data<2, 1, 1>(win.w, e);
  corner_data<3, 0, 1>(win.w, e);
  // x - x is 0 exactly for finite x, NaN for infinities and NaN.
  double probe[4] = {0.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < 16; k += 4)
    for (int r = 0; r < 4; ++r) probe[r] = probe[r] + (e[k + r] - e[k + r]);
  if ((probe[0] + probe[1]) + (probe[2] + probe[3]) == 0.0)
    finite_product(e, a);
  else
    full_product(e, a);
}

// The coefficient of s^p in the Catmull-Rom weight of window offset d - 1,
// d = 0 .. 3.
constexpr double kCatmullRom[4][4] = {{0.0, 1.0, 0.0, 0.0},
                                      {-0.5, 0.0, 0.5, 0.0},
                                      {1.0, -2.5, 2.0, -0.5},
                                      {-0.5, 1.5, -1.5, 0.5}};

// a[4p + q] = sum over window elements k of (A[p][dx] A[q][dy]) W(dx, dy):
// the factor is an exact multiple of 1/4, so each term is rounded once, and
// the terms are added in ascending k from +0. A sum that starts at +0 is
// never -0, so a term 0 W = +-0 changes nothing while W is finite; a
// non-finite W makes every value of the surface NaN in any case (it meets
// factors of both signs, and every window value reaches a[15]). So terms
// with a zero factor may be left out or kept, whichever computes faster.
#if defined(__GNUC__)
// Two coefficients a[4p + q], a[4p + q + 1] at once, lane by lane the same
// arithmetic as one at a time; a window element whose factors are zero in
// both lanes is left out.
template <int P, int Q, int K>
inline void add_convolution_term(CoefficientPair* pair, const double* w) noexcept {
  constexpr int dx = K % 4, dy = K / 4;
  constexpr double first = kCatmullRom[P][dx] * kCatmullRom[Q][dy];
  constexpr double second = kCatmullRom[P][dx] * kCatmullRom[Q + 1][dy];
  if constexpr (first != 0.0 || second != 0.0) {
    const CoefficientPair factor = {first, second};
    const CoefficientPair value = {w[K], w[K]};
    *pair = *pair + factor * value;
  }
}

template <int P, int Q, int... K>
inline void convolution_pair(const double* w, double* a,
                             std::integer_sequence<int, K...>) noexcept {
  CoefficientPair pair = {0.0, 0.0};
  (add_convolution_term<P, Q, K>(&pair, w), ...);
  a[4 * P + Q] = pair[0];
  a[4 * P + Q + 1] = pair[1];
}

template <int... P>
__attribute__((always_inline)) inline void convolution_rows(
    const double* w, double* a, std::integer_sequence<int, P...>) noexcept {
  constexpr auto ks = std::make_integer_sequence<int, 16>{};
  ((convolution_pair<P, 0>(w, a, ks), convolution_pair<P, 2>(w, a, ks)), ...);
}

__attribute__((always_inline)) inline void cubic_convolution_from_window(
    const CellWindow& win, double* a) noexcept {
  convolution_rows(win.w, a, std::make_integer_sequence<int, 4>{});
}
#else
inline void cubic_convolution_from_window(const CellWindow& win, double* a) noexcept {
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 4; ++q) {
      double s = 0.0;
      for (int k = 0; k < 16; ++k)
        s = s + (kCatmullRom[p][k % 4] * kCatmullRom[q][k / 4]) * win.w[k];
      a[4 * p + q] = s;
    }
}
#endif

}  // namespace

void build_bicubic(const Grid& g, int i, int j, double* a) noexcept {
  bicubic_from_window(gatherWindow(g, i, j), a);
}

void build_cubic_convolution(const Grid& g, int i, int j, double* a) noexcept {
  cubic_convolution_from_window(gatherWindow(g, i, j), a);
}

CellSurface buildSurface(InterpMethod method, const Grid& g, int i,
                         int j) noexcept {
  CellSurface s{};
  with_method(method, [&](auto m) noexcept {
    Kernel<decltype(m)::value>::build(g, i, j, &s);
  });
  return s;
}
