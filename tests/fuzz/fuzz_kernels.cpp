// libFuzzer target on the kernels: the fuzzer's bytes become sizes and
// doubles within what the call frames guarantee, every buffer has exactly
// the length the frames would give, and results are checked against the
// reference scans (interpolation) or against the same kernel one row at a
// time (row-wise kernels, which must not depend on how rows are tiled).
#include "strict_fp.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "climate/monthly_temperature.h"
#include "climate/quarter_extremes.h"
#include "interp/cell_search.h"
#include "interp/reference_scan.h"
#include "interp/to_grid.h"
#include "interp/to_points.h"
#include "stats/row_extremes.h"
#include "stats/row_spread.h"

namespace {

double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::uint64_t to_bits(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// R's NA_real_, and two marks for entries nobody wrote.
const double kNA = from_bits(0x7FF00000000007A2ULL);
const double kUnwritten = from_bits(0x7FF80000DEADBEEFULL);
const double kUnwrittenToo = from_bits(0x7FF80000FEEDFACEULL);

const double kSpecials[] = {
    kNA, kNaN, -kNaN, kInf, -kInf, 0.0, -0.0,
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), 1e300, -1e300, 0.1, 1.0 / 3.0,
    9007199254740992.0, 1e-300};
constexpr int kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

bool dump = false;

// The fuzzer's bytes, read front to back; zeros once they run out, so that
// every input decodes.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  unsigned byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }

  unsigned below(unsigned bound) {
    const unsigned v = byte() << 8 | byte();
    return v % bound;
  }

  bool empty() const { return left_ == 0; }

