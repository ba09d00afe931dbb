// What the native tests share: bit-level comparison, R's NA, and a fixed
// stream of pseudo-random numbers.
#ifndef OMBRELUX_TEST_SUPPORT_H
#define OMBRELUX_TEST_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Tells NA from NaN, and -0 from +0.
inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Which NaN an addition of two NaNs returns is the compiler's choice of
// operand order, so computed results match when both are NaN.
inline bool same_value(double a, double b) {
  return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

inline double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// R's NA_real_: a NaN whose low word is 1954.
inline double r_na() { return from_bits(0x7FF00000000007A2ULL); }

// Marsaglia's xorshift64: the same stream for a seed on every platform and
// standard library, unlike the distributions of <random>.
class Xorshift {
 public:
  explicit Xorshift(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

#endif
