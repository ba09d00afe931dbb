# The one row reader of the raster front ends. Whatever an input is, a
# block asks it for rows row .. row + nrows - 1 of some of its layers and
# gets a matrix of one column per layer and one row per cell, the cells in
# terra's order (along each row, rows from the top).
#
# An input is a SpatRaster, read through terra, or a row source: a list of
# class "ombrelux_source" that makes its rows when asked and is never
# written, such as a change-factor climate, baseline + interp(future -
# reference), computed block by block. row_source() makes one from
#   geometry  a SpatRaster without values: the source's rows, columns,
#             extent, reference system and layer names;
#   rows      function(row, nrows, layers) giving the cells of those rows
#             and layers as a double vector in the order above, layer
#             after layer;
#   inputs    the inputs it reads itself (SpatRasters or row sources),
#             which start_rows() and stop_rows() open and close with it.
# The engine opens every input through start_rows() and stop_rows(); what
# it asks of an input's files (sources(), the recipes workers reopen)
# a row source would answer for itself.

row_source <- function(geometry, rows, inputs = list()) {
  stopifnot(inherits(geometry, "SpatRaster"), is.function(rows), is.list(inputs))
  structure(list(geometry = geometry, rows = rows, inputs = inputs),
            class = "ombrelux_source")
}

is_row_source <- function(x) inherits(x, "ombrelux_source")

# Rows row .. row + nrows - 1 of layers `layers` (all when NULL) of `x`, one
# column per layer. A SpatRaster is read whole rows of every layer at a
# time, as terra reads them; a subset of its layers is taken after.
read_rows <- function(x, row, nrows, layers = NULL) {
  if (is_row_source(x)) {
    nlyr <- terra::nlyr(x$geometry)
    wanted <- if (is.null(layers)) seq_len(nlyr) else layers
    cells <- x$rows(row, nrows, wanted)
    expected <- as.double(ncol(x$geometry)) * nrows * length(wanted)
    if (!is.double(cells) || length(cells) != expected) {
      stop(sprintf("a row source gave %d values for rows %d to %d; %.0f expected.",
                   length(cells), row, row + nrows - 1L, expected), call. = FALSE)
    }
    dim(cells) <- c(length(cells) %/% length(wanted), length(wanted))
    return(cells)
  }
  # readValues(mat = TRUE) would copy the cells on the way.
  cells <- terra::readValues(x, row = row, nrows = nrows)
  nlyr <- terra::nlyr(x)
  dim(cells) <- c(length(cells) %/% nlyr, nlyr)
  if (!is.null(layers) && !identical(as.integer(layers), seq_len(nlyr))) {
    cells <- cells[, layers, drop = FALSE]
  }
  cells
}

# Column `k` of such a matrix as a matrix of `ncol` columns by the rows
# read (terra's order, as the native routines' z[x, y] with y descending).
layer_of <- function(cells, k, ncol) {
  layer <- cells[, k]
  dim(layer) <- c(ncol, length(layer) %/% ncol)
  layer
}

start_rows <- function(x) {
  if (!is_row_source(x)) return(invisible(terra::readStart(x)))
  for (input in x$inputs) start_rows(input)
  invisible(x)
}

stop_rows <- function(x) {
  if (!is_row_source(x)) return(invisible(terra::readStop(x)))
  for (input in x$inputs) stop_rows(input)
  invisible(x)
}

# The block of the padded grid (see raster_edge.R) on padded rows `rows`
# (ascending positions), read from `r`: its cells as read, the cells of one
# layer of the padded block in the order the matrix routines take them
# (along x, then up the rows), and the block's centres with y ascending.
read_edge_block <- function(r, grid, rows) {
  source <- grid$rows$index[rows]
  first <- min(source)
  nrows <- max(source) - first + 1L
  values <- read_rows(r, first, nrows)
  layer_cells <- nrow(values)
  cells <- outer(grid$cols$index, (rev(source) - first) * (layer_cells %/% nrows), "+")
  list(values = values, layer_cells = layer_cells, cells = as.vector(cells),
       x = grid$cols$coords, y = grid$rows$coords[rev(rows)])
}

# One layer of a block as the z[x, y] matrix of the matrix routines.
block_layer <- function(block, layer) {
  z <- block$values[block$cells + (layer - 1L) * block$layer_cells]
  dim(z) <- c(length(block$x), length(block$y))
  z
}
