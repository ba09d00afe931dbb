# downscale() block by block: the coarse surfaces a block of targets needs,
# and their interpolation onto a block of rows of the fine grid or at a
# block of points.
#
# `args` carries what every block shares: the padded grid of `from` (edge
# rules), the method, the fill passes, and the lapse plan (see
# lapse_plan()): list(kind = "none", "constant", "raster" or "local",
# rates (one per layer, for "constant"), medians (for "local"), layers (the
# rate layer of each layer, for "raster"), range).

# The surfaces to interpolate on the padded rows `rows` of the grid: each
# layer of `from` reduced to elevation 0 and filled, and the rates (filled)
# when they vary over the grid, as z[x, y] matrices of the matrix routines
# with the block's centres. The rows read reach as far beyond the padded
# rows as the fill and the local slopes look, so every surface is the one
# the whole grid gives.
downscale_surfaces <- function(inputs, args, rows) {
  grid <- args$grid
  plan <- args$lapse
  source <- grid$rows$index[rows]
  reach <- args$fill + (plan$kind == "local")
  lo <- max(1L, min(source) - reach)
  hi <- min(nrow(inputs$from), max(source) + reach)
  keep <- rev(source) - lo + 1L
  layout <- chunk_layout(ncol(inputs$from), hi - lo + 1L, grid$wrap)
  on_grid <- function(m) m[grid$cols$index, keep, drop = FALSE]
  # Layers mostly share their gaps (a land mask), and then the cells each
  # fill pass reaches.
  last <- list()
  prepare <- function(m) {
    gaps <- is.na(m)
    reuse <- if (identical(gaps, last$gaps)) last$steps
    filled <- fill_gaps(m, args$fill, layout, reuse)
    last <<- list(gaps = gaps, steps = filled$steps)
    on_grid(filled$values)
  }

  v <- read_rows(inputs$from, lo, hi)
  elev <- if (plan$kind != "none") layer_of(read_rows(inputs$from_elev, lo, hi), 1L)
  rates <- if (plan$kind == "raster") read_rows(inputs$lapse, lo, hi)
  surfaces <- if (plan$kind == "raster") {
    lapply(seq_len(dim(rates)[3L]), function(k) prepare(layer_of(rates, k)))
  }
  nlyr <- dim(v)[3L]
  values <- vector("list", nlyr)
  for (layer in seq_len(nlyr)) {
    m <- layer_of(v, layer)
    rate <- switch(plan$kind,
      none = 0,
      constant = plan$rates[layer],
      raster = layer_of(rates, plan$layers[layer]),
      local = {
        slope <- local_slopes(m, elev, layout, plan$range)
        slope[is.na(slope)] <- plan$medians[layer]
        surfaces[[layer]] <- prepare(slope)
        slope
      })
    # A rate of 0 leaves the layer as it is, signed zeros and all.
    if (is.matrix(rate) || rate != 0) m <- m - rate * elev
    values[[layer]] <- prepare(m)
  }
  list(values = values, rates = surfaces, x = grid$cols$coords,
       y = grid$rows$coords[rev(rows)])
}

# Every layer at the targets: I[from - rate * from_elev] + I[rate] * to_elev,
# with I the interpolation `at()`, and a constant rate multiplying `to_elev`
# directly; the cells layer after layer. Where `to_elev` is missing the
# elevation term is missing too, and a layer without one is masked there.
lift_layers <- function(s, at, elev, args) {
  plan <- args$lapse
  nlyr <- length(s$values)
  terms <- switch(plan$kind,
    none = list(),
    # One product per distinct rate: monthly rates often repeat.
    constant = lapply(unique(plan$rates[plan$rates != 0]), function(r) r * elev),
    lapply(s$rates, function(rate) at(rate) * elev))
  term_of <- switch(plan$kind,
    none = integer(nlyr),
    constant = match(plan$rates, unique(plan$rates[plan$rates != 0]), nomatch = 0L),
    raster = plan$layers,
    local = seq_len(nlyr))
  masked <- if (!is.null(elev)) which(is.na(elev))
  out <- vector("list", nlyr)
  for (layer in seq_len(nlyr)) {
    value <- at(s$values[[layer]])
    if (term_of[layer] > 0L) {
      value <- value + terms[[term_of[layer]]]
    } else if (length(masked) > 0L) {
      value[masked] <- NA_real_
    }
    out[[layer]] <- value
  }
  do.call(c, out)
}

# One block of rows of the fine grid, for run_blocks(); as interp_block()
# does for interp2raster(), the padded rows reach two nodes beyond the
# cells holding the block's centres.
downscale_block <- function(inputs, row, nrows, args) {
  yout <- args$yout[row:(row + nrows - 1L)]
  empty <- rep(NA_real_, length(args$xout) * nrows * args$nlyr)
  if (all(is.na(yout))) return(empty)
  rows <- source_rows(args$grid$rows$coords, min(yout, na.rm = TRUE),
                      max(yout, na.rm = TRUE))
  if (length(rows) < 2L || length(args$grid$cols$coords) < 2L) return(empty)
  s <- downscale_surfaces(inputs, args, rows)
  elev <- if (!is.null(inputs$to_elev)) {
    terra::readValues(inputs$to_elev, row = row, nrows = nrows)
  }
  at <- function(z) {
    v <- interp2grid(z, s$x, s$y, args$xout, yout, args$method)
    dim(v) <- NULL
    v
  }
  lift_layers(s, at, elev, args)
}

# The points `p` (x already on the grid, NA outside it) in blocks of the
# rows they need, in this session; one row per point, one column per layer.
downscale_at_points <- function(inputs, args, p, elev) {
  from <- inputs$from
  result <- matrix(NA_real_, length(p$x), terra::nlyr(from),
                   dimnames = list(p$names, names(from)))
  blocks <- point_blocks(args$grid, p$x, p$y, points_block_rows(from))
  if (length(blocks) == 0L) return(result)
  opened <- open_inputs(inputs)
  on.exit(for (x in opened) terra::readStop(x))
  for (b in blocks) {
    s <- downscale_surfaces(inputs, args, b$rows)
    px <- p$x[b$points]
    py <- p$y[b$points]
    at <- function(z) interp2pnts(z, s$x, s$y, px, py, args$method)
    result[b$points, ] <- lift_layers(s, at, elev[b$points], args)
  }
  result
}
