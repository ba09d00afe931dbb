// Rows are reduced column by column within blocks of rows that stay in cache:
// each row still meets its columns in ascending order, so the results equal
// a row-by-row loop bit for bit, while the inner loop runs across rows.
#ifndef OMBRELUX_ROW_BLOCK_H
#define OMBRELUX_ROW_BLOCK_H

#include <cstddef>

constexpr std::ptrdiff_t kRowBlock = 512;

inline std::ptrdiff_t row_block_length(std::ptrdiff_t first,
                                       std::ptrdiff_t nrow) noexcept {
  return nrow - first < kRowBlock ? nrow - first : kRowBlock;
}

#endif
