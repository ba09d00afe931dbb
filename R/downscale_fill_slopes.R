# The coarse grid as downscale() prepares it before interpolating: gaps
# filled from their neighbours, and lapse rates estimated from the relief.
#
# Both work on a chunk of whole rows held as a matrix of columns by rows
# (terra's order: along each row, rows from the top) and see the rows beyond
# the chunk as missing. A pass changes a cell from its eight neighbours only,
# so `passes` passes over a chunk read `passes` rows beyond the rows wanted
# give those rows exactly the numbers of the whole grid.

# Where a chunk of `nc` columns by `nr` rows sits in its padded form, a
# vector laid out as a matrix one cell larger on every side: the positions
# of the chunk's own cells, the offsets of their eight neighbours in reading
# order (the row above from west to east, the cell's own row, the row
# below), and, when the grid wraps round the globe, the padded columns east
# and west with the columns from the other side that they copy. Sums over
# the neighbours run in this order, so a cell's mean is the same in any
# chunk.
chunk_layout <- function(nc, nr, wrap) {
  width <- nc + 2L
  offsets <- rep(c(-1L, 0L, 1L), each = 3L) * width + rep(c(-1L, 0L, 1L), 3L)
  starts <- (0:(nr + 1L)) * width
  list(nc = nc, nr = nr, width = width, wrap = wrap,
       inner = as.vector(outer(seq_len(nc) + 1L, seq_len(nr) * width, "+")),
       around = offsets[offsets != 0L], block = offsets,
       seam = if (wrap) starts + rep(c(1L, width), each = nr + 2L),
       copied = if (wrap) starts + rep(c(nc + 1L, 2L), each = nr + 2L))
}

# The chunk padded by missing cells, or east and west by the columns from
# the other side of the globe.
pad_chunk <- function(m, layout) {
  p <- rep(NA_real_, layout$width * (layout$nr + 2L))
  p[layout$inner] <- m
  if (layout$wrap) p[layout$seam] <- p[layout$copied]
  p
}

# Positions in the padded columns of a wrapped chunk, moved to the columns
# of the chunk they copy.
across_the_seam <- function(q, layout) {
  col <- (q - 1L) %% layout$width + 1L
  west <- col == 1L
  east <- col == layout$width
  q[west] <- q[west] + layout$nc
  q[east] <- q[east] - layout$nc
  q
}

# `passes` times, every missing cell with at least one neighbour holding a
# value gets the mean of those neighbours; the others stay missing. Every
# cell of a pass sees the values of the pass before, and a cell once filled
# keeps its value, whatever it is. After the first pass only the gaps
# beside a cell filled in the pass before can change.
#
# Returns list(values, steps): `steps` lists, pass by pass, the cells filled
# and their counts of neighbours. They depend only on which cells are
# missing, unless a mean comes out missing (+Inf and -Inf beside one gap),
# so a layer with the same gaps may be given them to skip the search; they
# are NULL when they cannot be reused.
fill_gaps <- function(m, passes, layout, steps = NULL) {
  if (passes == 0L || !anyNA(m)) return(list(values = m, steps = NULL))
  p <- pad_chunk(m, layout)
  # Missing values as -0, the one number whose addition changes no sum, so
  # that each mean adds exactly the values present, in order.
  known <- !is.na(p)
  summand <- p
  summand[!known] <- -0
  mean_of <- function(cells, count) {
    total <- rep(-0, length(cells))
    for (o in layout$around) total <- total + summand[cells + o]
    total / count
  }
  if (!is.null(steps)) {
    for (step in steps) {
      value <- mean_of(step$cells, step$count)
      if (anyNA(value)) return(fill_gaps(m, passes, layout))
      p[step$cells] <- value
      summand[step$cells] <- value
      if (layout$wrap) summand[layout$seam] <- summand[layout$copied]
    }
    m[] <- p[layout$inner]
    return(list(values = m, steps = steps))
  }
  open <- logical(length(p))
  open[layout$inner] <- !known[layout$inner]
  candidates <- which(open)
  steps <- list()
  reusable <- TRUE
  for (pass in seq_len(passes)) {
    count <- integer(length(candidates))
    for (o in layout$around) count <- count + known[candidates + o]
    took <- count > 0L
    filled <- candidates[took]
    if (length(filled) == 0L) break
    count <- count[took]
    value <- mean_of(filled, count)
    missing <- is.na(value)
    reusable <- reusable && !any(missing)
    steps[[pass]] <- list(cells = filled, count = count)
    p[filled] <- value
    known[filled] <- !missing
    value[missing] <- -0
    summand[filled] <- value
    open[filled] <- FALSE
    if (layout$wrap) {
      known[layout$seam] <- known[layout$copied]
      summand[layout$seam] <- summand[layout$copied]
    }
    if (pass == passes) break
    beside <- rep(filled, each = 8L) + layout$around
    if (layout$wrap) beside <- across_the_seam(beside, layout)
    beside <- beside[open[beside]]
    candidates <- which(tabulate(beside, length(p)) > 0L)
  }
  m[] <- p[layout$inner]
  list(values = m, steps = if (reusable) steps)
}

