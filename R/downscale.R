# downscale(): coarse climate onto a fine grid or points, with coasts kept
# by filling gaps and elevation taken into account through lapse rates.

#' Downscale a coarse raster onto a fine grid or points, with elevation
#'
#' Resamples every layer of the coarse raster `from` onto the cells of the
#' fine raster `to`, or at points, as climate downscaling does: gaps along
#' coasts are filled first, so the coastline does not shrink, and with a
#' lapse rate the values are reduced to elevation 0 on the coarse grid,
#' interpolated, and lifted to the fine elevation.
#'
#' With rates \eqn{\Gamma} on the grid of `from` and interpolation \eqn{I}
#' (`method`, with the edge rules of [interp2raster()]), the result is
#' \deqn{I[from - \Gamma \cdot from\_elev] + I[\Gamma] \cdot to\_elev,}
#' and for a constant rate \eqn{I[from - \Gamma \cdot from\_elev] + \Gamma
#' \cdot to\_elev}. Lapse rates are for temperature (about -0.0065 degrees
#' C per metre); precipitation is usually downscaled without one.
#'
#' @section Filling:
#' Before interpolating, missing cells of `from` (after the reduction to
#' elevation 0 when there is a lapse rate, so a missing `from_elev` counts
#' too) are filled in `fill` passes. A pass gives every missing cell that
#' has a value among its eight neighbours the mean of those neighbours,
#' summed in reading order (the row above from west to east, the cell's
#' row, the row below); every cell of a pass sees the values of the pass
#' before, and cells farther out stay missing. A fine cell lying in or next
#' to a coarse cell with data then has its whole interpolation window
#' filled when `fill` is at least 3 for the cubic methods (their 4 x 4
#' window reaches two cells beyond the cell) and at least 2 for bilinear.
#' A global longitude/latitude `from` wraps at the antimeridian with
#' `edge = "extend"`, for the fill and the local rates as for the
#' interpolation. Rates given as a raster are filled the same way.
#'
#' @section Mask:
#' With `to_elev`, the result is `NA` exactly where `to_elev` is `NA` (the
#' fine land mask), and has a value at every other target whose
#' interpolation window the fill has reached.
#'
#' @section Local lapse rates:
#' `lapse = "local"` estimates a rate at every cell of `from`, for each
#' layer, as the least-squares slope of the layer on `from_elev` over the
#' cell's 3 x 3 neighbourhood, from the cells where both are known, when
#' there are at least 5 of them at differing elevations. Each estimate is
#' limited to `lapse_range`; cells without one take the median of the
#' layer's estimates over the whole of `from`. The estimates come from a
#' first pass over `from` and serve every block: they are held in memory
#' (and sent to each future worker), a layer of `from` each.
#'
#' @section Blocks, files and workers:
#' For a raster `to` the work runs block by block of rows of `to` with the
#' memory handling, files (written under a temporary name and renamed when
#' complete), progress bar and future workers of [interp2raster()]; each
#' block reads the rows of `from` its windows need and as many more as the
#' fill and the local rates reach, so the numbers do not depend on the
#' block size or the number of workers. Points are computed in this
#' session, block by block of the rows they need, and at a fine cell
#' centre give the raster result's value there.
#'
#' In memory, `fill = 0` without `lapse` gives [interp2raster()]'s numbers
#' bit for bit, and `lapse = 0` gives those without `lapse`.
#'
#' @section On the Colorado stations:
#' `demo("ombrelux")` makes a 0.5 degree grid of monthly mean temperature
#' from half of the [colorado] stations, with their mean elevation per
#' cell, and downscales it to the other half at their recorded elevations:
#' the median absolute error is 0.89 degrees C without a lapse rate and
#' 0.58 with monthly rates fitted on the grid's stations (0.82 with local
#' rates, which few cells have the stations around them to estimate).
#'
#' @section Speed:
#' A global 2.5 arc-minute grid from 0.5 degrees, 12 layers, bicubic, to a
#' single-precision GeoTIFF in one session (bench/downscale.R in the
#' package's sources, medians of 3 runs on an idle machine of 15 cores):
#' 1.10 times the time of [interp2raster()] alone with a constant lapse
#' rate, 1.26 times with local rates; 15 future workers to a `.vrt` were
#' 7.1 times faster than one session. R's memory stays at a few blocks,
#' whatever the size of the result.
#'
#' @param from A `SpatRaster` of one or more layers (12 monthly minimum
#'   temperatures, say): the values at its cell centres.
#' @param to A `SpatRaster` whose geometry is the target (its values are not
#'   read), in the coordinate reference system of `from`; or points, as
#'   [interp2pnts()] takes them: a two-column matrix or data frame of x and
#'   y, or a terra `SpatVector` of points.
#' @param method `"bicubic"` (the default), `"bilinear"` or `"cubic"`, as
#'   in [interp2raster()].
#' @param fill Passes of gap filling (see Filling), a whole number; 0 turns
#'   it off.
#' @param lapse `NULL` for no elevation term; a number, or one per layer of
#'   `from`, of change per unit of elevation (`-0.0065` degrees C per
#'   metre); a `SpatRaster` of rates on the grid of `from`, of one layer or
#'   one per layer; or `"local"` (see Local lapse rates). A rate outside
#'   what the atmosphere allows, about -0.0125 to +0.02 degrees C per metre
#'   (a rate per kilometre, say), is warned about, naming it; for a raster
#'   of rates, when terra knows its range (rasters in memory, files with
#'   statistics).
#' @param from_elev A one-layer `SpatRaster` of elevation on the grid of
#'   `from` (the mean elevation of each coarse cell); needed with `lapse`.
#' @param to_elev Elevation of the targets: a one-layer `SpatRaster` on the
#'   grid of a raster `to`; for points, one number per point, or a one-layer
#'   `SpatRaster` of elevation in the coordinate reference system of `from`,
#'   read at the cells that hold the points (`NA` beyond it). Needed with
#'   `lapse`, and the mask of the result whenever given.
#' @param lapse_range The lowest and highest rate a local estimate may take.
#' @param edge `"extend"` (the default) or `"na"`, as in [interp2raster()].
#' @param ... For a raster `to`: `filename`, `overwrite`, `wopt` and terra
#'   write options, as in [interp2raster()].
#' @return For a raster `to`, a `SpatRaster` with the geometry of `to` and
#'   the layers of `from`, named like them. For points, a numeric matrix
#'   with one row per point and one column per layer of `from`, with the
#'   row names of `to` when it has any.
#' @seealso [interp2raster()] and [interp2pnts_raster()] for plain
#'   interpolation, [bioclim_raster()] for the files, formats and workers.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # A coarse grid of temperature over rough terrain, with a coast.
#'   coarse <- terra::rast(nrows = 10, ncols = 12, xmin = 0, xmax = 12,
#'                         ymin = 40, ymax = 50, crs = "EPSG:4326")
#'   fine <- terra::disagg(coarse, 6)
#'   set.seed(1)
#'   fine_elev <- terra::init(fine, function(n) runif(n, 0, 2500))
#'   fine_elev[terra::init(fine, "x") > 10] <- NA
#'   coarse_elev <- terra::aggregate(fine_elev, 6, mean, na.rm = TRUE)
#'   tmean <- 25 - 0.5 * terra::init(coarse, "y") - 0.0065 * coarse_elev
#'   names(tmean) <- "tmean"
#'
#'   plain <- downscale(tmean, fine, to_elev = fine_elev)
#'   lifted <- downscale(tmean, fine, lapse = -0.0065, from_elev = coarse_elev,
#'                       to_elev = fine_elev)
#'   local <- downscale(tmean, fine, lapse = "local", from_elev = coarse_elev,
#'                      to_elev = fine_elev)
#'   terra::plot(c(plain, lifted, local))
#'
#'   # At points, with their own elevations.
#'   sites <- data.frame(x = c(2.3, 6.1, 9.9), y = c(41.2, 45.5, 48.8))
#'   downscale(tmean, sites, lapse = -0.0065, from_elev = coarse_elev,
#'             to_elev = c(300, 1800, 950))
#' }
#' @export
downscale <- function(from, to, method = "bicubic", fill = 3, lapse = NULL,
                      from_elev = NULL, to_elev = NULL,
                      lapse_range = c(-0.01, 0.01), edge = "extend", ...) {
  fn <- "downscale"
  need_package("terra", fn)
  check_spatraster(from, "from", fn)
  code <- interp_method_code(fn, method)
  edge <- edge_rule(edge, fn)
  # Passes beyond the rows and columns of `from` fill nothing more.
  fill <- min(check_fill(fill, fn), nrow(from) + ncol(from))
  if (missing(to)) stop_in(fn, "`to` is missing: give a SpatRaster or points.")
  # The targets and their elevations are checked before the first pass over
  # `from` that local rates take.
  to_raster <- inherits(to, "SpatRaster")
  if (to_raster) {
    check_spatraster(to, "to", fn, values = FALSE)
    check_same_crs(to, from, "to", fn)
    if (!is.null(to_elev)) check_elevation_raster(to_elev, to, "to_elev", "to", fn)
  } else {
    no_raster_options(fn, ..., takes = "a SpatRaster `to`",
                      given = "points, whose values come back as a matrix")
    points <- point_coordinates(to, from, fn, "to")
    to_elev <- point_elevations(to_elev, points, from, fn)
  }
  if (!is.null(from_elev)) check_elevation_raster(from_elev, from, "from_elev", "from", fn)
  grid <- edge_grid(from, edge)
  plan <- lapse_plan(lapse, from, from_elev, to_elev, lapse_range, grid, fn)
  inputs <- list(from = from)
  if (plan$kind != "none") inputs$from_elev <- from_elev
  if (plan$kind == "raster") inputs$lapse <- lapse
  # `held` keeps the coarse rows last prepared, in each process of the run.
  args <- list(grid = grid, code = code, fill = fill, lapse = plan,
               nlyr = terra::nlyr(from), held = new.env(parent = emptyenv()))
  if (!to_raster) return(downscale_points(inputs, args, points, to_elev))
  if (!is.null(to_elev)) inputs$to_elev <- to_elev
  downscale_raster(inputs, args, to, fn, ...)
}

