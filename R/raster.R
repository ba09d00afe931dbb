# terra rasters: bioclim() and grid interpolation run block by block of rows,
# so rasters larger than memory work, optionally spread over future workers.

#' Bioclimatic variables of rasters, block by block
#'
#' The raster form of [bioclim()], which calls it for `SpatRaster` input:
#' reads the monthly layers of `tmin`, `tmax` and `prec` (and `tmean`) block
#' by block of rows, computes the 19 variables of every cell with the matrix
#' routines, and writes each block to the result, so rasters far larger
#' than memory work. The numbers are those of `bioclim()` on the cell values
#' as matrices, bit for bit, whatever the block size and the number of
#' workers.
#'
#' @section Blocks and memory:
#' A block holds at most 2^18 cells (whole rows of tiles for tiled input
#' files), fewer when terra's memory options ([terra::terraOptions()]:
#' `memfrac`, `memmax`, `steps`) say so, with about 150 doubles (1.2 kB)
#' counted per cell of a block for the inputs, intermediate columns and the
#' 19 results. Without `filename`, a result that fits in memory comes back
#' in memory; a larger one as a temporary VRT over temporary parts in
#' terra's temporary folder.
#'
#' @section Files:
#' Every file is written under a temporary name (starting with a dot and the
#' name of the result) in the destination folder and renamed when complete,
#' so an interrupted or failed run leaves nothing under `filename`, removes
#' its temporary files, and leaves an earlier file of that name (with
#' `overwrite = TRUE`) as it was. A `filename` ending in `.vrt` gets a GDAL
#' VRT over GeoTIFF parts of whole rows kept in the folder `<name>_parts`
#' beside it, named relative to the VRT, so the two move together; any other
#' `filename` gets one file (a GeoTIFF through GDAL's translate, with all
#' its threads, when sf is installed). The `gdal` options apply to the parts
#' and to the merged file. The numbers are the same whatever the route, the
#' blocks and the workers, for one `datatype`.
#'
#' @section Workers:
#' With a [future][future::plan] plan of more than one worker, each worker
#' reads, computes and writes strips of whole rows of its own; only row
#' ranges and small counts travel between the workers and this session,
#' which then joins the parts. Plans that work: `future::multisession` and
#' `future::multicore` on one machine, `future::cluster` over machines that
#' see the input files and the destination folder under the same paths
#' (a shared file system), and `future.batchtools` for a scheduler such as
#' Slurm. A worker that dies stops the run with an error naming its rows,
#' and the plan's workers are started afresh for the next call. Inputs
#' held in memory, wholly or in part, cannot be opened by workers: they
#' are processed in this session whatever the plan.
#'
#' @param tmin,tmax,prec 12-layer `SpatRaster`s (January to December) on one
#'   geometry: the same rows, columns, extent and coordinate reference
#'   system.
#' @param tmean `NULL` for the mean of `tmax` and `tmin`, or a 12-layer
#'   `SpatRaster` of monthly mean temperature on the same geometry.
#' @param filename File to write the result to (see Files); `""` keeps it
#'   in memory when it fits.
#' @param overwrite Whether an existing `filename` may be replaced.
#' @param wopt,... terra write options (see [terra::writeRaster()]), as a
#'   list or as named arguments: `datatype`, `filetype`, `gdal`, `NAflag`,
#'   `progress`, `steps`, `todisk`, `memfrac`, `memmax`, `verbose`, `scale`
#'   or `offset`. The data type defaults to `"FLT8S"`, which keeps the
#'   numbers exact; `datatype = "FLT4S"` halves the file and rounds them to
#'   single precision.
#' @section Warnings:
#' Places with `tmin` above `tmax` in some month, and places with negative
#' precipitation, are counted over all blocks and workers and warned about
#' once each, as [bioclim()] does for matrices.
#' @return A 19-layer `SpatRaster` named `bio1` to `bio19` on the geometry
#'   of `tmin`, backed by `filename` when one is given.
#' @seealso [bioclim()] for the variables, [interp2raster()].
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   grid <- terra::rast(nrows = 20, ncols = 30, xmin = 5, xmax = 11,
#'                       ymin = 45, ymax = 49)
#'   lat <- terra::init(grid, "y")
#'   season <- -cos(2 * pi * (1:12) / 12)
#'   tmin <- terra::rast(lapply(season, function(s) 10 * s - 2 * (lat - 45)))
#'   tmax <- tmin + 9
#'   prec <- terra::rast(lapply(season, function(s) 60 + 30 * s + lat))
#'   bio <- bioclim(tmin, tmax, prec)
#'   bio
#'   terra::plot(bio[[c("bio1", "bio12")]])
#'
#'   # Straight to disk, in single precision:
#'   f <- tempfile(fileext = ".tif")
#'   bio <- bioclim(tmin, tmax, prec, filename = f, wopt = list(datatype = "FLT4S"))
#'   unlink(f)
#' }
#' @export
bioclim_raster <- function(tmin, tmax, prec, tmean = NULL, filename = "",
                           overwrite = FALSE, wopt = list(), ...) {
  fn <- if (called_by(bioclim)) "bioclim" else "bioclim_raster"
  need_package("terra", fn)
  inputs <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) inputs$tmean <- tmean
  for (arg in names(inputs)) check_spatraster(inputs[[arg]], arg, fn, TRUE)
  for (arg in names(inputs)) check_monthly_layers(inputs[[arg]], arg, fn)
  for (arg in names(inputs)[-1]) {
    check_same_grid(inputs[[arg]], tmin, arg, "tmin", fn)
  }
  wopt <- write_options(wopt, list(...), fn)

  out <- terra::rast(tmin, nlyrs = 19L)
  names(out) <- bioclim_columns
  # Doubles held per cell, in units of the 19 result layers: the inputs as
  # read and as matrices, tmean, the quarter columns, the result and the
  # copy terra makes of it when writing.
  copies <- if (is.null(tmean)) 8 else 9
  done <- run_blocks(out, inputs, bioclim_block, list(), fn, filename,
                     overwrite, wopt, copies,
                     max(vapply(inputs, file_block_rows, numeric(1))))
  warn_suspect_inputs(done$status, fn)
  done$raster
}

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
#'   half-cell of `from` gets, as described above.
#' @inheritParams bioclim_raster
#' @return A `SpatRaster` with the geometry of `to`, one layer per layer of
#'   `from`, named like them.
#' @seealso [interp2grid()], [bioclim_raster()].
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
  fn <- "interp2raster"
  need_package("terra", fn)
  check_spatraster(from, "from", fn)
  check_spatraster(to, "to", fn, values = FALSE)
  method <- interp_methods[interp_method_code("interp2raster", method)]
  edge <- edge_rule(edge, "interp2raster")
  if (!terra::compareGeom(from, to, lyrs = FALSE, crs = TRUE, ext = FALSE,
                          rowcol = FALSE, res = FALSE, stopOnError = FALSE)) {
    stop_in(fn, "`to` must use the coordinate reference system of `from`; ",
            "project one of them first (terra::project()).")
  }
  wopt <- write_options(wopt, list(...), fn)

  out <- terra::rast(to, nlyrs = terra::nlyr(from))
  names(out) <- names(from)
  grid <- edge_grid(from, edge)
  xout <- onto_grid_x(grid, terra::xFromCol(to, seq_len(ncol(to))))
  yout <- terra::yFromRow(to, seq_len(nrow(to)))
  # Targets beyond the extent are given as missing, which no cell writes.
  xout[outside_extent(grid, xout, grid$ext[3L])] <- NA_real_
  yout[outside_extent(grid, grid$ext[1L], yout)] <- NA_real_
  args <- list(grid = grid, xout = xout, yout = yout, method = method)
  # Cells of `from` read per cell of `to`: the rows of `from` under one row
  # of `to`, as wide as `from`.
  ratio <- max(1, terra::yres(to) / terra::yres(from)) * ncol(from) / ncol(to)
  copies <- 3 + 3 * ratio
  run_blocks(out, list(from = from), interp_block, args, fn, filename,
             overwrite, wopt, copies)$raster
}

