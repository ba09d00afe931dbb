# downscale() block by block: the coarse surfaces a block of targets needs,
# and their interpolation onto a block of rows of the fine grid or at a
# block of points.
#
# `args` carries what every block shares: the padded grid of `from` (edge
# rules), the method, the fill passes, and the lapse plan (see
# lapse_plan()): list(kind = "none", "constant", "raster" or "local",
# rates (one per layer, for "constant"), medians (for "local"), layers (the
# rate layer of each layer, for "raster"), range); and `held`, where a
# process keeps the coarse rows it prepared last (see held_rows()).

# The surfaces to interpolate on the padded rows `rows` of the grid: each
# layer of `from` reduced to elevation 0 and filled, and the rates (filled)
# when they vary over the grid, as z[x, y] matrices of the matrix routines
# with the block's centres.
downscale_surfaces <- function(inputs, args, rows) {
  grid <- args$grid
  source <- grid$rows$index[rows]
  chunk <- held_rows(inputs, args, min(source), max(source))
  keep <- rev(source) - chunk$first + 1L
  on_grid <- function(m) m[grid$cols$index, keep, drop = FALSE]
  list(values = lapply(chunk$values, on_grid), rates = lapply(chunk$rates, on_grid),
       x = grid$cols$coords, y = grid$rows$coords[rev(rows)])
}

# Prepared rows ahead of a block, in blocks of its own rows: consecutive
# blocks share most of the coarse rows they need, and preparing them again
# for each block would redo the fill, the costly part, several times over.
surface_lookahead <- 4L

# Prepared rows `first` to `last` of `from`, taken from those held in
# `args$held` (an environment, one per run and process) when they cover
# them, else prepared with rows ahead and held in their place. Rows are
# prepared from the rows around them, so they are the same numbers in
# whichever chunk they come.
held_rows <- function(inputs, args, first, last) {
  held <- args$held
  chunk <- held$chunk
  if (!is.null(chunk) && chunk$first <= first && chunk$last >= last) return(chunk)
  span <- last - first + 1L
  ahead <- min(surface_lookahead * span,
               max(span, rows_per_block(ncol(inputs$from))))
  held$chunk <- prepared_rows(inputs, args, first,
                              min(nrow(inputs$from), first + ahead - 1L))
  held$chunk
}

# Rows `first` to `last` of each surface, as matrices of columns by rows
# (terra's order). The rows read reach as far beyond them as the fill and
# the local slopes look, so every row is the one the whole grid gives.
prepared_rows <- function(inputs, args, first, last) {
  plan <- args$lapse
  reach <- args$fill + (plan$kind == "local")
  lo <- max(1L, first - reach)
  hi <- min(nrow(inputs$from), last + reach)
  own <- (first - lo + 1L):(last - lo + 1L)
  layout <- chunk_layout(ncol(inputs$from), hi - lo + 1L, args$grid$wrap)
  # Layers mostly share their gaps (a land mask), and then the cells each
  # fill pass reaches.
  last_gaps <- list()
  prepare <- function(m) {
    gaps <- is.na(m)
    reuse <- if (identical(gaps, last_gaps$gaps)) last_gaps$steps
    filled <- fill_gaps(m, args$fill, layout, reuse)
    last_gaps <<- list(gaps = gaps, steps = filled$steps)
    filled$values[, own, drop = FALSE]
  }

  v <- read_rows(inputs$from, lo, hi)
  elev <- if (plan$kind != "none") layer_of(read_rows(inputs$from_elev, lo, hi), 1L)
  rates <- if (plan$kind == "raster") read_rows(inputs$lapse, lo, hi)
  surfaces <- if (plan$kind == "raster") {
    lapply(seq_len(dim(rates)[3L]), function(k) prepare(layer_of(rates, k)))
  }
  nlyr <- dim(v)[3L]
  values <- vector("list", nlyr)
  slope_terms <- NULL
  for (layer in seq_len(nlyr)) {
    m <- layer_of(v, layer)
    rate <- switch(plan$kind,
      none = 0,
      constant = plan$rates[layer],
      raster = layer_of(rates, plan$layers[layer]),
      local = {
        found <- local_slopes(m, elev, layout, plan$range, slope_terms)
        slope_terms <- found$terms
        slope <- found$slope
        slope[is.na(slope)] <- plan$medians[layer]
        surfaces[[layer]] <- prepare(slope)
        slope
      })
    # A rate of 0 leaves the layer as it is, signed zeros and all.
    if (is.matrix(rate) || rate != 0) m <- m - rate * elev
    values[[layer]] <- prepare(m)
  }
  list(first = first, last = last, values = values, rates = surfaces)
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
    if (term_of[layer] > 0L) {
      # The sum goes into the interpolated values, bound to no name.
      out[[layer]] <- at(s$values[[layer]]) + terms[[term_of[layer]]]
      next
    }
    value <- at(s$values[[layer]])
    if (length(masked) > 0L) value[masked] <- NA_real_
    out[[layer]] <- value
  }
  do.call(c, out)
}

# One block of rows of the fine grid, for run_blocks(); as interp_block()
# does for interp2raster(), the padded rows reach two nodes beyond the
# cells holding the block's centres.
downscale_block <- function(inputs, row, nrows, args) {
  yout <- args$yout[row:(row + nrows - 1L)]
  empty <- function() rep(NA_real_, length(args$xout) * nrows * args$nlyr)
  if (all(is.na(yout))) return(empty())
  rows <- source_rows(args$grid$rows$coords, min(yout, na.rm = TRUE),
                      max(yout, na.rm = TRUE))
  if (length(rows) < 2L || length(args$grid$cols$coords) < 2L) return(empty())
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
