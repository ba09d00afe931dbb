// Temperature and precipitation of the warmest, coldest, wettest and driest
// quarters (three consecutive months, wrapping from December to January).
#ifndef OMBRELUX_QUARTER_EXTREMES_H
#define OMBRELUX_QUARTER_EXTREMES_H

#include <cstddef>

// tmean and prec hold at least 12 * nrow values (months 0..11 in columns of
// nrow); out is nrow x 8, column-major, in the order: tq of the warmest and
// coldest quarters, pq of those two, pq of the wettest and driest quarters,
// tq of those two.
void quarter_extremes(const double* tmean, const double* prec,
                      std::ptrdiff_t nrow, double* out) noexcept;

#endif