# One block of rows: the inputs' cells as matrices, one column per month,
# and the counts of suspect places among them.
bioclim_block <- function(inputs, row, nrows, args) {
  v <- lapply(inputs, read_block_cells, row = row, nrows = nrows)
  bio <- bioclim_matrix(v[["tmin"]], v[["tmax"]], v[["prec"]], v[["tmean"]])
  status <- suspect_input_counts(v[["tmin"]], v[["tmax"]], v[["prec"]],
                                 bio[, "bio14"])
  dim(bio) <- NULL # in place, as cells_by_layer() would copy `bio`
  list(values = bio, status = status)
}

# A block's cells as a matrix, one column per layer: terra's own
# readValues(mat = TRUE) makes a copy on the way.
read_block_cells <- function(x, row, nrows) {
  cells <- terra::readValues(x, row = row, nrows = nrows)
  dim(cells) <- c(length(cells) %/% terra::nlyr(x), terra::nlyr(x))
  cells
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
  yout <- args$yout[row:(row + nrows - 1L)]
  result <- matrix(NA_real_, length(args$xout) * nrows, terra::nlyr(from))
  if (all(is.na(yout))) return(cells_by_layer(result))
  rows <- padded_rows(args$grid, min(yout, na.rm = TRUE), max(yout, na.rm = TRUE))
  if (length(rows) < 2L || length(args$grid$cols$coords) < 2L) {
    return(cells_by_layer(result))
  }
  block <- read_edge_block(from, args$grid, rows)
  for (layer in seq_len(terra::nlyr(from))) {
    result[, layer] <- interp2grid(block_layer(block, layer), block$x, block$y,
                                   args$xout, yout, args$method)
  }
  cells_by_layer(result)
}

