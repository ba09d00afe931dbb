# The edges of a raster's grid of cell centres: what lies beyond the outermost
# centres, and how target coordinates are brought onto the raster.
#
# An axis is the padded grid line along x or y: `coords` the centres of the
# padded grid (x ascending, y descending as terra stores rows) and `index` the
# column or row of the raster each of them copies.

# The centres as they are: nothing beyond them.
plain_axis <- function(coords) {
  list(coords = coords, index = seq_along(coords))
}

# A copy of the outermost centre one spacing beyond each end, so that the
# border half-cell interpolates between the raster's own values.
clamped_axis <- function(coords, spacing) {
  n <- length(coords)
  list(coords = c(coords[1L] - spacing, coords, coords[n] + spacing),
       index = c(1L, seq_len(n), n))
}

# Two columns from the other side of the globe beyond each end: every cubic
# window near the antimeridian then holds its true neighbours.
wrapped_axis <- function(coords) {
  n <- length(coords)
  west <- ((n - 2L):(n - 1L)) %% n + 1L
  east <- (0:1) %% n + 1L
  list(coords = c(coords[west] - 360, coords, coords[east] + 360),
       index = c(west, seq_len(n), east))
}

# A longitude/latitude raster whose columns go once round the globe, to
# within a hundredth of a cell.
wraps_globe <- function(r) {
  terra::is.lonlat(r, perhaps = FALSE, warn = FALSE) &&
    abs(terra::xmax(r) - terra::xmin(r) - 360) <= terra::xres(r) / 100
}

# The padded grid of `r` for one of the edge rules: "na" pads nothing;
# "extend" clamps every side, and wraps east and west round a globe.
edge_grid <- function(r, edge) {
  x <- terra::xFromCol(r, seq_len(ncol(r)))
  y <- terra::yFromRow(r, seq_len(nrow(r)))
  wrap <- edge == "extend" && wraps_globe(r)
  cols <- if (edge == "na") {
    plain_axis(x)
  } else if (wrap) {
    wrapped_axis(x)
  } else {
    clamped_axis(x, terra::xres(r))
  }
  rows <- if (edge == "na") plain_axis(y) else clamped_axis(y, -terra::yres(r))
  list(cols = cols, rows = rows, wrap = wrap, edge = edge,
       ext = c(terra::xmin(r), terra::xmax(r), terra::ymin(r), terra::ymax(r)))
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

# The block of the padded grid on padded rows `rows` (ascending positions),
# read from `r`: its cells as read (layer after layer), the cells of one
# layer of the padded block in the order the matrix routines take them
# (along x, then up the rows), and the block's centres with y ascending.
read_edge_block <- function(r, grid, rows) {
  source <- grid$rows$index[rows]
  first <- min(source)
  nrows <- max(source) - first + 1L
  values <- terra::readValues(r, row = first, nrows = nrows)
  cells <- outer(grid$cols$index, (rev(source) - first) * ncol(r), "+")
  list(values = values, layer_cells = nrows * ncol(r), cells = as.vector(cells),
       x = grid$cols$coords, y = grid$rows$coords[rev(rows)])
}

# One layer of a block as the z[x, y] matrix of the matrix routines.
block_layer <- function(block, layer) {
  z <- block$values[block$cells + (layer - 1L) * block$layer_cells]
  dim(z) <- c(length(block$x), length(block$y))
  z
}

edge_rules <- c("extend", "na")

edge_rule <- function(edge, fn) one_of(fn, edge, edge_rules, "edge")
