# Raster targets: the cell centres of a raster or the points a front end
# interpolates at, checked against `from` and brought onto its padded grid
# (raster_edge.R) once per run, and the native routines each block calls on
# its rows of that grid.

# `x`, a SpatRaster or a SpatVector given as argument `arg`, must be in the
# coordinate reference system of `from`, however either spells it. A vector
# without one, or a vector beside a raster without one, is taken to share
# the raster's.
check_same_crs <- function(x, from, arg, fn) {
  vector <- inherits(x, "SpatVector")
  same <- if (vector) {
    crs <- c(terra::crs(x), terra::crs(from))
    any(crs == "") ||
      terra::compareGeom(terra::rast(crs = crs[1L]), from, lyrs = FALSE,
                         crs = TRUE, ext = FALSE, rowcol = FALSE, res = FALSE,
                         stopOnError = FALSE)
  } else {
    terra::compareGeom(x, from, lyrs = FALSE, crs = TRUE, ext = FALSE,
                       rowcol = FALSE, res = FALSE, stopOnError = FALSE)
  }
  if (!same) {
    stop_in(fn, sprintf("`%s` must use the coordinate reference system of `from`; project %s first (terra::project()).",
                        arg, if (vector) "it" else "one of them"))
  }
}

# Target x coordinates on the grid: longitudes beyond a globe's extent move
# by 360 degrees onto it.
onto_grid_x <- function(grid, x) {
  if (!grid$wrap) return(x)
  west <- !is.na(x) & x < grid$ext[1L]
  east <- !is.na(x) & x > grid$ext[2L]
  x[west] <- x[west] + 360
  x[east] <- x[east] - 360
  x
}

# Targets outside the raster's extent get NA with "extend": the padded grid
# reaches half a cell beyond it, and nothing is extrapolated there.
outside_extent <- function(grid, x, y) {
  if (grid$edge == "na") return(rep(FALSE, max(length(x), length(y))))
  e <- grid$ext
  !(x >= e[1L] & x <= e[2L] & y >= e[3L] & y <= e[4L])
}

# The cell centres of the raster `to` on the grid, as its columns' x and its
# rows' y. Those beyond the extent are given as missing, which no cell
# writes.
grid_targets <- function(grid, to) {
  x <- onto_grid_x(grid, terra::xFromCol(to, seq_len(ncol(to))))
  y <- terra::yFromRow(to, seq_len(nrow(to)))
  x[outside_extent(grid, x, grid$ext[3L])] <- NA_real_
  y[outside_extent(grid, grid$ext[1L], y)] <- NA_real_
  list(x = x, y = y)
}

# Points on the grid: x moved across the antimeridian onto a globe, and
# missing for a point outside the extent.
point_targets <- function(grid, x, y) {
  x <- onto_grid_x(grid, x)
  x[outside_extent(grid, x, y)] <- NA_real_
  list(x = x, y = y)
}

# Cells of `from` read per cell of the raster `to`: the rows of `from` under
# one row of `to`, as wide as `from`.
cells_read_per_target <- function(from, to) {
  max(1, terra::yres(to) / terra::yres(from)) * ncol(from) / ncol(to)
}

# Padded rows (positions in the padded rows' centres yc, descending) a
# block of targets with y in [ylo, yhi] needs: those of the cells holding
# them and two beyond, so that every cubic window is the one the whole grid
# gives.
source_rows <- function(yc, ylo, yhi) {
  n <- length(yc)
  if (n < 2L || yhi < yc[n] || ylo > yc[1L]) return(integer(0))
  first <- max(1L, sum(yc >= yhi) - 2L)
  last <- min(n, n - sum(yc <= ylo) + 3L)
  first:last
}

# A block of rows row .. row + nrows - 1 of a raster target, from the
# `grid` and the targets' `xout` and `yout` in `args`: the block's y and the
# padded rows it interpolates from; NULL when none of its cells gets a
# value.
target_block <- function(args, row, nrows) {
  yout <- args$yout[row:(row + nrows - 1L)]
  if (all(is.na(yout)) || length(args$grid$cols$coords) < 2L) return(NULL)
  rows <- source_rows(args$grid$rows$coords, min(yout, na.rm = TRUE),
                      max(yout, na.rm = TRUE))
  if (length(rows) < 2L) return(NULL)
  list(yout = yout, rows = rows)
}

# The native routines on a block of the padded grid, whose axes ascend by
# construction, with the method's code: the arguments are checked once per
# run, by the front end, and not again for each layer of each block.
# interp2grid()'s values, as a vector along x, then y.
kernel_to_grid <- function(z, x, y, xout, yout, code) {
  native("interp2grid", z, y, x, yout, xout, code)
}

kernel_to_points <- function(z, x, y, px, py, code) {
  native("interp2pnts", z, y, x, py, px, code)
}
