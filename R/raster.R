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
#' `memfrac`, `memmax`, `steps`) say so; terra counts about 150 doubles
#' (1.2 kB) per cell of a block for the inputs, intermediate columns and
#' the 19 results. A result that does not fit in memory goes to a temporary
#' file, or to `filename`. Long runs show terra's progress bar (its
#' `progress` option, which `wopt` can set per call).
#'
#' @section Workers:
#' With a [future][future::plan] plan of more than one worker
#' (`future::plan(future::multisession, workers = 4)` on a laptop,
#' `future.batchtools` on a cluster scheduler), each block is a future of
#' its own, with one block per worker under way at a time. Each worker
#' opens the input files itself (a `SpatRaster` cannot be sent to another R
#' process), so it must see them under the same paths, and returns its
#' block's 19 layers, which this session writes in order while the workers
#' go on. Memory per block shrinks with the number of workers, so that the
#' workers of one machine together stay within terra's memory fraction.
#' Since every block travels back to this session to be written, workers
#' pay off only where reading and computing a block costs far more than
#' receiving and writing it (the README has measured figures). Inputs held
#' in memory, wholly or in part, cannot be opened by workers: they are
#' processed in this session whatever the plan.
#'
#' @param tmin,tmax,prec 12-layer `SpatRaster`s (January to December) on one
#'   geometry: the same rows, columns, extent and coordinate reference
#'   system.
#' @param tmean `NULL` for the mean of `tmax` and `tmin`, or a 12-layer
#'   `SpatRaster` of monthly mean temperature on the same geometry.
#' @param filename File to write the result to; `""` keeps it in memory when
#'   it fits (otherwise terra writes a temporary file).
#' @param overwrite Whether an existing `filename` may be replaced.
#' @param wopt,... terra write options (see [terra::writeRaster()]), as a
#'   list or as named arguments, such as `datatype`, `gdal` or `progress`.
#'   The data type defaults to `"FLT8S"`, which keeps the numbers exact;
#'   `datatype = "FLT4S"` halves the file and rounds them to single
#'   precision.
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
  need_package("terra", "Raster input")
  inputs <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) inputs$tmean <- tmean
  for (arg in names(inputs)) check_spatraster(inputs[[arg]], arg, TRUE)
  for (arg in names(inputs)) check_monthly_layers(inputs[[arg]], arg)
  for (arg in names(inputs)[-1]) check_same_grid(inputs[[arg]], tmin, arg, "tmin")
  wopt <- write_options(wopt, list(...))

  out <- terra::rast(tmin, nlyrs = 19L)
  names(out) <- bioclim_columns
  # Doubles held per cell, in units of the 19 result layers: the inputs as
  # read and as matrices, tmean, the quarter columns, the result and the
  # copy terra makes of it when writing.
  copies <- if (is.null(tmean)) 8 else 9
  run_blocks(out, inputs, bioclim_block, list(), copies, filename, overwrite,
             wopt, max(vapply(inputs, file_block_rows, numeric(1))))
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
#' `from` each block needs, with the memory handling, progress bar and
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
  need_package("terra", "interp2raster()")
  check_spatraster(from, "from")
  check_spatraster(to, "to", values = FALSE)
  method <- interp_methods[interp_method_code(method)]
  edge <- edge_rule(edge, "interp2raster")
  if (!terra::compareGeom(from, to, lyrs = FALSE, crs = TRUE, ext = FALSE,
                          rowcol = FALSE, res = FALSE, stopOnError = FALSE)) {
    stop("`to` must use the coordinate reference system of `from`; project one ",
         "of them first (terra::project()).", call. = FALSE)
  }
  wopt <- write_options(wopt, list(...))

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
  run_blocks(out, list(from = from), interp_block, args, copies, filename,
             overwrite, wopt)
}

