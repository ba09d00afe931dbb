# The bioclimatic variables of rasters: bioclim() and bioclim_years() on
# SpatRasters, block by block of rows through the block engine, with one
# check of their inputs and one reckoning of a block's memory.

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
  bioclim_rasters("bioclim_raster", tmin, tmax, prec, tmean, filename,
                  overwrite, wopt, list(...))
}

# bioclim() on rasters, its errors naming `fn`; `dots` holds the terra write
# options given as arguments.
bioclim_rasters <- function(fn, tmin, tmax, prec, tmean, filename, overwrite,
                            wopt, dots) {
  inputs <- bioclim_raster_inputs(fn, tmin, tmax, prec, tmean, per_year = FALSE)
  wopt <- write_options(wopt, dots, fn)
  out <- terra::rast(tmin, nlyrs = 19L)
  names(out) <- bioclim_columns
  run_bioclim_blocks(fn, out, inputs, bioclim_block, list(), filename,
                     overwrite, wopt, years = 1L)$raster
}

# bioclim()'s `...` for rasters, matched as bioclim_raster() matches them.
bioclim_raster_options <- function(filename = "", overwrite = FALSE,
                                   wopt = list(), ...) {
  list(filename = filename, overwrite = overwrite, wopt = wopt,
       dots = list(...))
}

# Raster path of bioclim_years(): one pass over the inputs, every block of
# rows giving all k years of its cells, layer bio1 to bio19 of the first
# year, then the next.
bioclim_years_raster <- function(tmin, tmax, prec, tmean = NULL, years = NULL,
                                 filename = "", overwrite = FALSE,
                                 wopt = list(), ...) {
  fn <- "bioclim_years"
  inputs <- bioclim_raster_inputs(fn, tmin, tmax, prec, tmean, per_year = TRUE)
  wopt <- band_interleaved(write_options(wopt, list(...), fn), filename)
  k <- terra::nlyr(tmin) %/% 12L
  from_time <- layer_years(tmin)
  labels <- year_labels(years, k, from_time, "times")

  out <- terra::rast(tmin, nlyrs = 19L * k)
  names(out) <- paste0(bioclim_columns, "_", rep(labels, each = 19L))
  out <- run_bioclim_blocks(fn, out, inputs, bioclim_years_block, list(k = k),
                            filename, overwrite, wopt, years = k)$raster
  # Counted years 1 .. k are no dates.
  known <- !is.null(years) || !is.null(from_time)
  stamp <- suppressWarnings(as.numeric(labels))
  if (known && !anyNA(stamp) && all(stamp == round(stamp))) {
    terra::time(out, tstep = "years") <- rep(stamp, each = 19L)
  }
  out
}

# The inputs as a named list, checked for `fn`: SpatRasters on the geometry
# of `tmin`, of 12 monthly layers each, or with `per_year` of 12 layers per
# year, as many as `tmin` has.
bioclim_raster_inputs <- function(fn, tmin, tmax, prec, tmean, per_year) {
  need_package("terra", fn)
  inputs <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) inputs$tmean <- tmean
  for (arg in names(inputs)) check_spatraster(inputs[[arg]], arg, fn, TRUE)
  if (per_year) {
    check_yearly_layers(inputs, fn)
  } else {
    for (arg in names(inputs)) check_monthly_layers(inputs[[arg]], arg, fn)
  }
  for (arg in names(inputs)[-1L]) {
    check_same_grid(inputs[[arg]], tmin, arg, "tmin", fn)
  }
  inputs
}

check_yearly_layers <- function(inputs, fn) {
  months <- terra::nlyr(inputs$tmin)
  if (months %% 12L != 0L) {
    stop_in(fn, sprintf("`tmin` must have 12 layers per year, January to December; it has %d, which is not a multiple of 12.",
                        months))
  }
  for (arg in names(inputs)[-1L]) {
    if (terra::nlyr(inputs[[arg]]) != months) {
      stop_in(fn, sprintf("`%s` must have the layers of `tmin` (%d months); it has %d.",
                          arg, months, terra::nlyr(inputs[[arg]])))
    }
  }
}