  // Quarter steps near zero, the awkward values, or any eight bytes.
  double number() {
    const unsigned tag = byte();
    if (tag < 128) return (static_cast<int>(tag) - 64) / 4.0;
    if (tag < 128 + kSpecialCount) return kSpecials[tag - 128];
    std::uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits = bits << 8 | byte();
    return from_bits(bits);
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

// A heap block of exactly n doubles, so that AddressSanitizer sees one past
// the end; new double[0] is a valid pointer to nothing, like R's empty
// vectors.
struct Buffer {
  explicit Buffer(std::size_t count, double fill = 0.0)
      : p(new double[count]), n(count) {
    std::fill(p.get(), p.get() + n, fill);
  }
  double* data() { return p.get(); }
  const double* data() const { return p.get(); }
  double& operator[](std::size_t i) { return p[i]; }
  double operator[](std::size_t i) const { return p[i]; }
  std::unique_ptr<double[]> p;
  std::size_t n;
};

// Values decoded while the bytes last, then the decoded ones over again.
void fill_values(Bytes& in, Buffer& b) {
  std::size_t decoded = 0;
  for (; decoded < b.n && !in.empty(); ++decoded) b[decoded] = in.number();
  for (std::size_t e = decoded; e < b.n; ++e) b[e] = decoded ? b[e % decoded] : 1.0;
}

void print_values(const char* name, const double* v, std::size_t n) {
  std::fprintf(stderr, "%s (%zu):", name, n);
  for (std::size_t e = 0; e < n; ++e) std::fprintf(stderr, " %a", v[e]);
  std::fprintf(stderr, "\n");
}

[[noreturn]] void mismatch(const char* what, std::size_t index, double got,
                           double want) {
  std::fprintf(stderr,
               "fuzz_kernels: %s differs at %zu: %a (0x%016" PRIx64
               ") against %a (0x%016" PRIx64 ")\n",
               what, index, got, to_bits(got), want, to_bits(want));
  std::abort();
}

bool both_nan(double a, double b) { return a != a && b != b; }

// Bit for bit; `any_nan` lets any NaN stand for any NaN, as the NaN an
// addition returns depends on the order of its operands in the machine code.
void expect_same(const char* what, const double* got, const double* want,
                 std::size_t n, bool any_nan) {
  for (std::size_t e = 0; e < n; ++e) {
    if (to_bits(got[e]) == to_bits(want[e])) continue;
    if (any_nan && both_nan(got[e], want[e]) && to_bits(got[e]) != to_bits(kUnwritten) &&
        to_bits(want[e]) != to_bits(kUnwrittenToo))
      continue;
    mismatch(what, e, got[e], want[e]);
  }
}

// Row r of a column-major nrow x ncol block, as a one-row block.
Buffer row_of(const Buffer& x, std::ptrdiff_t nrow, std::ptrdiff_t ncol,
              std::ptrdiff_t r) {
  Buffer row(static_cast<std::size_t>(ncol));
  for (std::ptrdiff_t j = 0; j < ncol; ++j) row[j] = x[r + j * nrow];
  return row;
}

using Reduction = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t,
                           double*) noexcept;
using Spread = void (*)(const double*, std::ptrdiff_t, std::ptrdiff_t,
                        const double*, double*) noexcept;
using Pair = void (*)(const double*, const double*, std::ptrdiff_t,
                      std::ptrdiff_t, double*) noexcept;

// The frames give x of nrow * ncol values with ncol >= 1 when nrow >= 1, a
// centre of nrow values (ncol may then be 0), and tmin as long as tmax.
void fuzz_rows(Bytes& in) {
  const std::ptrdiff_t nrow = in.below(130);
  const std::ptrdiff_t ncol = in.byte() % 27;
  Buffer x(static_cast<std::size_t>(nrow * ncol));
  Buffer centre(static_cast<std::size_t>(nrow));
  fill_values(in, x);
  fill_values(in, centre);
  if (dump) {
    std::fprintf(stderr, "rows: nrow %td, ncol %td\n", nrow, ncol);
    print_values("x", x.data(), x.n);
    print_values("centre", centre.data(), centre.n);
  }

  struct {
    const char* name;
    Reduction f;
    bool any_nan;
  } const reductions[] = {{"row_min", row_min, false},
                          {"row_max", row_max, false},
                          {"row_sum", row_sum, true},
                          {"row_mean", row_mean, true}};
  if (nrow == 0 || ncol >= 1) {
    for (const auto& k : reductions) {
      Buffer all(static_cast<std::size_t>(nrow), kUnwritten);
      k.f(x.data(), nrow, ncol, all.data());
      for (std::ptrdiff_t r = 0; r < nrow; ++r) {
        Buffer row = row_of(x, nrow, ncol, r), one(1, kUnwrittenToo);
        k.f(row.data(), 1, ncol, one.data());
        expect_same(k.name, &all[r], one.data(), 1, k.any_nan);
      }
    }
  }

  struct {
    const char* name;
    Spread f;
  } const spreads[] = {{"row_sd", row_sd}, {"row_cov", row_cov}};
  for (const auto& k : spreads) {
    Buffer all(static_cast<std::size_t>(nrow), kUnwritten);
    k.f(x.data(), nrow, ncol, centre.data(), all.data());
    for (std::ptrdiff_t r = 0; r < nrow; ++r) {
      Buffer row = row_of(x, nrow, ncol, r), one(1, kUnwrittenToo), c(1, centre[r]);
      k.f(row.data(), 1, ncol, c.data(), one.data());
      expect_same(k.name, &all[r], one.data(), 1, true);
    }
  }

  // x is tmax; tmin is the centre repeated over the columns, and more.
  Buffer tmin(x.n);
  for (std::size_t e = 0; e < tmin.n; ++e) tmin[e] = centre[e % nrow] - x[(e * 7) % x.n];
  Buffer mean(x.n, kUnwritten), range(static_cast<std::size_t>(nrow), kUnwritten);
  monthly_mean_temperature(x.data(), tmin.data(), nrow, ncol, mean.data());
  mean_diurnal_range(x.data(), tmin.data(), nrow, ncol, range.data());
  for (std::size_t e = 0; e < x.n; ++e) {
    const double want = (x[e] + tmin[e]) * 0.5;
    expect_same("monthly_mean_temperature", &mean[e], &want, 1, true);
  }
  for (std::ptrdiff_t r = 0; r < nrow; ++r) {
    Buffer a = row_of(x, nrow, ncol, r), b = row_of(tmin, nrow, ncol, r);
    Buffer one(1, kUnwrittenToo);
    mean_diurnal_range(a.data(), b.data(), 1, ncol, one.data());
    expect_same("mean_diurnal_range", &range[r], one.data(), 1, true);
  }
}

// The frame gives tmean and prec of at least 12 values per row.
void fuzz_quarters(Bytes& in) {
  const std::ptrdiff_t nrow = in.below(130);
  const std::ptrdiff_t months = 12 + in.byte() % 3;
  Buffer t(static_cast<std::size_t>(nrow * months)), p(t.n);
  fill_values(in, t);
  fill_values(in, p);
  if (dump) {
    std::fprintf(stderr, "quarters: nrow %td, columns %td\n", nrow, months);
    print_values("tmean", t.data(), t.n);
    print_values("prec", p.data(), p.n);
  }
  Buffer all(static_cast<std::size_t>(8 * nrow), kUnwritten);
  quarter_extremes(t.data(), p.data(), nrow, all.data());
  for (std::ptrdiff_t r = 0; r < nrow; ++r) {
    Buffer a = row_of(t, nrow, 12, r), b = row_of(p, nrow, 12, r);
    Buffer one(8, kUnwrittenToo);
    quarter_extremes(a.data(), b.data(), 1, one.data());
    for (int c = 0; c < 8; ++c)
      expect_same("quarter_extremes", &all[r + c * nrow], &one[c], 1, true);
  }
}

// Axes of every kind: strictly ascending, with ties, descending, any
// doubles, with steps that overflow, or evenly spaced.
void fill_axis(Bytes& in, Buffer& a) {
  static const double steps[] = {0.25, 0.5, 1.0, 2.0, 3.0, 0.1, 1e-310,
                                 0.0,  1e300, 1e308};
  const unsigned mode = in.byte() % 6;
  double at = in.number();
  const double even = in.number();
  for (std::size_t e = 0; e < a.n; ++e) {
    switch (mode) {
      case 0:
        a[e] = at;
        at += steps[in.byte() % 7];
        break;
      case 1:
        a[e] = at;
        at += steps[in.byte() % 8];
        break;
      case 2:
        a[e] = at;
        at -= steps[in.byte() % 8];
        break;
      case 3:
        a[e] = in.number();
        break;
      case 4:
        a[e] = at;
        at += steps[in.byte() % 10];
        break;
      default:
        a[e] = at + static_cast<double>(e) * even;
    }
  }
}

// Targets along an axis: its nodes, points between them, next to them, any
// doubles; or evenly spread; in any order or sorted (NaN last).
void fill_targets(Bytes& in, const Buffer& axis, Buffer& v) {
  const unsigned mode = in.byte() % 4;
  if (mode == 2) {
    const double lo = in.number(), hi = in.number();
    for (std::size_t e = 0; e < v.n; ++e)
      v[e] = v.n > 1 ? lo + (hi - lo) * static_cast<double>(e) / static_cast<double>(v.n - 1)
                     : lo;
    return;
  }
  static const double fractions[] = {0.0, 0.5, 0.25, 1.0, 1e-17, 0.999999999999};
  for (std::size_t e = 0; e < v.n; ++e) {
    const unsigned tag = in.byte() % 8;
    const std::size_t a = axis.n ? in.byte() % axis.n : 0;
    if (axis.n == 0 || tag >= 4) {
      v[e] = tag == 7 ? kSpecials[in.byte() % kSpecialCount] : in.number();
    } else if (tag == 3 && a + 1 < axis.n) {
      v[e] = axis[a] + fractions[in.byte() % 6] * (axis[a + 1] - axis[a]);
    } else if (tag == 2) {
      v[e] = std::nextafter(axis[a], in.byte() % 2 ? kInf : -kInf);
    } else {
      v[e] = axis[a];
    }
  }
  if (mode == 3)
    std::sort(v.data(), v.data() + v.n,
              [](double p, double q) { return p < q || (p == p && q != q); });
}

// Mostly the three methods, also codes next to them and far off.
int method_code(Bytes& in) {
  static const int codes[] = {1, 2, 3, 1, 2, 3, 0, 4};
  static const int far[] = {-1, std::numeric_limits<int>::min(),
                            std::numeric_limits<int>::max(), 5, -3};
  const unsigned b = in.byte();
  return b < 240 ? codes[b % 8] : far[b % 5];
}

// last_cell_along and AxisLocator against a plain scan for the last cell
// holding v, on a non-decreasing axis of at least two values.
void check_cell_search(const Buffer& axis, const Buffer& targets) {
  const int n = static_cast<int>(axis.n);
  if (n < 2 || !non_decreasing(axis.data(), n)) return;
  const AxisLocator locate(axis.data(), n);
  for (std::size_t e = 0; e < targets.n; ++e) {
    const double v = targets[e];
    int want = -1;
    for (int c = 0; c + 1 < n; ++c)
      if (v >= axis[c] && v <= axis[c + 1]) want = c;
    const int along = last_cell_along(axis.data(), n, v);
    const int located = locate.last_cell(v);
    if (along != want || located != want) {
      std::fprintf(stderr,
                   "fuzz_kernels: cell of %a is %d by scan, %d by "
                   "last_cell_along, %d by AxisLocator\n",
                   v, want, along, located);
      print_values("axis", axis.data(), axis.n);
      std::abort();
    }
  }
}

// The frames give values of at least nx * ny, any coordinates, any method
// code, px and py of one length, and at most INT_MAX results, set to NA.
void fuzz_interp(Bytes& in, bool to_grid) {
  const int nx = static_cast<int>(in.byte() % 20);
  const int ny = static_cast<int>(in.byte() % 20);
  Buffer x(static_cast<std::size_t>(nx)), y(static_cast<std::size_t>(ny));
  fill_axis(in, x);
  fill_axis(in, y);
  Buffer values(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
  fill_values(in, values);
  const int method = method_code(in);
  const Grid g{x.data(), y.data(), values.data(), nx, ny};

  // Long target columns cross the row blocks of the grid driver.
  int mx, my;
  if (to_grid) {
    mx = static_cast<int>(in.byte() % 40);
    my = static_cast<int>(in.byte() % 40);
    if (in.byte() % 8 == 0) {
      my = 1000 + static_cast<int>(in.below(2200));
      mx %= 4;
    }
  } else {
    mx = my = static_cast<int>(in.below(600));
  }
  Buffer tx(static_cast<std::size_t>(mx)), ty(static_cast<std::size_t>(my));
  fill_targets(in, x, tx);
  fill_targets(in, y, ty);
  if (dump) {
    std::fprintf(stderr, "%s: method %d\n", to_grid ? "to grid" : "to points", method);
    print_values("x", x.data(), x.n);
    print_values("y", y.data(), y.n);
    print_values("values", values.data(), values.n);
    print_values(to_grid ? "newx" : "px", tx.data(), tx.n);
    print_values(to_grid ? "newy" : "py", ty.data(), ty.n);
  }
  check_cell_search(x, tx);
  check_cell_search(y, ty);

  const std::size_t n = to_grid ? tx.n * ty.n : tx.n;
  Buffer fast(n, kNA), reference(n, kNA);
  if (to_grid) {
    interpolate_to_grid(g, tx.data(), mx, ty.data(), my, method, fast.data());
    interpolate_to_grid_reference(g, tx.data(), mx, ty.data(), my, method,
                                  reference.data());
    expect_same("interpolate_to_grid", fast.data(), reference.data(), n, false);
  } else {
    interpolate_to_points(g, tx.data(), ty.data(), mx, method, fast.data());
    interpolate_to_points_reference(g, tx.data(), ty.data(), mx, method,
                                    reference.data());
    expect_same("interpolate_to_points", fast.data(), reference.data(), n, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dump = std::getenv("OMBRELUX_FUZZ_DUMP") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  switch (in.byte() % 4) {
    case 0:
      fuzz_rows(in);
      break;
    case 1:
      fuzz_quarters(in);
      break;
    case 2:
      fuzz_interp(in, true);
      break;
    default:
      fuzz_interp(in, false);
  }
  return 0;
}