# One block of rows: the inputs' cells as matrices, one column per month.
bioclim_block <- function(inputs, row, nrows, args) {
  v <- lapply(inputs, terra::readValues, row = row, nrows = nrows, mat = TRUE)
  cells_by_layer(bioclim_matrix(v[["tmin"]], v[["tmax"]], v[["prec"]], v[["tmean"]]))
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
  rows <- block_rows(args$grid, min(yout, na.rm = TRUE), max(yout, na.rm = TRUE))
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

# Writes `out` block by block: block_fun(inputs, row, nrows, args) gives the
# cells of rows row .. row + nrows - 1, layer after layer.
run_blocks <- function(out, inputs, block_fun, args, copies, filename,
                       overwrite, wopt, min_rows = 1) {
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    stop(sprintf("`filename` must be one file name, or \"\" for none; it is %s.",
                 describe(filename)), call. = FALSE)
  }
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    stop("`overwrite` must be TRUE or FALSE.", call. = FALSE)
  }
  workers <- block_workers(inputs, nrow(out))
  # At least one block per worker, and blocks of at most about 2^18 cells:
  # larger blocks read and compute more slowly, touching fresh memory. A
  # block still spans the tiles of tiled input files, which are decoded
  # whole.
  cap <- max(2^18, min_rows * ncol(out))
  steps <- max(wopt[["steps"]], terra::terraOptions(print = FALSE)$steps,
               workers, ceiling(terra::ncell(out) / cap))
  wopt[["steps"]] <- min(steps, nrow(out))
  sources <- unlist(lapply(inputs, terra::sources))
  blocks <- do.call(terra::writeStart,
                    c(list(out, filename = filename, overwrite = overwrite,
                           n = ceiling(copies * workers),
                           sources = sources[sources != ""]), wopt))
  writing <- TRUE
  on.exit(if (writing) try(terra::writeStop(out), silent = TRUE), add = TRUE)
  tasks <- lapply(seq_len(blocks$n),
                  function(i) c(blocks$row[i], blocks$nrows[i]))

  if (workers > 1L) {
    write_from_workers(out, tasks, lapply(inputs, terra::wrap, proxy = TRUE),
                       block_fun, args, workers)
  } else {
    opened <- open_inputs(inputs)
    on.exit(for (x in opened) terra::readStop(x), add = TRUE)
    for (task in tasks) {
      terra::writeValues(out, block_fun(inputs, task[1L], task[2L], args),
                         task[1L], task[2L])
    }
  }
  writing <- FALSE
  terra::writeStop(out)
}

# Keeps one block in hand per worker and writes the blocks in order as they
# come back, so the workers go on computing while this session receives and
# writes, and no more than one block per worker waits in memory.
write_from_workers <- function(out, tasks, packed, block_fun, args, workers) {
  # Serialized once: future inspects every global it sends, which costs far
  # more for S4 objects and functions than for one raw vector.
  job <- serialize(list(packed = packed, block_fun = block_fun, args = args), NULL)
  launch <- function(task) {
    future::future(run_packed_block(task, job),
                   globals = list(run_packed_block = run_packed_block,
                                  task = task, job = job),
                   packages = "ombrelux", seed = NULL)
  }
  in_hand <- list()
  # After an error, let the blocks under way finish so the workers are free.
  on.exit(for (block in in_hand) {
    suppressWarnings(try(future::value(block$future), silent = TRUE))
  })
  next_task <- 1L
  while (next_task <= length(tasks) || length(in_hand) > 0L) {
    while (next_task <= length(tasks) && length(in_hand) < workers) {
      in_hand[[length(in_hand) + 1L]] <- list(task = tasks[[next_task]],
                                              future = launch(tasks[[next_task]]))
      next_task <- next_task + 1L
    }
    oldest <- in_hand[[1L]]
    in_hand <- in_hand[-1L]
    v <- tryCatch(future::value(oldest$future), error = function(e) {
      stop(sprintf("A future worker failed on rows %d to %d: %s",
                   oldest$task[1L], oldest$task[1L] + oldest$task[2L] - 1L,
                   conditionMessage(e)), call. = FALSE)
    })
    terra::writeValues(out, v, oldest$task[1L], oldest$task[2L])
  }
}