# Runs the blocks of a bioclimatic result of `years` years and warns once
# of suspect input over all of them.
run_bioclim_blocks <- function(fn, out, inputs, block_fun, args, filename,
                               overwrite, wopt, years) {
  with_tmean <- !is.null(inputs$tmean)
  rows <- max(vapply(inputs, file_block_rows, numeric(1)))
  if (years == 1L) {
    # Doubles held per cell, in units of the 19 result layers: the inputs as
    # read and as matrices, tmean, the quarter columns, the result and the
    # copy terra makes of it when writing.
    copies <- if (with_tmean) 9 else 8
  } else {
    # A cell here costs `years` times a cell of bioclim(): blocks of about
    # block_cells cell-years keep a block's memory and time those of
    # bioclim()'s blocks. A block per worker keeps them all busy on small
    # grids, and no more than that: each block costs opening the 12k-layer
    # inputs and a part of 19k layers, more than the rows of a small grid
    # cost to compute.
    workers <- block_workers(inputs, nrow(out))
    if (is.null(wopt[["steps"]])) {
      wopt[["steps"]] <- max(ceiling(terra::ncell(out) * years / block_cells),
                             workers)
    }
    if (workers > 1L) rows <- max(rows, ceiling(nrow(out) / workers))
    # Doubles held per cell, in units of the result layers: the inputs as
    # terra reads them and as R holds them (36 or 48 per 19 results each),
    # the result and the copy terra makes of it when writing.
    copies <- if (with_tmean) 8 else 6
  }
  done <- run_blocks(out, inputs, block_fun, args, fn, filename, overwrite,
                     wopt, copies, rows)
  if (length(done$status) > 0L) warn_suspect_inputs(done$status, fn)
  done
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

# One block of rows: every month of its cells, all years at once.
bioclim_years_block <- function(inputs, row, nrows, args) {
  v <- lapply(inputs, read_block_cells, row = row, nrows = nrows)
  out <- bioclim_series(v, nrow(v$tmin), args$k)
  status <- attr(out, "suspect")
  # In place: the block's values are bound to this name alone.
  attributes(out) <- NULL
  list(values = out, status = status)
}

# A block's cells as a matrix, one column per layer: terra's own
# readValues(mat = TRUE) makes a copy on the way.
read_block_cells <- function(x, row, nrows) {
  cells <- terra::readValues(x, row = row, nrows = nrows)
  dim(cells) <- c(length(cells) %/% terra::nlyr(x), terra::nlyr(x))
  cells
}

# GeoTIFFs store a pixel's layers together unless told otherwise, and then
# every layer read (by terra, or by GDAL joining the workers' parts into one
# file) decodes all 19k of them: minutes instead of seconds for 30 years.
band_interleaved <- function(wopt, filename) {
  gtiff <- is.null(wopt[["filetype"]]) || identical(toupper(wopt[["filetype"]]), "GTIFF")
  to_tiff <- length(filename) == 1L &&
    isTRUE(filename == "" | grepl("\\.(tif|tiff|vrt)$", filename, ignore.case = TRUE))
  chosen <- any(startsWith(toupper(as.character(wopt[["gdal"]])), "INTERLEAVE="))
  if (gtiff && to_tiff && !chosen) wopt[["gdal"]] <- c(wopt[["gdal"]], "INTERLEAVE=BAND")
  wopt
}

# The year of each layer from terra's time(), or NULL where it has none.
layer_years <- function(x) {
  years <- tryCatch(terra::time(x, format = "years"), error = function(e) NULL)
  if (!is.numeric(years) || length(years) != terra::nlyr(x) || anyNA(years)) {
    return(NULL)
  }
  years
}
