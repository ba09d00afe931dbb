// Finding the cell that keeps a target, by binary search, on a grid whose
// axes do not decrease.
#ifndef OMBRELUX_INTERP_CELL_SEARCH_H
#define OMBRELUX_INTERP_CELL_SEARCH_H

// False as soon as a pair is out of order or holds a NaN.
inline bool non_decreasing(const double* v, int n) noexcept {
  for (int a = 0; a + 1 < n; ++a)
    if (!(v[a] <= v[a + 1])) return false;
  return true;
}

// The number of axis values <= v; axis non-decreasing, n >= 1. The halving
// step has no data-dependent branch, so scattered targets do not stall.
inline int count_not_above(const double* axis, int n, double v) noexcept {
  const double* base = axis;
  int len = n;
  while (len > 1) {
    const int half = len >> 1;
    base += half & -static_cast<int>(base[half - 1] <= v);
    len -= half;
  }
  return static_cast<int>(base - axis) + (base[0] <= v ? 1 : 0);
}

// The last cell along the axis (n >= 2 values, non-decreasing) that holds v,
// or -1: cell order keeps the last containing cell, and containment along
// one axis does not depend on the other. With k values <= v that is cell
// min(k, n - 1) - 1, which holds v when k >= 1 and v <= its upper bound.
inline int last_cell_along(const double* axis, int n, double v) noexcept {
  if (v != v) return -1;
  const int k = count_not_above(axis, n, v);
  if (k < 1) return -1;
  const int cell = (k < n - 1 ? k : n - 1) - 1;
  return v <= axis[cell + 1] ? cell : -1;
}

// An axis searched many times: a first guess from its mean spacing, checked
// exactly, saves the search on evenly spaced axes and costs one comparison
// pair elsewhere. The cell found is that of last_cell_along in every case.
struct AxisLocator {
  const double* axis;
  int n;
  double origin;
  double scale;

  AxisLocator(const double* a, int count) noexcept
      : axis(a), n(count), origin(a[0]), scale((count - 1) / (a[count - 1] - a[0])) {
    if (!(scale > 0.0 && scale < 1e300)) scale = 0.0;
  }

  int last_cell(double v) const noexcept {
    if (v != v) return -1;
    const double guess = (v - origin) * scale;
    int k;
    // The guess g is used only when axis[g] <= v < axis[g + 1]: then
    // exactly g + 1 values are <= v.
    if (guess >= 0.0 && guess < n - 1 && axis[static_cast<int>(guess)] <= v &&
        v < axis[static_cast<int>(guess) + 1])
      k = static_cast<int>(guess) + 1;
    else
      k = count_not_above(axis, n, v);
    if (k < 1) return -1;
    const int cell = (k < n - 1 ? k : n - 1) - 1;
    return v <= axis[cell + 1] ? cell : -1;
  }
};

#endif
