# Interpolation of a raster at points, block by block of the rows the points
# need, so rasters larger than memory work.

#' Interpolate every layer of a raster at points
#'
#' The raster form of [interp2pnts()], which calls it for `SpatRaster`
#' input: treats the cell centres of `from` as the nodes of a grid and
#' interpolates each of its layers at the points `xy`, the way species
#' occurrences or stations are given climate from WorldClim-style layers.
#'
#' Only the rows of `from` that the points need are read, block by block in
#' the order of the points' rows; each block reads two rows beyond its own
#' on each side, the reach of a cubic window, so the numbers do not depend on
#' the blocks. Points may come in any order; the result keeps it. With
#' `edge = "na"` the values are those of the matrix [interp2pnts()] on each
#' layer as a whole, bit for bit.
#'
#' @section Edges:
#' With `edge = "extend"`, the default, every point inside the extent of
#' `from` gets a value. Beyond the outermost cell centres `from` is extended
#' by a copy of its outermost row or column one cell beyond it, so the
#' border half-cell interpolates within the raster's values. A
#' longitude/latitude raster whose columns go round the globe (its extent is
#' 360 degrees wide, to within a hundredth of a cell) wraps instead: cells
#' and cubic windows at its east and west edges take their neighbours from
#' the other side, so there is no seam at the antimeridian, and longitudes
#' beyond its extent (0 to 360 degrees against -180 to 180, or the reverse)
#' are moved by 360 degrees onto it. With `edge = "na"` points beyond the
#' outermost centres get `NA`. Points outside the extent, or with a missing
#' coordinate, always get `NA`.
#'
#' @section Blocks and workers:
#' A block holds at most 2^18 cells of each layer, or fewer when terra's
#' `steps` option asks for more blocks. Long runs show a progress bar when
#' terra's `progress` option asks for one. With a [future][future::plan]
#' plan of more than one worker and `from` in files, blocks are read and
#' interpolated by the workers, each opening the files itself, and only the
#' points' values come back; the numbers are those of one session.
#'
#' @param from A `SpatRaster` of one or more layers: the values at its cell
#'   centres.
#' @param xy The points: a two-column numeric matrix or data frame (a
#'   tibble among them) of x and y in the coordinate reference system of
#'   `from`, or a terra `SpatVector` of points in that system, however it is
#'   written (`"EPSG:4326"`, `"OGC:CRS84"` or `"+proj=longlat +datum=WGS84"`
#'   alike). Columns named `lon`, `long`, `longitude` or `x` and `lat`,
#'   `latitude` or `y` (in any case) are read as x and y in whichever order
#'   they come; columns named otherwise are read as x first, then y.
#' @param method `"bilinear"` (the default), `"bicubic"` or `"cubic"`, as in
#'   [interp2pnts()].
#' @param edge `"extend"` (the default) or `"na"`, as described under Edges.
#' @return A numeric matrix with one row per point and one column per layer
#'   of `from`, named like the layers; its rows carry the row names of `xy`
#'   when it has any.
#' @seealso [interp2pnts()] for matrices, [interp2raster()] for grids,
#'   [downscale()] for elevation, [bioclim()], and [bioclim_raster()] for
#'   the workers.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- terra::rast(nrows = 18, ncols = 36, nlyrs = 2, crs = "EPSG:4326")
#'   xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
#'   terra::values(r) <- cbind(cos(xy[, 2] * pi / 180),
#'                             sin(xy[, 1] * pi / 180))
#'   names(r) <- c("coslat", "sinlon")
#'   sites <- data.frame(lon = c(-179.9, 0, 179.9, 12.5),
#'                       lat = c(0, 89, -45, 41.9))
#'   interp2pnts(r, sites, method = "bicubic")
#' }
#' @export
interp2pnts_raster <- function(from, xy, method = c("bilinear", "bicubic", "cubic"),
                               edge = c("extend", "na")) {
  raster_at_points("interp2pnts_raster", from, xy, method, edge)
}

