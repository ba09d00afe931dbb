# Interpolation of rectilinear grids onto target grids and points.

#' Interpolate a grid onto a new grid or at points
#'
#' `interp2grid()` resamples a rectilinear grid of values onto the nodes of a
#' second rectilinear grid; `interp2pnts()` interpolates it at scattered
#' points. Three methods are offered: `"bilinear"`, `"bicubic"` (a bicubic
#' patch per cell through the corner values, with slopes estimated by
#' central differences of the neighbouring grid values) and `"cubic"` (cubic
#' convolution with the Keys kernel, a = -1/2, also known as Catmull-Rom).
#' Given a terra `SpatRaster` instead of a matrix, `interp2grid(from, to)`
#' is [interp2raster()] and `interp2pnts(from, xy)` is
#' [interp2pnts_raster()], which take points as a matrix, data frame or
#' `SpatVector`; [downscale()] adds the filling of coasts and elevation.
#'
#' The grid follows R's usual x-y-z convention, as in [graphics::image()]:
#' `z[i, j]` is the value at `(x[i], y[j])`, so `dim(z)` is
#' `c(length(x), length(y))`. Coordinates may be strictly ascending or
#' strictly descending along each axis and need not be evenly spaced.
#'
#' Nothing is extrapolated: a target outside the grid, or with a missing
#' coordinate, gives `NA`. A target on the border between cells takes the
#' value of the cell on its larger-x and larger-y side (in ascending
#' coordinates), so a target on a grid node gets that node's value. Near the
#' edges of the grid the two cubic methods fill the missing neighbours of a
#' cell with the cell's own nearest corner. A missing value in `z` spreads to
#' every cell that uses it: the four corners of a cell for `"bilinear"`, and
#' the 4 x 4 block of values around the cell for the cubic methods.
#'
#' `"bicubic"` and `"cubic"` describe the same surface on an evenly spaced
#' grid, computed in different orders, so they differ in the last bits; on
#' an unevenly spaced grid the bicubic slopes are taken per grid step.
#'
#' The arithmetic is fixed and results are reproducible to the last bit.
#' `z` is handed to the native code as it is, without a transposed copy: the
#' native routines read their grid with the second coordinate varying
#' fastest, so they are given `y` as their first axis and `x` as their
#' second. The results are those of the grid with its axes exchanged, which
#' can differ in the last bits from a transposed `z` passed with `x` first.
#'
#' @param z A numeric matrix of grid values, `length(x)` rows by `length(y)`
#'   columns.
#' @param x,y Numeric vectors of the grid's coordinates, each with at least
#'   two values, strictly ascending or strictly descending.
#' @param xout,yout Numeric vectors of the target grid's coordinates, in any
#'   order.
#' @param px,py Numeric vectors of the points' coordinates, of equal length.
#' @param method One of `"bilinear"` (the default), `"bicubic"` or `"cubic"`.
#' @param ... Only with a `SpatRaster` as first argument, which hands the
#'   call to [interp2raster()] (`interp2grid(from, to, method, edge, ...)`)
#'   or to [interp2pnts_raster()] (`interp2pnts(from, xy, method, edge)`).
#' @return `interp2grid()`: a `length(xout)` by `length(yout)` matrix whose
#'   `[l, k]` entry belongs to `(xout[l], yout[k])`, ready for
#'   `image(xout, yout, result)`. `interp2pnts()`: a vector with one value
#'   per point.
#' @examples
#' x <- 10 * seq_len(nrow(volcano))
#' y <- 10 * seq_len(ncol(volcano))
#' xout <- seq(10, 870, by = 2.5)
#' yout <- seq(10, 610, by = 2.5)
#' fine <- interp2grid(volcano, x, y, xout, yout, method = "cubic")
#' dim(fine)
#' image(xout, yout, fine, col = terrain.colors(64), asp = 1)
#'
#' # Sites, one of them outside the grid
#' interp2pnts(volcano, x, y, px = c(100, 455.5, 900), py = c(100, 300.25, 50),
#'             method = "bicubic")
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # The raster form: every layer at points given as a data frame.
#'   r <- terra::rast(nrows = 61, ncols = 87, xmin = 5, xmax = 875,
#'                    ymin = 5, ymax = 615, vals = as.vector(volcano[, 61:1]))
#'   interp2pnts(r, data.frame(x = c(100, 455.5), y = c(100, 300.25)),
#'               method = "bicubic")
#' }
#' @seealso [interp2raster()] and [interp2pnts_raster()] for rasters,
#'   [downscale()] for coasts and elevation.
#' @name interpolation
NULL