# On a worker: opens the input files afresh and computes one block.
run_packed_block <- function(task, job) {
  job <- unserialize(job)
  inputs <- lapply(job$packed, terra::unwrap)
  opened <- open_inputs(inputs)
  on.exit(for (x in opened) terra::readStop(x))
  job$block_fun(inputs, task[1L], task[2L], job$args)
}

# Starts reading each input once: the same raster may be given for two
# arguments, and terra warns when a source is opened twice.
open_inputs <- function(inputs) {
  opened <- list()
  for (x in inputs) {
    if (!any(vapply(opened, function(o) identical(o@ptr, x@ptr), logical(1)))) {
      terra::readStart(x)
      opened <- c(opened, x)
    }
  }
  opened
}

# Rows per block of a raster's files: 1 for strips, the tile height of tiled
# files, 1 where terra does not tell.
file_block_rows <- function(x) {
  b <- tryCatch(x@ptr$getFileBlocksize(), error = function(e) NULL)
  if (!is.numeric(b) || length(b) < terra::nlyr(x)) return(1)
  max(1, b[seq_len(terra::nlyr(x))], na.rm = TRUE)
}

# Workers to spread blocks over: those of the future plan when there are
# several and every input lives in files the workers can open, else 1.
block_workers <- function(inputs, nrows) {
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  n <- future::nbrOfWorkers()
  if (n <= 1) return(1L)
  on_files <- vapply(inputs, function(x) all(terra::sources(x) != ""), logical(1))
  if (!all(on_files)) return(1L)
  as.integer(min(n, nrows, 256))
}

write_options <- function(wopt, dots) {
  if (!is.list(wopt)) {
    stop(sprintf("`wopt` must be a list of terra write options; it is %s.",
                 describe(wopt)), call. = FALSE)
  }
  wopt <- c(dots, wopt)
  if (length(wopt) > 0L &&
      (is.null(names(wopt)) || any(is.na(names(wopt)) | names(wopt) == ""))) {
    stop("terra write options must be named, as in `datatype = \"FLT4S\"`.",
         call. = FALSE)
  }
  # Doubles, so that the numbers written are the computed ones.
  if (is.null(wopt[["datatype"]])) wopt[["datatype"]] <- "FLT8S"
  wopt
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("%s needs the %s package; install it with install.packages(\"%s\").",
                 what, pkg, pkg), call. = FALSE)
  }
}

check_spatraster <- function(x, arg, like_others = FALSE, values = TRUE) {
  if (!inherits(x, "SpatRaster")) {
    stop(sprintf("`%s` must be a terra SpatRaster%s; it is %s.", arg,
                 if (like_others) " like the other inputs" else "", describe(x)),
         call. = FALSE)
  }
  if (values && !terra::hasValues(x)) {
    stop(sprintf("`%s` has no cell values.", arg), call. = FALSE)
  }
}

check_monthly_layers <- function(x, arg) {
  n <- terra::nlyr(x)
  if (n != 12L) {
    stop(sprintf("`%s` must have 12 layers, one per month; it has %d.", arg, n),
         call. = FALSE)
  }
}

check_same_grid <- function(x, ref, arg, ref_arg) {
  if (terra::compareGeom(x, ref, lyrs = FALSE, crs = TRUE, ext = TRUE,
                         rowcol = TRUE, res = TRUE, stopOnError = FALSE)) {
    return(invisible())
  }
  stop(sprintf(paste("`%s` must be on the geometry of `%s` (rows, columns, extent",
                     "and coordinate reference system): `%s` is %s, `%s` is %s."),
               arg, ref_arg, ref_arg, describe_grid(ref), arg, describe_grid(x)),
       call. = FALSE)
}

describe_grid <- function(x) {
  crs <- terra::crs(x, describe = TRUE)$name
  sprintf("%d x %d cells over x %s to %s, y %s to %s, crs %s", nrow(x), ncol(x),
          format(terra::xmin(x)), format(terra::xmax(x)), format(terra::ymin(x)),
          format(terra::ymax(x)), if (is.na(crs) || crs == "") "none" else crs)
}
