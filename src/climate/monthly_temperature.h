// Monthly mean temperature and mean diurnal range from monthly maxima and
// minima of the same layout.
#ifndef OMBRELUX_MONTHLY_TEMPERATURE_H
#define OMBRELUX_MONTHLY_TEMPERATURE_H

#include <cstddef>

// out[i] = (tmax[i] + tmin[i]) * 0.5 for all nrow * ncol elements.
void monthly_mean_temperature(const double* tmax, const double* tmin,
                              std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                              double* out) noexcept;
// out[r] = (sum over months of tmax - tmin) / 12.
void mean_diurnal_range(const double* tmax, const double* tmin,
                        std::ptrdiff_t nrow, std::ptrdiff_t ncol,
                        double* out) noexcept;

#endif
