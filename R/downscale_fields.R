# The coarse grid as downscale() prepares it before interpolating: gaps
# filled from their neighbours, and lapse rates estimated from the relief.
#
# Both work on a chunk of whole rows held as a matrix of columns by rows
# (terra's order: along each row, rows from the top) and see the rows beyond
# the chunk as missing. A pass changes a cell from its eight neighbours only,
# so `passes` passes over a chunk read `passes` rows beyond the rows wanted
# give those rows exactly the numbers of the whole grid.

# Positions of the eight neighbours in a matrix padded by one cell on every
# side, `width` its padded column count, in reading order: the row above
# from west to east, the cell's own row, the row below. Sums over the
# neighbours run in this order, so a cell's mean is the same in any chunk.
neighbour_offsets <- function(width, centre = FALSE) {
  rows <- rep(c(-1L, 0L, 1L), each = 3L) * width
  cols <- rep(c(-1L, 0L, 1L), times = 3L)
  offsets <- rows + cols
  if (centre) offsets else offsets[offsets != 0L]
}

# The chunk inside a border of missing cells, or of the columns from the
# other side of the globe east and west when the grid wraps.
padded_chunk <- function(m, wrap) {
  nc <- nrow(m)
  p <- matrix(NA_real_, nc + 2L, ncol(m) + 2L)
  p[2:(nc + 1L), 2:(ncol(m) + 1L)] <- m
  if (wrap) wrap_columns(p) else p
}

wrap_columns <- function(p) {
  nc <- nrow(p) - 2L
  p[1L, ] <- p[nc + 1L, ]
  p[nc + 2L, ] <- p[2L, ]
  p
}

# Positions of the chunk's own cells in its padded matrix.
inner_cells <- function(m) {
  as.vector(outer(seq_len(nrow(m)) + 1L, seq_len(ncol(m)) * (nrow(m) + 2L), "+"))
}

# `passes` times, every missing cell with at least one neighbour holding a
# value gets the mean of those neighbours; the others stay missing. Every
# cell of a pass sees the values of the pass before, and a cell once filled
# keeps its value, whatever it is. After the first pass only the gaps
# beside a cell filled in the pass before can change.
fill_gaps <- function(m, passes, wrap) {
  if (passes == 0L || !anyNA(m)) return(m)
  p <- padded_chunk(m, wrap)
  inner <- inner_cells(m)
  offsets <- neighbour_offsets(nrow(p))
  # Missing values as -0, the one number whose addition changes no sum, so
  # that each mean adds exactly the values present, in order.
  known <- !is.na(p)
  summand <- p
  summand[!known] <- -0
  open <- logical(length(p))
  open[inner] <- !known[inner]
  candidates <- which(open)
  for (pass in seq_len(passes)) {
    total <- rep(-0, length(candidates))
    count <- integer(length(candidates))
    for (o in offsets) {
      total <- total + summand[candidates + o]
      count <- count + known[candidates + o]
    }
    took <- count > 0L
    filled <- candidates[took]
    if (length(filled) == 0L) break
    value <- total[took] / count[took]
    p[filled] <- value
    known[filled] <- !is.na(value)
    summand[filled] <- ifelse(is.na(value), -0, value)
    open[filled] <- FALSE
    if (wrap) {
      p <- wrap_columns(p)
      known <- wrap_columns(known)
      summand <- wrap_columns(summand)
    }
    if (pass == passes) break
    beside <- unique(as.vector(outer(filled, offsets, "+")))
    if (wrap) beside <- across_the_seam(beside, nrow(p))
    candidates <- sort(beside[open[beside]])
  }
  m[] <- p[inner]
  m
}

# Positions in the padded columns of a wrapped chunk, moved to the columns
# of the chunk they copy.
across_the_seam <- function(q, width) {
  col <- (q - 1L) %% width + 1L
  q[col == 1L] <- q[col == 1L] + (width - 2L)
  q[col == width] <- q[col == width] - (width - 2L)
  q
}

# The least-squares slope of `v` on elevation `z` over each cell's 3 x 3
# neighbourhood (the cell among them), from the cells where both are known:
# NA with fewer than five such cells or no spread of elevation among them,
# else limited to `range`. Means first, then the centred sums, for accuracy.
local_slopes <- function(v, z, wrap, range) {
  pv <- padded_chunk(v, wrap)
  pz <- padded_chunk(z, wrap)
  both <- !is.na(pv) & !is.na(pz)
  pv[!both] <- 0
  pz[!both] <- 0
  inner <- inner_cells(v)
  offsets <- neighbour_offsets(nrow(pv), centre = TRUE)
  n <- integer(length(inner))
  sum_v <- numeric(length(inner))
  sum_z <- numeric(length(inner))
  for (o in offsets) {
    n <- n + both[inner + o]
    sum_v <- sum_v + pv[inner + o]
    sum_z <- sum_z + pz[inner + o]
  }
  mean_v <- sum_v / n
  mean_z <- sum_z / n
  sxy <- numeric(length(inner))
  sxx <- numeric(length(inner))
  for (o in offsets) {
    k <- both[inner + o]
    dz <- (pz[inner + o] - mean_z) * k
    sxy <- sxy + dz * (pv[inner + o] - mean_v)
    sxx <- sxx + dz * dz
  }
  slope <- sxy / sxx
  slope[n < 5L | !(sxx > 0) | !is.finite(slope)] <- NA_real_
  slope <- pmin(pmax(slope, range[1L]), range[2L])
  dim(slope) <- dim(v)
  slope
}

# Rows lo..hi of a raster, as an array of columns by rows by layers.
read_rows <- function(x, lo, hi) {
  v <- terra::readValues(x, row = lo, nrows = hi - lo + 1L)
  dim(v) <- c(ncol(x), hi - lo + 1L, terra::nlyr(x))
  v
}

# The median of each layer's local slope estimates over the whole of
# `from`, read a chunk of rows at a time with a row beyond it on each side.
# The estimates of one layer are held at once: `from` is the coarse grid.
local_rate_medians <- function(from, from_elev, wrap, range, fn) {
  n <- nrow(from)
  per_chunk <- max(1L, floor(2^20 / ncol(from)))
  estimates <- vector("list", terra::nlyr(from))
  terra::readStart(from)
  on.exit(terra::readStop(from))
  if (!identical(from_elev, from)) {
    terra::readStart(from_elev)
    on.exit(terra::readStop(from_elev), add = TRUE)
  }
  for (s in seq(1L, n, by = per_chunk)) {
    e <- min(n, s + per_chunk - 1L)
    lo <- max(1L, s - 1L)
    hi <- min(n, e + 1L)
    v <- read_rows(from, lo, hi)
    z <- read_rows(from_elev, lo, hi)[, , 1L]
    own <- (s - lo + 1L):(e - lo + 1L)
    for (layer in seq_along(estimates)) {
      slopes <- local_slopes(v[, , layer], z, wrap, range)[, own]
      estimates[[layer]] <- c(estimates[[layer]], list(slopes[!is.na(slopes)]))
    }
  }
  medians <- vapply(estimates, function(e) stats::median(unlist(e)), numeric(1))
  none <- which(is.na(medians))
  if (length(none) > 0L) {
    stop_in(fn, sprintf(paste(
      "`lapse = \"local\"` found no cell of `from` whose 3 x 3 neighbourhood",
      "holds 5 cells with a value and an elevation, at differing elevations,",
      "in layer %s; give the lapse rate as a number instead."),
      names(from)[none[1L]]))
  }
  medians
}