downscale_raster <- function(inputs, args, to, fn, filename = "",
                             overwrite = FALSE, wopt = list(), ...) {
  wopt <- write_options(wopt, list(...), fn)
  from <- inputs$from
  out <- terra::rast(to, nlyrs = terra::nlyr(from))
  names(out) <- names(from)
  targets <- grid_targets(args$grid, to)
  args$xout <- targets$x
  args$yout <- targets$y
  # As for interp2raster(), the cells of `from` read per cell of `to`; and
  # the elevation of the targets, and the interpolated rates when they vary.
  nlyr <- terra::nlyr(from)
  rates <- if (args$lapse$kind %in% c("raster", "local")) 1 else 0
  copies <- block_copies(nlyr, read = cells_read_per_target(from, to) * nlyr,
                         work = (2 + rates) * nlyr, read_copies = 3)
  run_blocks(out, inputs, downscale_block, args, fn, filename, overwrite,
             wopt, copies)$raster
}

downscale_points <- function(inputs, args, p, to_elev) {
  on_grid <- point_targets(args$grid, p$x, p$y)
  p$x <- on_grid$x
  downscale_at_points(inputs, args, p, to_elev)
}

# The elevation of each point `p`: one number per point, or read from the
# cells of a one-layer raster of elevation that hold them (NA beyond it).
point_elevations <- function(to_elev, p, from, fn) {
  if (is.null(to_elev)) return(NULL)
  n <- length(p$x)
  if (inherits(to_elev, "SpatRaster")) {
    check_spatraster(to_elev, "to_elev", fn)
    if (terra::nlyr(to_elev) != 1L) {
      stop_in(fn, sprintf("`to_elev` must have one layer of elevation; it has %d.",
                          terra::nlyr(to_elev)))
    }
    check_same_crs(to_elev, from, "to_elev", fn)
    on_raster <- list(wrap = wraps_globe(to_elev),
                      ext = as.vector(terra::ext(to_elev)))
    cells <- terra::cellFromXY(to_elev, cbind(onto_grid_x(on_raster, p$x), p$y))
    found <- terra::extract(to_elev, cells)
    return(as.double(found[[ncol(found)]]))
  }
  to_elev <- as_numeric_vector(fn, to_elev, "to_elev")
  if (length(to_elev) != n) {
    stop_in(fn, sprintf("`to_elev` must have one value per point of `to` (%d), or be a one-layer SpatRaster of elevation; it has %d.",
                        n, length(to_elev)))
  }
  as.double(to_elev)
}