#' @rdname interpolation
#' @export
interp2grid <- function(z, x, y, xout, yout,
                        method = c("bilinear", "bicubic", "cubic"), ...) {
  if (!missing(z) && inherits(z, "SpatRaster") || "from" %in% ...names()) {
    return(raster_form("raster_onto_raster", "interp2grid", environment(),
                       c("z", "x", "y", "xout", "yout")))
  }
  no_raster_options("interp2grid", ...)
  code <- interp_method_code("interp2grid", method)
  grid <- interp_grid("interp2grid", z, x, y)
  xout <- interp_coordinates("interp2grid", xout, "xout")
  yout <- interp_coordinates("interp2grid", yout, "yout")
  nodes <- as.double(length(xout)) * length(yout)
  if (nodes > .Machine$integer.max) {
    stop_in("interp2grid", sprintf("%d x %d target nodes make %.0f results; at most %d.",
                                   length(xout), length(yout), nodes,
                                   .Machine$integer.max))
  }
  result <- native("interp2grid", grid$z, grid$y, grid$x, yout, xout, code)
  dim(result) <- c(length(xout), length(yout))
  result
}

#' @rdname interpolation
#' @export
interp2pnts <- function(z, x, y, px, py,
                        method = c("bilinear", "bicubic", "cubic"), ...) {
  if (!missing(z) && inherits(z, "SpatRaster") || "from" %in% ...names()) {
    return(raster_form("raster_at_points", "interp2pnts", environment(),
                       c("z", "x", "y", "px", "py")))
  }
  no_raster_options("interp2pnts", ...)
  code <- interp_method_code("interp2pnts", method)
  grid <- interp_grid("interp2pnts", z, x, y)
  px <- interp_coordinates("interp2pnts", px, "px")
  py <- interp_coordinates("interp2pnts", py, "py")
  if (length(px) != length(py)) {
    stop_in("interp2pnts", sprintf("`px` and `py` must have the same length, one coordinate each per point; they have %d and %d.",
                                   length(px), length(py)))
  }
  native("interp2pnts", grid$z, grid$y, grid$x, py, px, code)
}

interp_methods <- c("bilinear", "bicubic", "cubic")

# The raster forms take arguments of their own: the call goes on to the
# function named `fun` with the name `fn` of the function the user called,
# then the arguments as the user gave them, positional ones in their
# places, each still the promise of the caller's frame `env`, so none is
# evaluated twice. `positional` names the caller's formals in order.
raster_form <- function(fun, fn, env, positional) {
  given <- function(arg) !eval(call("missing", as.name(arg)), env)
  args <- lapply(Filter(given, positional), as.name)
  arg_names <- rep("", length(args))
  if (given("method")) {
    args <- c(args, quote(method))
    arg_names <- c(arg_names, "method")
  }
  n_dots <- eval(quote(...length()), env)
  dot_names <- eval(quote(...names()), env)
  if (is.null(dot_names)) dot_names <- rep("", n_dots)
  dot_names[is.na(dot_names)] <- ""
  args <- c(args, lapply(seq_len(n_dots), function(k) as.name(paste0("..", k))))
  names(args) <- c(arg_names, dot_names)
  eval(as.call(c(list(as.name(fun), fn = fn), args)), env)
}

interp_method_code <- function(fn, method) {
  match(one_of(fn, method, interp_methods, "method"), interp_methods)
}

interp_coordinates <- function(fn, v, arg) {
  as.vector(as_numeric_vector(fn, v, arg))
}

# The grid with both axes ascending: a descending axis is reversed, and z
# along with it.
interp_grid <- function(fn, z, x, y) {
  x <- interp_coordinates(fn, x, "x")
  y <- interp_coordinates(fn, y, "y")
  z <- as_numeric_matrix(fn, z, "z")
  if (nrow(z) != length(x) || ncol(z) != length(y)) {
    stop_in(fn, sprintf("`z` must have one row per `x` and one column per `y` (%d x %d); it is %d x %d.",
                        length(x), length(y), nrow(z), ncol(z)))
  }
  x_down <- axis_direction(fn, x, "x")
  y_down <- axis_direction(fn, y, "y")
  if (x_down) {
    x <- rev(x)
    z <- z[rev(seq_len(nrow(z))), , drop = FALSE]
  }
  if (y_down) {
    y <- rev(y)
    z <- z[, rev(seq_len(ncol(z))), drop = FALSE]
  }
  list(z = z, x = x, y = y)
}

# TRUE for a strictly descending axis, FALSE for a strictly ascending one.
axis_direction <- function(fn, v, arg) {
  if (length(v) < 2L) {
    stop_in(fn, sprintf("`%s` must hold at least two coordinates; it holds %d.",
                        arg, length(v)))
  }
  steps <- diff(v)
  if (!anyNA(steps)) {
    if (all(steps > 0)) return(FALSE)
    if (all(steps < 0)) return(TRUE)
  }
  stop_in(fn, sprintf("`%s` must be strictly ascending or strictly descending, without missing values.",
                      arg))
}