# interp2pnts_raster(), its errors naming `fn`, the function the user called.
raster_at_points <- function(fn, from, xy, method = c("bilinear", "bicubic", "cubic"),
                             edge = c("extend", "na")) {
  need_package("terra", fn)
  check_spatraster(from, "from", fn)
  code <- interp_method_code(fn, method)
  edge <- edge_rule(edge, fn)
  p <- point_coordinates(xy, from, fn)

  grid <- edge_grid(from, edge)
  on_grid <- point_targets(grid, p$x, p$y)
  px <- on_grid$x
  py <- on_grid$y
  result <- matrix(NA_real_, length(px), terra::nlyr(from),
                   dimnames = list(p$names, names(from)))
  workers <- block_workers(list(from), nrow(from))
  blocks <- point_blocks(grid, px, py, points_block_rows(from, workers))
  if (length(blocks) == 0L) return(result)

  tasks <- lapply(blocks, function(b) {
    list(rows = b$rows, px = px[b$points], py = py[b$points])
  })
  run <- list(grid = grid, code = code)
  # Each block's values go straight into the result, which is not copied.
  keep <- function(b, values) result[blocks[[b]]$points, ] <<- values
  map_point_blocks(from, tasks, run, workers, keep, fn)
  result
}

# The points' x and y as doubles, from a two-column matrix or data frame or
# from a SpatVector of points in the coordinate reference system of `r`;
# `arg` names the argument that holds them.
point_coordinates <- function(xy, r, fn, arg = "xy") {
  if (inherits(xy, "SpatVector")) return(vector_coordinates(xy, r, fn, arg))
  expected <- sprintf("`%s` must be a two-column numeric matrix or data frame of x and y, or a SpatVector of points",
                      arg)
  if (!is.matrix(xy) && !is.data.frame(xy)) {
    stop_in(fn, sprintf("%s; it is %s.", expected, describe(xy)))
  }
  if (ncol(xy) != 2L) {
    stop_in(fn, sprintf("%s; it has %d columns.", expected, ncol(xy)))
  }
  # Columns one by one: a tibble's xy[, j] is a tibble still.
  columns <- if (is.data.frame(xy)) as.list(xy) else list(xy[, 1L], xy[, 2L])
  numeric <- vapply(columns, is.numeric, logical(1))
  if (!all(numeric)) {
    stop_in(fn, sprintf("%s; %s.", expected, not_numeric(xy, columns, numeric)))
  }
  order <- coordinate_order(colnames(xy))
  named <- if (is.data.frame(xy)) .row_names_info(xy) > 0L else !is.null(rownames(xy))
  list(x = as.double(columns[[order[1L]]]), y = as.double(columns[[order[2L]]]),
       names = if (named) rownames(xy))
}

# Says which columns of `xy` are not numeric, and what they are.
not_numeric <- function(xy, columns, numeric) {
  if (is.matrix(xy)) return(sprintf("it is %s", describe(xy)))
  labels <- colnames(xy)
  labels <- ifelse(is.na(labels) | labels == "", paste("column", 1:2),
                   sprintf("column `%s`", labels))
  kinds <- vapply(columns, function(col) class(col)[1L], "")
  paste(sprintf("%s is %s", labels[!numeric], kinds[!numeric]),
        collapse = " and ")
}

# Which column holds x and which y: the one named lon, long, longitude or x
# and the one named lat, latitude or y (in any case) when the names say so
# of one each, else the first and the second.
coordinate_order <- function(names) {
  if (is.null(names)) return(1:2)
  names <- tolower(names)
  is_x <- names %in% c("x", "lon", "long", "longitude")
  is_y <- names %in% c("y", "lat", "latitude")
  if (sum(is_x) == 1L && sum(is_y) == 1L) c(which(is_x), which(is_y)) else 1:2
}

# The coordinates of a SpatVector of points, one per geometry, in the
# coordinate reference system of `r` (see check_same_crs()).
vector_coordinates <- function(xy, r, fn, arg = "xy") {
  if (terra::geomtype(xy) != "points") {
    stop_in(fn, sprintf("`%s` must be a SpatVector of points; it holds %s.",
                        arg, terra::geomtype(xy)))
  }
  check_same_crs(xy, r, arg, fn)
  g <- terra::geom(xy)
  if (nrow(g) != nrow(xy)) {
    stop_in(fn, sprintf("`%s` must hold one point per geometry; it holds %d points in %d geometries.",
                        arg, nrow(g), nrow(xy)))
  }
  list(x = unname(g[, "x"]), y = unname(g[, "y"]))
}