# What the blocks need to know of `lapse` (see downscale_blocks.R), after
# checking it and the elevations it needs.
lapse_plan <- function(lapse, from, from_elev, to_elev, lapse_range, grid, fn) {
  nlyr <- terra::nlyr(from)
  if (is.null(lapse)) return(list(kind = "none"))
  if (is.null(from_elev) || is.null(to_elev)) {
    stop_in(fn, "`lapse` needs both `from_elev` (on the grid of `from`) and ",
            "`to_elev` (for the targets).")
  }
  if (inherits(lapse, "SpatRaster")) {
    check_same_grid(lapse, from, "lapse", "from", fn)
    n <- terra::nlyr(lapse)
    if (n != 1L && n != nlyr) {
      stop_in(fn, sprintf("`lapse` must have one layer or one per layer of `from` (%d); it has %d.",
                          nlyr, n))
    }
    if (!terra::hasValues(lapse)) stop_in(fn, "`lapse` has no cell values.")
    # The range terra knows already (of rasters in memory, and of files
    # with statistics): finding it would take a pass over the rates.
    if (all(terra::hasMinMax(lapse))) {
      warn_implausible_rates(as.vector(terra::minmax(lapse)), fn)
    }
    return(list(kind = "raster", layers = if (n == 1L) rep(1L, nlyr) else seq_len(nlyr)))
  }
  if (identical(lapse, "local")) {
    range <- check_lapse_range(lapse_range, fn)
    rates <- local_rates(from, from_elev, grid$wrap, range, fn)
    return(list(kind = "local", range = range, medians = rates$medians,
                slopes = rates$slopes))
  }
  if (!is.numeric(lapse) || is.object(lapse)) {
    stop_in(fn, sprintf("`lapse` must be NULL, a number or one per layer of `from`, a SpatRaster of rates, or \"local\"; it is %s.",
                        show_value(lapse)))
  }
  if (length(lapse) != 1L && length(lapse) != nlyr) {
    stop_in(fn, sprintf("`lapse` must be one number or one per layer of `from` (%d); it has %d.",
                        nlyr, length(lapse)))
  }
  if (!all(is.finite(lapse))) {
    stop_in(fn, "`lapse` must hold finite numbers; it holds NA, NaN or Inf.")
  }
  warn_implausible_rates(lapse, fn)
  list(kind = "constant", rates = rep_len(as.double(lapse), nlyr))
}

