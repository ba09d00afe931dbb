# interp2raster(): every layer of a raster interpolated onto the cells of
# another, block by block of rows of the target through the block engine.

#' Interpolate every layer of a raster onto the cells of another
#'
#' Treats the cell centres of `from` as the nodes of a grid and interpolates
#' each of its layers at the cell centres of `to`, with [interp2grid()]:
#' the downscaling step that puts coarse climate anomalies onto a fine
#' grid. `to` may have any extent and resolution in the coordinate reference
#' system of `from`; only its geometry is used.
#'
#' With `edge = "extend"`, the default, every cell of `to` whose centre lies
#' inside the extent of `from` gets a value: beyond its outermost cell
#' centres `from` is extended by a copy of its outermost row or column, and
#' a longitude/latitude `from` that goes round the globe wraps east and west
#' with no seam at the antimeridian, as described for [interp2pnts_raster()].
#' With `edge = "na"` cells of `to` outside the rectangle spanned by the
#' outermost cell centres of `from` get `NA` (half a cell of `from` along
#' its border). Cells whose interpolation reaches no further than the cells
#' of `from` get the same numbers with either rule. terra stores rows from
#' the top down; the coordinates are handled as they are, so a cell centre
#' that coincides with a centre of `from` gets its value exactly (the cubic
#' methods only up to the last bits on the top row and the rightmost column
#' of `from`). Missing cells of `from` spread to the cells of `to` whose
#' interpolation uses them.
#'
#' The work runs block by block of rows of `to`, reading only the rows of
#' `from` each block needs, with the memory handling, files and
#' future workers of [bioclim_raster()]; the result does not depend on the
#' block size or the number of workers.
#'
#' @param from A `SpatRaster` of one or more layers: the values at its cell
#'   centres.
#' @param to A `SpatRaster` giving the target geometry (its values are not
#'   read).
#' @param method `"bilinear"`, `"bicubic"` or `"cubic"` (cubic
#'   convolution), as in [interp2grid()].
#' @param edge `"extend"` (the default) or `"na"`: what the border
#'   half-cell of `from` gets, as described under Details.
#' @inheritParams bioclim_raster
#' @return A `SpatRaster` with the geometry of `to`, one layer per layer of
#'   `from`, named like them.
#' @seealso [interp2grid()] for matrices, [interp2pnts_raster()] for points,
#'   [downscale()] for coasts and elevation, [bioclim_raster()] for the
#'   files, formats and workers.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   coarse <- terra::rast(nrows = 8, ncols = 10, xmin = 0, xmax = 10,
#'                         ymin = 0, ymax = 8)
#'   terra::values(coarse) <- volcano[seq(1, 80, 10), seq(1, 60, 6)]
#'   fine <- terra::disagg(coarse, 5)
#'   smooth <- interp2raster(coarse, fine, method = "bicubic")
#'   terra::plot(smooth)
#' }
#' @export
interp2raster <- function(from, to, method = c("bilinear", "bicubic", "cubic"),
                          edge = c("extend", "na"), filename = "",
                          overwrite = FALSE, wopt = list(), ...) {
  raster_onto_raster("interp2raster", from, to, method, edge, filename,
                     overwrite, wopt, ...)
}

# interp2raster(), its errors naming `fn`, the function the user called.
raster_onto_raster <- function(fn, from, to, method = c("bilinear", "bicubic", "cubic"),
                               edge = c("extend", "na"), filename = "",
                               overwrite = FALSE, wopt = list(), ...) {
  need_package("terra", fn)
  check_spatraster(from, "from", fn)
  check_spatraster(to, "to", fn, values = FALSE)
  code <- interp_method_code(fn, method)
  edge <- edge_rule(edge, fn)
  check_same_crs(to, from, "to", fn)
  wopt <- write_options(wopt, list(...), fn)

  out <- terra::rast(to, nlyrs = terra::nlyr(from))
  names(out) <- names(from)
  grid <- edge_grid(from, edge)
  targets <- grid_targets(grid, to)
  args <- list(grid = grid, xout = targets$x, yout = targets$y, code = code)
  # Cells of `from` read, held and padded per target; and the result matrix.
  nlyr <- terra::nlyr(from)
  copies <- block_copies(nlyr, read = cells_read_per_target(from, to) * nlyr,
                         work = nlyr, read_copies = 3)
  run_blocks(out, list(from = from), interp_block, args, fn, filename,
             overwrite, wopt, copies)$raster
}

# terra writes a plain vector, layer after layer, as it is; a matrix it
# first coerces through S4, at the cost of a slow copy.
cells_by_layer <- function(m) {
  dim(m) <- NULL
  m
}

# One block of rows of the target. The rows of `from` read reach two nodes
# beyond the cells holding the block's centres, so every cubic window is the
# one the whole grid gives and the result does not depend on the blocks.
interp_block <- function(inputs, row, nrows, args) {
  from <- inputs[[1L]]
  result <- matrix(NA_real_, length(args$xout) * nrows, terra::nlyr(from))
  at <- target_block(args, row, nrows)
  if (is.null(at)) return(cells_by_layer(result))
  block <- read_edge_block(from, args$grid, at$rows)
  for (layer in seq_len(terra::nlyr(from))) {
    result[, layer] <- kernel_to_grid(block_layer(block, layer), block$x, block$y,
                                      args$xout, at$yout, args$code)
  }
  cells_by_layer(result)
}