# The least-squares slope of `v` on elevation `z` over each cell's 3 x 3
# neighbourhood (the cell among them), from the cells where both are known:
# NA with fewer than five such cells or no spread of elevation among them,
# else limited to `range`. Means first, then the centred sums, for accuracy.
#
# Returns list(slope, terms): `terms` holds what depends only on `z` and on
# which cells of `v` are known. The layers of a chunk mostly share their
# gaps, and a next layer of the chunk, with the same `z`, given them skips
# two thirds of the work.
local_slopes <- function(v, z, layout, range, terms = NULL) {
  pv <- pad_chunk(v, layout)
  known <- !is.na(pv)
  if (is.null(terms) || !identical(known, terms$known)) {
    terms <- elevation_terms(known, z, layout)
  }
  pv[!terms$both] <- 0
  sum_v <- numeric(length(layout$inner))
  for (at in terms$at) sum_v <- sum_v + pv[at]
  mean_v <- sum_v / terms$n
  sxy <- numeric(length(layout$inner))
  for (k in seq_along(terms$at)) {
    sxy <- sxy + terms$dz[[k]] * (pv[terms$at[[k]]] - mean_v)
  }
  slope <- sxy / terms$sxx
  slope[terms$none | !is.finite(slope)] <- NA_real_
  slope <- pmin(pmax(slope, range[1L]), range[2L])
  dim(slope) <- dim(v)
  list(slope = slope, terms = terms)
}

# The elevation side of local_slopes() for the cells `known` of the padded
# chunk: the neighbours' positions, their count, and their elevations less
# the mean, zero where either value is missing.
elevation_terms <- function(known, z, layout) {
  pz <- pad_chunk(z, layout)
  both <- known & !is.na(pz)
  pz[!both] <- 0
  at <- lapply(layout$block, function(o) layout$inner + o)
  n <- integer(length(layout$inner))
  sum_z <- numeric(length(layout$inner))
  for (cells in at) {
    n <- n + both[cells]
    sum_z <- sum_z + pz[cells]
  }
  mean_z <- sum_z / n
  dz <- lapply(at, function(cells) (pz[cells] - mean_z) * both[cells])
  sxx <- numeric(length(layout$inner))
  for (d in dz) sxx <- sxx + d * d
  list(known = known, both = both, at = at, n = n, dz = dz, sxx = sxx,
       none = n < 5L | !(sxx > 0))
}

# The local slope estimates of every layer over the whole of `from`, as
# matrices of columns by rows, and the median of each layer's estimates:
# read a chunk of rows at a time with a row beyond it on each side. The
# blocks take their rates from these, so every slope is estimated once;
# `from` is the coarse grid.
local_rates <- function(from, from_elev, wrap, range, fn) {
  n <- nrow(from)
  nc <- ncol(from)
  per_chunk <- rows_per_block(nc)
  slopes <- lapply(seq_len(terra::nlyr(from)), function(k) matrix(NA_real_, nc, n))
  opened <- open_inputs(list(from, from_elev))
  on.exit(stop_reading(opened))
  for (s in seq(1L, n, by = per_chunk)) {
    e <- min(n, s + per_chunk - 1L)
    lo <- max(1L, s - 1L)
    hi <- min(n, e + 1L)
    v <- read_rows(from, lo, hi - lo + 1L)
    z <- layer_of(read_rows(from_elev, lo, hi - lo + 1L), 1L, nc)
    layout <- chunk_layout(nc, hi - lo + 1L, wrap)
    own <- (s - lo + 1L):(e - lo + 1L)
    terms <- NULL
    for (layer in seq_along(slopes)) {
      found <- local_slopes(layer_of(v, layer, nc), z, layout, range, terms)
      terms <- found$terms
      slopes[[layer]][, s:e] <- found$slope[, own]
    }
  }
  medians <- vapply(slopes, function(m) stats::median(m[!is.na(m)]), numeric(1))
  none <- which(is.na(medians))
  if (length(none) > 0L) {
    stop_in(fn, sprintf(paste(
      "`lapse = \"local\"` found no cell of `from` whose 3 x 3 neighbourhood",
      "holds 5 cells with a value and an elevation, at differing elevations,",
      "in layer %s; give the lapse rate as a number instead."),
      names(from)[none[1L]]))
  }
  list(slopes = slopes, medians = medians)
}
