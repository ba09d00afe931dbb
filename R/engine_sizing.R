# How large a block is: rows of whole tiles, bounded by cells and by
# terra's memory options, and whether a whole result fits in memory.
#
# A block's memory is told in one unit, `copies`: the doubles a block holds
# at once per cell of the result and per result layer, from reading its
# inputs to handing its values on. A block of n cells of a result of L
# layers holds about copies * n * L doubles. block_copies() counts them the
# same way for every front end.

# The `copies` of a block of a result of `result_layers` layers that reads
# `read` input doubles per result cell (every input layer it reads, times
# the input cells under one result cell), each held `read_copies` times (as
# terra reads them, as R holds them, as padded blocks), and holds `work`
# working doubles per result cell beyond them; plus the result's own values
# and the copy terra makes of them when writing.
block_copies <- function(result_layers, read, work = 0, read_copies = 2) {
  (read_copies * read + work) / result_layers + 2
}

# Blocks as c(first row, number of rows).
plan_blocks <- function(template, rows) {
  n <- nrow(template)
  starts <- seq(1L, n, by = rows)
  lapply(starts, function(s) c(s, min(rows, n - s + 1L)))
}

# Cells of one layer a block holds at most: larger blocks read and compute
# more slowly, touching fresh memory.
block_cells <- 2^18

# Rows of `ncol` columns that make a block of at most block_cells cells.
rows_per_block <- function(ncol) {
  max(1, floor(block_cells / ncol), na.rm = TRUE)
}

# Rows per block: blocks of about block_cells cells spanning whole tiles of
# tiled inputs, fewer where terra's memory options (for `workers` blocks of
# `copies` at once) or `steps` ask for it.
block_rows <- function(template, copies, workers, min_rows, wopt) {
  ncol <- ncol(template)
  rows <- max(rows_per_block(ncol), min_rows)
  if (rows >= min_rows) rows <- floor(rows / min_rows) * min_rows
  per_row <- workers * copies * terra::nlyr(template) * 8 * ncol
  rows <- min(rows, max(1, floor(memory_for_terra() / per_row)))
  # Four strips or more per worker, so that none waits long for the last.
  if (workers > 1L) {
    rows <- min(rows, max(min_rows, ceiling(nrow(template) / (4 * workers))))
  }
  steps <- max(wopt[["steps"]], terra::terraOptions(print = FALSE)$steps)
  if (steps > 0) rows <- min(rows, ceiling(nrow(template) / steps))
  as.integer(max(1, min(rows, nrow(template))))
}

# Bytes terra's memory options allow this session.
memory_for_terra <- function() {
  opt <- terra::terraOptions(print = FALSE)
  free <- terra::free_RAM() * 1024 * opt$memfrac
  if (is.numeric(opt$memmax) && opt$memmax > 0) free <- min(free, opt$memmax * 2^30)
  free
}

# The result in memory: its block values, the matrix bound from them and
# the raster made from it, held at once, with a margin of a quarter of the
# blocks' `copies` over the whole result.
fits_in_memory <- function(template, copies) {
  if (isTRUE(terra::terraOptions(print = FALSE)$todisk)) return(FALSE)
  bytes <- terra::ncell(template) * terra::nlyr(template) * 8
  bytes * (3 + copies / 4) <= memory_for_terra()
}
