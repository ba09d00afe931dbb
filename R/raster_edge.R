# The edges of a raster's grid of cell centres: what lies beyond the outermost
# centres (raster_targets.R brings the targets onto it).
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

edge_rules <- c("extend", "na")

edge_rule <- function(edge, fn) one_of(fn, edge, edge_rules, "edge")
