// Rows are reduced column by column within blocks of rows that stay in cache:
// each row still meets its columns in ascending order, so the results equal
// a row-by-row loop bit for bit, while the inner loop runs across rows.
#ifndef OMBRELUX_ROW_BLOCK_H
#define OMBRELUX_ROW_BLOCK_H

#include <cstddef>
#include <type_traits>

constexpr std::ptrdiff_t kRowBlock = 512;

inline std::ptrdiff_t row_block_length(std::ptrdiff_t first,
                                       std::ptrdiff_t nrow) noexcept {
  return nrow - first < kRowBlock ? nrow - first : kRowBlock;
}

using FullRowBlock = std::integral_constant<std::ptrdiff_t, kRowBlock>;

// Calls block(first, n) for rows first .. first + n - 1, block after block.
// Full blocks get n as a compile-time constant: at -O2 GCC vectorises only
// loops whose trip count it knows to be a multiple of the vector width, so
// the loops over a full block run across rows in vector registers and only
// the last, short block runs one row at a time.
template <class Block>
inline void for_each_row_block(std::ptrdiff_t nrow, Block&& block) noexcept {
  std::ptrdiff_t first = 0;
  for (; nrow - first >= kRowBlock; first += kRowBlock)
    block(first, FullRowBlock{});
  if (first < nrow) block(first, nrow - first);
}

#endif