# Rows of `r` per block: at most block_cells cells of a layer, fewer when
# terra's `steps` asks for more blocks. Workers get the same number of
# blocks each, so that none is left with a larger share.
points_block_rows <- function(r, workers = 1L) {
  steps <- terra::terraOptions(print = FALSE)$steps
  rows <- max(1, min(rows_per_block(ncol(r)), ceiling(nrow(r) / max(1, steps))))
  if (workers > 1L) {
    per_worker <- ceiling(nrow(r) / (workers * rows))
    rows <- ceiling(nrow(r) / (workers * per_worker))
  }
  as.integer(rows)
}

# The points grouped by the padded rows at or above them, `rows_per_block`
# rows to a group, in the order of the rows. Each block lists its points and
# the padded rows it reads: its own and two beyond on each side, all the
# cubic windows of its points reach. Points on no row need no block.
point_blocks <- function(grid, px, py, rows_per_block) {
  yc <- grid$rows$coords
  n <- length(yc)
  if (n < 2L || length(grid$cols$coords) < 2L) return(list())
  key <- findInterval(-py, -yc)
  usable <- which(!is.na(px) & !is.na(key) & key >= 1L & py >= yc[n])
  if (length(usable) == 0L) return(list())
  usable <- usable[order(key[usable], method = "radix")]
  key <- key[usable]
  group <- (key - 1L) %/% rows_per_block
  last <- c(which(group[-1L] != group[-length(group)]), length(group))
  first <- c(1L, last[-length(last)] + 1L)
  lapply(seq_along(first), function(b) {
    list(points = usable[first[b]:last[b]],
         rows = max(1L, key[first[b]] - 2L):min(n, key[last[b]] + 2L))
  })
}

# Interpolates every layer of `r` at the task's points, on its block: a
# matrix of points by layer.
points_task <- function(r, task, run) {
  block <- read_edge_block(r, run$grid, task$rows)
  values <- vapply(seq_len(terra::nlyr(r)), function(layer) {
    kernel_to_points(block_layer(block, layer), block$x, block$y, task$px,
                     task$py, run$code)
  }, numeric(length(task$px)))
  dim(values) <- c(length(task$px), terra::nlyr(r))
  values
}

# Hands each task's values to keep(task, values) as they are computed, in
# this session or, a chunk of tasks at a time, on the future workers, with
# a progress bar when terra's `progress` option asks for one.
map_point_blocks <- function(r, tasks, run, workers, keep, fn) {
  workers <- min(workers, length(tasks))
  if (workers > 1L) {
    return(point_chunks_on_workers(r, tasks, run, workers, keep, fn))
  }
  bar <- progress_bar(length(tasks))
  opened <- open_inputs(list(r))
  on.exit({
    stop_reading(opened)
    if (!is.null(bar)) close(bar)
  })
  for (i in seq_along(tasks)) {
    keep(i, points_task(r, tasks[[i]], run))
    if (!is.null(bar)) utils::setTxtProgressBar(bar, i)
  }
}

# Consecutive blocks handed to a worker at once: opening the raster costs a
# worker as much as a block, so a chunk holds up to eight blocks, with at
# least one chunk per worker.
worker_chunks <- function(n_tasks, workers) {
  n_chunks <- min(n_tasks, max(workers, ceiling(n_tasks / 8)))
  unname(split(seq_len(n_tasks), cut(seq_len(n_tasks), n_chunks, labels = FALSE)))
}

# A chunk of tasks per worker under way at a time, through the engine's
# scheduler. Each worker opens the files of `r` itself; only points and
# values travel, a chunk's points serialized into the call: future's
# handling of globals costs far more per future than the work of a block.
point_chunks_on_workers <- function(r, tasks, run, workers, keep, fn) {
  chunks <- worker_chunks(length(tasks), workers)
  job <- worker_job(list(from = r), points_on_worker, run)
  rows <- function(chunk) {
    padded <- range(unlist(lapply(tasks[chunk], `[[`, "rows")))
    read <- range(run$grid$rows$index[padded[1L]:padded[2L]])
    sprintf("the points of rows %d to %d", read[1L], read[2L])
  }
  run_on_workers(job, lapply(chunks, function(chunk) serialize(tasks[chunk], NULL)),
                 workers, fn, what = vapply(chunks, rows, ""),
                 size = lengths(chunks),
                 keep = function(i, values) {
                   for (j in seq_along(chunks[[i]])) keep(chunks[[i]][j], values[[j]])
                 })
}

# On a worker: a chunk of tasks on the reopened raster.
points_on_worker <- function(inputs, chunk, run) {
  lapply(unserialize(chunk), points_task, r = inputs[[1L]], run = run)
}