# Rows of `from` (centres yc, descending) needed for targets in [ylo, yhi].
source_rows <- function(yc, ylo, yhi) {
  n <- length(yc)
  if (n < 2L || yhi < yc[n] || ylo > yc[1L]) return(integer(0))
  first <- max(1L, sum(yc >= yhi) - 2L)
  last <- min(n, n - sum(yc <= ylo) + 3L)
  first:last
}

# Rows per block of a raster's files: the tile height of tiled files, 1 for
# strips and for cells held in memory.
file_block_rows <- function(x) {
  b <- terra::fileBlocksize(x)
  if (!is.numeric(b) || length(b) == 0L) return(1)
  max(1, b[, 1L], na.rm = TRUE)
}

# Whether the function that called our caller is `f`: bioclim() hands
# rasters to bioclim_raster(), whose errors should then name bioclim().
called_by <- function(f) {
  n <- sys.parent(2L)
  n > 0L && identical(sys.function(n), f)
}

need_package <- function(pkg, fn) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop_in(fn, sprintf("rasters need the %s package; install it with install.packages(\"%s\").",
                        pkg, pkg))
  }
}

check_spatraster <- function(x, arg, fn, like_others = FALSE, values = TRUE) {
  if (!inherits(x, "SpatRaster")) {
    stop_in(fn, sprintf("`%s` must be a terra SpatRaster%s; it is %s.", arg,
                        if (like_others) " like the other inputs" else "",
                        describe(x)))
  }
  if (values && !terra::hasValues(x)) {
    stop_in(fn, sprintf("`%s` has no cell values.", arg))
  }
}

check_monthly_layers <- function(x, arg, fn) {
  n <- terra::nlyr(x)
  if (n != 12L) {
    stop_in(fn, sprintf("`%s` must have 12 layers, one per month; it has %d.",
                        arg, n))
  }
}

check_same_grid <- function(x, ref, arg, ref_arg, fn) {
  if (terra::compareGeom(x, ref, lyrs = FALSE, crs = TRUE, ext = TRUE,
                         rowcol = TRUE, res = TRUE, stopOnError = FALSE)) {
    return(invisible())
  }
  stop_in(fn, sprintf(paste("`%s` must be on the geometry of `%s` (rows, columns,",
                            "extent and coordinate reference system): `%s` is %s,",
                            "`%s` is %s."),
                      arg, ref_arg, ref_arg, describe_grid(ref), arg,
                      describe_grid(x)))
}

describe_grid <- function(x) {
  crs <- terra::crs(x, describe = TRUE)$name
  sprintf("%d x %d cells over x %s to %s, y %s to %s, crs %s", nrow(x), ncol(x),
          format(terra::xmin(x)), format(terra::xmax(x)), format(terra::ymin(x)),
          format(terra::ymax(x)), if (is.na(crs) || crs == "") "none" else crs)
}