# Rates of temperature per metre the atmosphere allows, about: from a little
# steeper than the dry adiabat (-0.0098) to the strongest inversions.
plausible_rates <- c(-0.0125, 0.02)

# Warns, once, of the rate in `rates` farthest outside plausible_rates, as
# rates per kilometre or per foot would be.
warn_implausible_rates <- function(rates, fn) {
  rates <- rates[is.finite(rates)]
  beyond <- pmax(plausible_rates[1L] - rates, rates - plausible_rates[2L])
  if (length(rates) == 0L || max(beyond) <= 0) return(invisible())
  warning(sprintf("%s(): `lapse` holds a rate of %s, outside what the atmosphere allows (about %s to +%s degrees C per metre); give lapse rates per metre of elevation, such as -0.0065.",
                  fn, format(rates[which.max(beyond)]), format(plausible_rates[1L]),
                  format(plausible_rates[2L])), call. = FALSE)
}

check_fill <- function(fill, fn) {
  if (!is.numeric(fill) || length(fill) != 1L || is.na(fill) ||
      !is.finite(fill) || fill < 0 || fill != round(fill)) {
    stop_in(fn, sprintf("`fill` must be a whole number of passes, 0 or more; it is %s.",
                        show_value(fill)))
  }
  as.integer(min(fill, .Machine$integer.max))
}

check_lapse_range <- function(range, fn) {
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) ||
      range[1L] > range[2L]) {
    stop_in(fn, sprintf("`lapse_range` must be two numbers, the lower first; it is %s.",
                        if (is.numeric(range)) paste(vapply(range, show_value, ""), collapse = ", ")
                        else show_value(range)))
  }
  as.double(range)
}

check_elevation_raster <- function(x, ref, arg, ref_arg, fn) {
  check_spatraster(x, arg, fn)
  check_same_grid(x, ref, arg, ref_arg, fn)
  if (terra::nlyr(x) != 1L) {
    stop_in(fn, sprintf("`%s` must have one layer of elevation; it has %d.",
                        arg, terra::nlyr(x)))
  }
}
