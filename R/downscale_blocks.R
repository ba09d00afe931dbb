# downscale() block by block: the coarse surfaces a block of targets needs,
# and their interpolation onto a block of rows of the fine grid or at a
# block of points.
#
# `args` carries what every block shares: the padded grid of `from` (edge
# rules), the method, the fill passes, and the lapse plan (see
# lapse_plan()): list(kind = "none", "constant", "raster" or "local",
# rates (one per layer, for "constant"), medians and slopes (the estimates
# over the whole grid, for "local"), layers (the rate layer of each layer,
# for "raster"), range); the method's code; and `held`, where a process
# keeps the coarse rows it prepared last (see held_rows()).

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
# (terra's order). The rows read reach as far beyond them as the fill
# looks, so every row is the one the whole grid gives; local slopes come
# estimated over the whole grid.
prepared_rows <- function(inputs, args, first, last) {
  plan <- args$lapse
  lo <- max(1L, first - args$fill)
  hi <- min(nrow(inputs$from), last + args$fill)
  own <- (first - lo + 1L):(last - lo + 1L)
  nc <- ncol(inputs$from)
  layout <- chunk_layout(nc, hi - lo + 1L, args$grid$wrap)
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

  nrows <- hi - lo + 1L
  v <- read_rows(inputs$from, lo, nrows)
  elev <- if (plan$kind != "none") layer_of(read_rows(inputs$from_elev, lo, nrows), 1L, nc)
  rates <- if (plan$kind == "raster") read_rows(inputs$lapse, lo, nrows)
  surfaces <- if (plan$kind == "raster") {
    lapply(seq_len(ncol(rates)), function(k) prepare(layer_of(rates, k, nc)))
  }
  nlyr <- ncol(v)
  values <- vector("list", nlyr)
  for (layer in seq_len(nlyr)) {
    m <- layer_of(v, layer, nc)
    rate <- switch(plan$kind,
      none = 0,
      constant = plan$rates[layer],
      raster = layer_of(rates, plan$layers[layer], nc),
      local = {
        slope <- plan$slopes[[layer]][, lo:hi, drop = FALSE]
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
  block <- target_block(args, row, nrows)
  if (is.null(block)) return(rep(NA_real_, length(args$xout) * nrows * args$nlyr))
  s <- downscale_surfaces(inputs, args, block$rows)
  elev <- NULL
  if (!is.null(inputs$to_elev)) {
    elev <- read_rows(inputs$to_elev, row, nrows)
    dim(elev) <- NULL
  }
  at <- function(z) kernel_to_grid(z, s$x, s$y, args$xout, block$yout, args$code)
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
  on.exit(stop_reading(opened))
  for (b in blocks) {
    s <- downscale_surfaces(inputs, args, b$rows)
    px <- p$x[b$points]
    py <- p$y[b$points]
    at <- function(z) kernel_to_points(z, s$x, s$y, px, py, args$code)
    result[b$points, ] <- lift_layers(s, at, elev[b$points], args)
  }
  result
}
