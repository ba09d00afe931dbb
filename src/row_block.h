// Rows are reduced a tile at a time: the values of a few adjacent rows are
// carried in registers through all of their columns, each row meeting its
// columns in ascending order, so the results equal a row-by-row loop bit for
// bit while the arithmetic runs across the tile's rows in vector lanes and
// the columns stream through the cache side by side.
#ifndef OMBRELUX_ROW_BLOCK_H
#define OMBRELUX_ROW_BLOCK_H

#include <cstddef>
#include <type_traits>

// Four rows: two SSE2 vectors (or one AVX2 vector) per value, few enough
// for GCC to unroll the loop over the tile and keep its values in registers.
constexpr std::ptrdiff_t kRowTile = 4;

using FullRowTile = std::integral_constant<std::ptrdiff_t, kRowTile>;

// A kernel marked OMBRELUX_VECTOR_CLONES is compiled for AVX2 as well as for
// the baseline, and the dynamic loader picks the variant for the machine
// (GCC's target_clones, an ifunc: x86-64 with glibc only). Mark only
// functions of internal linkage: GCC gives the resolver of an external one
// default visibility, and the library would export it. Everything on the
// hot path is forced inline (OMBRELUX_INLINE, and OMBRELUX_INLINE_LAMBDA
// after a lambda's noexcept) so that each variant carries its own copy.
#if defined(__GNUC__) && !defined(__clang__)
#define OMBRELUX_INLINE inline __attribute__((always_inline))
#define OMBRELUX_INLINE_LAMBDA __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GLIBC__)
#define OMBRELUX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#else
#define OMBRELUX_INLINE inline
#define OMBRELUX_INLINE_LAMBDA
#endif
#ifndef OMBRELUX_VECTOR_CLONES
#define OMBRELUX_VECTOR_CLONES
#endif

// Calls tile(first, n) for rows first .. first + n - 1, tile after tile.
// Full tiles get n as a compile-time constant, so their loops over the tile
// become vector operations (GCC at -O2 vectorises only counts it knows); the
// last few rows get a plain count and run one row at a time.
template <class Tile>
OMBRELUX_INLINE void for_each_row_tile(std::ptrdiff_t nrow,
                                       Tile&& tile) noexcept {
  std::ptrdiff_t first = 0;
  for (; nrow - first >= kRowTile; first += kRowTile)
    tile(first, FullRowTile{});
  if (first < nrow) tile(first, nrow - first);
}

#endif
