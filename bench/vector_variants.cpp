// Times the climate kernels that carry an AVX2 variant on 2e6 x 12
// doubles; bench/vector_variants.sh builds it once as the package does and
// once without the variants, and compares the two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "climate/monthly_temperature.h"
#include "climate/quarter_extremes.h"

namespace {

template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  for (int run = 0; run < 15; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const std::ptrdiff_t n = 2000000;
  std::vector<double> tmax(n * 12), tmin(n * 12), out(n * 8);
  std::mt19937 rng(42);
  std::normal_distribution<double> temperature(10.0, 5.0);
  for (double& v : tmax) v = temperature(rng);
  for (double& v : tmin) v = temperature(rng);
  const double range = median_ms(
      [&] { mean_diurnal_range(tmax.data(), tmin.data(), n, 12, out.data()); });
  const double quarters =
      median_ms([&] { quarter_extremes(tmax.data(), tmin.data(), n, out.data()); });
  std::printf("%.2f %.2f\n", range, quarters);
}
