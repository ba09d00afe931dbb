# downscale(): filling gaps, lapse rates, the mask, and the same numbers
# whatever the blocks, the workers and the kind of target.

skip_if_not_installed("terra")

# A coarse grid of two layers with a coastline (NA to the east and in a
# bay), on its own or going round the globe, with rough coarse relief.
coastal_grid <- function(global = FALSE, seed = 7) {
  r <- if (global) {
    terra::rast(nrows = 12, ncols = 24, xmin = -180, xmax = 180, ymin = -60,
                ymax = 60, crs = "EPSG:4326")
  } else {
    terra::rast(nrows = 14, ncols = 16, xmin = 4, xmax = 12, ymin = 44,
                ymax = 51, crs = "EPSG:4326")
  }
  set.seed(seed)
  xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  u <- (xy[, 1] - terra::xmin(r)) / (terra::xmax(r) - terra::xmin(r))
  w <- (xy[, 2] - terra::ymin(r)) / (terra::ymax(r) - terra::ymin(r))
  elev <- runif(terra::ncell(r), 0, 3000)
  sea <- u + 0.2 * sin(6 * w) > 0.75 | (abs(u - 0.3) < 0.1 & w > 0.7)
  elev[sea] <- NA
  # Climate that varies slowly beside the relief, as a lapse rate assumes.
  base <- cbind(20 - 2 * w + 0.5 * u, 5 + 0.5 * sin(4 * u))
  v <- base - 0.006 * elev
  v[sea, ] <- NA
  from <- terra::rast(r, nlyrs = 2)
  terra::values(from) <- v
  names(from) <- c("tmean_jan", "tmean_jul")
  from_elev <- terra::rast(r)
  terra::values(from_elev) <- elev
  list(from = from, from_elev = from_elev, base = base, u = u, w = w)
}

# A fine grid over the coarse one, with rough relief and its own, slightly
# wider coastline (NA at sea).
fine_over <- function(coarse, by = 4, seed = 8) {
  fine <- terra::disagg(terra::rast(coarse, nlyrs = 1), by)
  set.seed(seed)
  xy <- terra::xyFromCell(fine, seq_len(terra::ncell(fine)))
  u <- (xy[, 1] - terra::xmin(fine)) / (terra::xmax(fine) - terra::xmin(fine))
  w <- (xy[, 2] - terra::ymin(fine)) / (terra::ymax(fine) - terra::ymin(fine))
  elev <- runif(terra::ncell(fine), 0, 3000)
  elev[u + 0.2 * sin(6 * w) > 0.8] <- NA
  to_elev <- terra::rast(fine)
  terra::values(to_elev) <- elev
  list(to = fine, to_elev = to_elev)
}

# The fill written plainly: cell by cell, neighbours in reading order.
reference_fill <- function(m, passes, wrap) {
  nc <- nrow(m)
  nr <- ncol(m)
  open <- is.na(m)
  for (pass in seq_len(passes)) {
    before <- m
    for (i in seq_len(nr)) for (j in seq_len(nc)) {
      if (!open[j, i]) next
      v <- numeric(0)
      for (di in -1:1) for (dj in -1:1) {
        if (di == 0 && dj == 0) next
        ii <- i + di
        jj <- j + dj
        if (wrap) jj <- (jj - 1L) %% nc + 1L
        if (ii < 1 || ii > nr || jj < 1 || jj > nc) next
        if (!is.na(before[jj, ii])) v <- c(v, before[jj, ii])
      }
      if (length(v) > 0L) {
        m[j, i] <- Reduce(`+`, v) / length(v)
        open[j, i] <- FALSE
      }
    }
  }
  m
}

test_that("without fill or lapse it is interp2raster(), and a zero rate changes nothing", {
  for (global in c(FALSE, TRUE)) {
    g <- coastal_grid(global)
    f <- fine_over(g$from, by = 3)
    for (method in c("bilinear", "bicubic", "cubic")) {
      for (edge in c("extend", "na")) {
        label <- paste(method, edge, if (global) "global")
        plain <- downscale(g$from, f$to, method, fill = 0, edge = edge)
        expect_identical(names(plain), names(g$from))
        expect_true(same_bits(cells_of(plain),
                              cells_of(interp2raster(g$from, f$to, method, edge))),
                    label = label)
        filled <- downscale(g$from, f$to, method, to_elev = f$to_elev, edge = edge)
        for (zero in list(0, c(0, 0))) {
          flat <- downscale(g$from, f$to, method, lapse = zero, edge = edge,
                            from_elev = g$from_elev, to_elev = f$to_elev)
          expect_true(same_bits(cells_of(flat), cells_of(filled)), label = label)
        }
      }
    }
  }
})

test_that("a fill pass gives each gap the mean of its neighbours in a fixed order", {
  set.seed(11)
  m <- matrix(round(rnorm(9 * 7), 1), 9, 7)
  m[sample(length(m), 35)] <- NA
  m[c(2, 20)] <- c(-0, 1e300)
  # The same gaps, with +Inf and -Inf beside one, whose mean is NaN: a
  # filled cell, yet no value for its neighbours.
  infinite <- m * 3 - 1
  gap <- which(is.na(m) & !is.na(cbind(NA, m[, -7])) & !is.na(cbind(m[, -1], NA)))[1]
  infinite[gap + c(-9, 9)] <- c(Inf, -Inf)
  for (wrap in c(FALSE, TRUE)) {
    layout <- ombrelux:::chunk_layout(nrow(m), ncol(m), wrap)
    for (passes in 0:4) {
      label <- paste(passes, wrap)
      first <- ombrelux:::fill_gaps(m, passes, layout)
      expect_true(same_bits(first$values, reference_fill(m, passes, wrap)), label = label)
      # The passes found for one layer serve another with the same gaps,
      # unless a mean comes out missing there.
      again <- ombrelux:::fill_gaps(infinite, passes, layout, first$steps)
      expect_true(same_bits(again$values, reference_fill(infinite, passes, wrap)),
                  label = label)
    }
  }
  # Through downscale(): enough passes fill every cell, and bilinear gives a
  # target on a node that node's value (up to the sign of a zero).
  r <- terra::rast(nrows = 7, ncols = 9, xmin = 0, xmax = 9, ymin = 0, ymax = 7)
  terra::values(r) <- as.vector(m)
  got <- downscale(r, r, "bilinear", fill = 10, edge = "na")
  expect_identical(cells_of(got)[, 1], as.vector(reference_fill(m, 10, FALSE)))
})

test_that("a lapse rate makes the terrain term exact, and local rates recover it", {
  g <- coastal_grid()
  f <- fine_over(g$from)
  gamma <- -0.006
  # v = a + gamma * z: reduced to elevation 0, what is left is a, whose
  # interpolation (with the gaps filled) is the only error.
  a <- g$from - gamma * g$from_elev
  want <- downscale(a, f$to, to_elev = f$to_elev) + gamma * f$to_elev
  got <- downscale(g$from, f$to, lapse = gamma, from_elev = g$from_elev,
                   to_elev = f$to_elev)
  expect_lt(max(abs(cells_of(got) - cells_of(want)), na.rm = TRUE), 1e-9)
  expect_identical(is.na(cells_of(got)), is.na(cells_of(want)))
  # One rate per layer, and rates as a raster, give the same.
  per_layer <- downscale(g$from, f$to, lapse = c(gamma, gamma),
                         from_elev = g$from_elev, to_elev = f$to_elev)
  expect_true(same_bits(cells_of(per_layer), cells_of(got)))
  rates <- terra::init(terra::rast(g$from_elev), gamma)
  as_raster <- downscale(g$from, f$to, lapse = rates, from_elev = g$from_elev,
                         to_elev = f$to_elev)
  expect_lt(max(abs(cells_of(as_raster) - cells_of(got)), na.rm = TRUE), 1e-9)

  # On the coarse grid itself, bilinear returns each node (the fill keeps
  # the gaps beside it from spreading), so lifting every cell by 100 m shows
  # the rate each cell was given.
  rate_at_nodes <- function(lapse, from_elev, lapse_range = c(-0.01, 0.01)) {
    lifted <- downscale(g$from, g$from, "bilinear", lapse = lapse,
                        from_elev = from_elev, to_elev = from_elev + 100,
                        lapse_range = lapse_range)
    (cells_of(lifted) - cells_of(g$from)) / 100
  }
  local <- rate_at_nodes("local", g$from_elev)
  inland <- which(g$u < 0.5 & !is.na(terra::values(g$from)[, 1]))
  for (layer in 1:2) {
    error <- abs(local[inland, layer] / gamma - 1)
    expect_lt(stats::median(error), 0.03)
    expect_lt(max(error), 0.1)
  }
  # Limited to lapse_range.
  limited <- rate_at_nodes("local", g$from_elev, c(-0.004, 0.01))
  expect_true(all(abs(limited[inland, ] - -0.004) < 1e-12))
  # Cells with flat surroundings have no estimate and take the median.
  level <- g$u < 0.3 & g$w < 0.4
  flat <- g$from_elev
  flat[level] <- 1000
  from_flat <- g$from
  v <- terra::values(from_flat)
  v[level, ] <- g$base[level, ] - 0.006 * 1000
  terra::values(from_flat) <- v
  lifted <- downscale(from_flat, from_flat, "bilinear", lapse = "local",
                      from_elev = flat, to_elev = flat + 100)
  rates <- (cells_of(lifted) - v) / 100
  corner <- which(g$u < 0.15 & g$w < 0.25)
  expect_gt(length(corner), 0L)
  for (layer in 1:2) {
    expect_true(all(abs(rates[corner, layer] - rates[corner[1], layer]) < 1e-12))
    expect_lt(abs(rates[corner[1], layer] / gamma - 1), 0.03)
  }
})

test_that("coasts keep every masked-in cell beside coarse data, for every method", {
  g <- coastal_grid()
  f <- fine_over(g$from)
  # The fine cells whose coarse cell, or one of its eight neighbours, has data.
  has_data <- !is.na(terra::values(g$from)[, 1])
  xy <- terra::xyFromCell(f$to, seq_len(terra::ncell(f$to)))
  rc <- terra::rowColFromCell(g$from, terra::cellFromXY(g$from, xy))
  beside <- rep(FALSE, nrow(xy))
  for (dr in -1:1) for (dc in -1:1) {
    cell <- terra::cellFromRowCol(g$from, rc[, 1] + dr, rc[, 2] + dc)
    beside <- beside | (!is.na(cell) & has_data[ifelse(is.na(cell), 1L, cell)])
  }
  land <- !is.na(terra::values(f$to_elev)[, 1])
  for (method in c("bilinear", "bicubic", "cubic")) {
    for (lapse in list(NULL, -0.006, "local")) {
      got <- cells_of(downscale(g$from, f$to, method, lapse = lapse,
                                from_elev = g$from_elev, to_elev = f$to_elev))
      label <- paste(method, format(lapse))
      expect_true(all(!is.na(got[land & beside, ])), label = label)
      expect_true(all(is.na(got[!land, ])), label = label)
    }
    # Without the fill the coast shrinks, and that is what the fill mends.
    bare <- cells_of(downscale(g$from, f$to, method, fill = 0, to_elev = f$to_elev))
    expect_true(any(is.na(bare[land & beside, ])), label = method)
  }
})

test_that("any block size and two workers give the numbers of one session", {
  g <- coastal_grid(global = TRUE)
  f <- fine_over(g$from, by = 5)
  dir <- withr::local_tempdir()
  on_file <- function(r, name) {
    path <- file.path(dir, name)
    terra::writeRaster(r, path, datatype = "FLT8S")
    terra::rast(path)
  }
  from <- on_file(g$from, "from.tif")
  from_elev <- on_file(g$from_elev, "from_elev.tif")
  to_elev <- on_file(f$to_elev, "to_elev.tif")
  rates <- on_file(terra::init(terra::rast(g$from_elev), "y") * -1e-4, "rates.tif")
  local_terra_options(progress = 0)
  cases <- list(list(lapse = NULL, fill = 3), list(lapse = -0.0065, fill = 2),
                list(lapse = rates, fill = 3), list(lapse = "local", fill = 1))
  run <- function(case, ...) {
    downscale(from, to_elev, "cubic", fill = case$fill, lapse = case$lapse,
              from_elev = from_elev, to_elev = to_elev, ...)
  }
  want <- lapply(cases, function(case) cells_of(run(case)))
  for (steps in c(nrow(f$to), 7)) {
    local_terra_options(steps = steps)
    for (k in seq_along(cases)) {
      expect_true(same_bits(cells_of(run(cases[[k]])), want[[k]]),
                  label = paste(steps, k))
    }
  }
  local_terra_options(steps = 0)
  skip_if_not_installed("future")
  local_plan(future::multisession, workers = 2)
  for (k in seq_along(cases)) {
    path <- file.path(dir, sprintf("out%d.vrt", k))
    got <- run(cases[[k]], filename = path)
    # NaN and NA are both missing in a file.
    expect_true(same_numbers(cells_of(got), want[[k]]), label = paste("workers", k))
    expect_identical(names(got), names(g$from))
  }
  expect_false(any(grepl("incomplete", list.files(dir, all.files = TRUE,
                                                   recursive = TRUE))))
})

# Blocks take their coarse rows from chunks prepared ahead of them; a chunk
# must hold the rows the whole grid gives, at its edges too.
test_that("coarse rows prepared in any chunk are those of the whole grid", {
  g <- coastal_grid(global = TRUE)
  grid <- ombrelux:::edge_grid(g$from, "extend")
  inputs <- list(from = g$from, from_elev = g$from_elev)
  for (case in list(list(lapse = -0.0065, fill = 3L), list(lapse = "local", fill = 2L))) {
    plan <- ombrelux:::lapse_plan(case$lapse, g$from, g$from_elev, 0, c(-0.01, 0.01),
                                  grid, "downscale")
    args <- list(grid = grid, fill = case$fill, lapse = plan)
    whole <- ombrelux:::prepared_rows(inputs, args, 1L, 12L)
    for (rows in list(1:3, 4:7, 5:12, 6L)) {
      part <- ombrelux:::prepared_rows(inputs, args, min(rows), max(rows))
      surfaces <- c(part$values, part$rates)
      expected <- lapply(c(whole$values, whole$rates), function(m) m[, rows, drop = FALSE])
      expect_true(all(mapply(same_bits, surfaces, expected)),
                  label = paste(plan$kind, min(rows), max(rows)))
    }
  }
})

test_that("points at fine cell centres get the raster's values", {
  g <- coastal_grid(global = TRUE)
  f <- fine_over(g$from, by = 3)
  cells <- seq(1, terra::ncell(f$to), by = 7)
  xy <- terra::xyFromCell(f$to, cells)
  elev <- terra::values(f$to_elev)[cells, 1]
  rates <- terra::init(terra::rast(g$from_elev), "y") * -1e-4
  for (lapse in list(NULL, -0.0065, rates, "local")) {
    raster <- cells_of(downscale(g$from, f$to, lapse = lapse,
                                 from_elev = g$from_elev, to_elev = f$to_elev))
    points <- downscale(g$from, xy, lapse = lapse, from_elev = g$from_elev,
                        to_elev = elev)
    expect_identical(colnames(points), names(g$from))
    expect_true(same_bits(unname(points), raster[cells, ]),
                label = class(lapse)[1])
    # The fine elevation itself, read at the points.
    read_at <- downscale(g$from, xy, lapse = lapse, from_elev = g$from_elev,
                         to_elev = f$to_elev)
    expect_true(same_bits(read_at, points), label = class(lapse)[1])
  }
  # Data frames, SpatVectors and longitudes beyond the antimeridian alike;
  # points outside the grid, or without an elevation, get NA.
  sites <- data.frame(lon = c(10, 190, -170, 0, 20), lat = c(5, 5, 5, 75, 0),
                      row.names = c("a", "b", "c", "d", "e"))
  site_elev <- c(500, 500, 500, 500, NA)
  got <- downscale(g$from, sites, lapse = -0.0065, from_elev = g$from_elev,
                   to_elev = site_elev)
  expect_identical(rownames(got), rownames(sites))
  expect_true(same_bits(got["b", ], got["c", ]))
  expect_true(all(is.na(got[c("d", "e"), ])))
  # Read from a raster, the elevation is found across the antimeridian too,
  # and is missing beyond the raster.
  from_raster <- downscale(g$from, sites, lapse = -0.0065, from_elev = g$from_elev,
                           to_elev = f$to_elev)
  expect_true(same_bits(from_raster["b", ], from_raster["c", ]))
  expect_false(anyNA(from_raster[c("a", "b", "e"), ]))
  expect_true(all(is.na(from_raster["d", ])))
  v <- terra::vect(as.matrix(sites), crs = "EPSG:4326")
  expect_true(same_bits(unname(downscale(g$from, v, lapse = -0.0065,
                                         from_elev = g$from_elev,
                                         to_elev = site_elev)), unname(got)))
  # Classed as a tibble is; test-raster-inputs.R gives one tibble's `[` too.
  tbl <- structure(sites, class = c("tbl_df", "tbl", "data.frame"))
  expect_true(same_bits(unname(downscale(g$from, tbl,
                                         lapse = -0.0065, from_elev = g$from_elev,
                                         to_elev = site_elev)), unname(got)))
  expect_true(same_bits(unname(interp2pnts(g$from, tbl)),
                        unname(interp2pnts(g$from, sites))))
})

test_that("grids of one row, one column or one cell fill, lift and interpolate", {
  shapes <- list(row = c(1, 8), column = c(6, 1), cell = c(1, 1))
  for (shape in names(shapes)) {
    nr <- shapes[[shape]][1]
    nc <- shapes[[shape]][2]
    r <- terra::rast(nrows = nr, ncols = nc, xmin = 0, xmax = nc, ymin = 0,
                     ymax = nr, nlyrs = 2)
    set.seed(3)
    v <- matrix(runif(nr * nc * 2), ncol = 2)
    if (nr * nc > 1) v[2, ] <- NA
    terra::values(r) <- v
    elev <- terra::rast(r, nlyrs = 1)
    terra::values(elev) <- seq_len(nr * nc) * 100
    to <- terra::disagg(elev, 2)
    to_elev <- terra::init(to, "cell")
    pts <- data.frame(x = c(0.2, nc - 0.3), y = c(nr - 0.4, 0.1))
    # The fill and the reduction to elevation 0 by hand, then plain
    # interpolation.
    reduced <- r - (-0.0065) * elev
    filled <- terra::rast(r)
    terra::values(filled) <- sapply(1:2, function(k) {
      as.vector(reference_fill(matrix(terra::values(reduced)[, k], nc, nr), 2, FALSE))
    })
    lift <- -0.0065 * terra::values(to_elev)[, 1]
    for (method in c("bilinear", "bicubic")) {
      label <- paste(shape, method)
      got <- downscale(r, to, method, fill = 2, lapse = -0.0065,
                       from_elev = elev, to_elev = to_elev)
      expect_equal(cells_of(got), cells_of(interp2raster(filled, to, method)) + lift,
                   label = label)
      at <- downscale(r, pts, method, fill = 2, lapse = -0.0065,
                      from_elev = elev, to_elev = c(10, 20))
      expect_equal(unname(at), unname(interp2pnts(filled, pts, method)) +
                     -0.0065 * c(10, 20), label = label)
    }
    expect_error(downscale(r, pts, lapse = "local", from_elev = elev,
                           to_elev = c(10, 20)), "downscale\\(\\).*local")
  }
})

test_that("downscale() names itself and the argument at fault", {
  g <- coastal_grid()
  f <- fine_over(g$from)
  other <- terra::rast(nrows = 3, ncols = 3, xmin = 0, xmax = 1, ymin = 0, ymax = 1)
  terra::values(other) <- 1:9
  flat <- terra::init(terra::rast(g$from_elev), 100)
  mercator <- terra::project(f$to_elev, "EPSG:3857")
  cases <- list(
    list(list(fill = -1), "`fill` must be a whole number"),
    list(list(fill = 1.5), "`fill` must be a whole number"),
    list(list(fill = NA), "`fill` must be a whole number"),
    list(list(lapse = -0.0065), "`lapse` needs both `from_elev`"),
    list(list(lapse = c(-1, -2, -3), from_elev = g$from_elev, to_elev = f$to_elev),
         "`lapse` must be one number or one per layer of `from` \\(2\\); it has 3"),
    list(list(lapse = "steep", from_elev = g$from_elev, to_elev = f$to_elev),
         "`lapse` must be NULL, a number"),
    list(list(lapse = NA_real_, from_elev = g$from_elev, to_elev = f$to_elev),
         "`lapse` must hold finite numbers"),
    list(list(lapse = c(g$from_elev, g$from_elev, g$from_elev),
              from_elev = g$from_elev, to_elev = f$to_elev),
         "`lapse` must have one layer or one per layer"),
    list(list(lapse = "local", from_elev = flat, to_elev = f$to_elev),
         "`lapse = \"local\"` found no cell"),
    list(list(lapse = "local", from_elev = g$from_elev, to_elev = f$to_elev,
              lapse_range = c(1, -1)), "`lapse_range` must be two numbers"),
    list(list(from_elev = other), "`from_elev` must be on the geometry of `from`"),
    list(list(to_elev = other), "`to_elev` must be on the geometry of `to`"),
    list(list(to_elev = c(f$to_elev, f$to_elev)), "`to_elev` must have one layer"),
    list(list(method = "nearest"), "`method` must be one of"),
    list(list(edge = "wrap"), "`edge` must be"),
    list(list(to = 1:3), "`to` must be a two-column"),
    list(list(to = cbind(1, 2), to_elev = 1:2), "`to_elev` must have one value per point"),
    list(list(to = cbind(1, 2), to_elev = c(f$to_elev, f$to_elev)), "`to_elev` must have one layer"),
    list(list(to = cbind(1, 2), to_elev = mercator), "`to_elev` must use the coordinate reference system of `from`"),
    list(list(to = cbind(1, 2), filename = "x.tif"),
         "`...` takes arguments for a SpatRaster `to` only; got 1 argument \\(filename\\) for points"),
    list(list(from = 1:3), "`from` must be a terra SpatRaster")
  )
  for (case in cases) {
    args <- utils::modifyList(list(from = g$from, to = f$to), case[[1]])
    expect_error(do.call(downscale, args), paste0("^downscale\\(\\): ", ".*", case[[2]]),
                 class = "ombrelux_error", label = case[[2]])
  }
})

test_that("rates outside what the atmosphere allows warn with the rate and the unit", {
  g <- coastal_grid()
  f <- fine_over(g$from, by = 2)
  rates <- function(value) terra::init(terra::rast(g$from_elev), value)
  # Per kilometre, per foot, and plausible rates per metre.
  cases <- list(
    list(lapse = -6.5, rate = "-6.5"),
    list(lapse = c(-0.0065, -0.0065 / 0.3048), rate = "-0.02132546"),
    list(lapse = rates(-6.5), rate = "-6.5"),
    list(lapse = c(-0.0065, 0.025), rate = "0.025"),
    list(lapse = -0.0065, rate = NA),
    list(lapse = c(-0.012, 0.019), rate = NA),
    list(lapse = rates(-0.006), rate = NA)
  )
  for (case in cases) {
    warns <- if (!is.na(case$rate)) {
      paste0("^downscale\\(\\): `lapse` holds a rate of ", case$rate,
             ", outside what the atmosphere allows \\(about -0.0125 to \\+0.02 degrees C per metre\\)")
    } else {
      NA
    }
    label <- paste(format(case$lapse), collapse = " ")
    expect_warning(downscale(g$from, f$to, lapse = case$lapse, from_elev = g$from_elev,
                             to_elev = f$to_elev), warns, label = label)
    expect_warning(downscale(g$from, cbind(6, 47), lapse = case$lapse,
                             from_elev = g$from_elev, to_elev = 1000), warns, label = label)
  }
})

test_that("blocks call the native routines, and each layer's slopes are estimated once", {
  g <- coastal_grid()
  f <- fine_over(g$from, by = 2)
  calls <- new.env()
  ns <- asNamespace("ombrelux")
  for (name in c("local_slopes", "interp2grid", "interp2pnts")) {
    calls[[name]] <- 0
    tracer <- bquote(assign(.(name), get(.(name), .(calls)) + 1, .(calls)))
    suppressMessages(trace(name, tracer = tracer, where = ns, print = FALSE))
  }
  withr::defer(for (name in ls(calls)) suppressMessages(untrace(name, where = ns)))
  local_terra_options(progress = 0, steps = 4)
  downscale(g$from, f$to, lapse = "local", from_elev = g$from_elev, to_elev = f$to_elev)
  downscale(g$from, cbind(c(5, 8), c(45, 49)), lapse = "local",
            from_elev = g$from_elev, to_elev = c(100, 200))
  interp2raster(g$from, f$to, "bicubic")
  interp2pnts(g$from, cbind(c(5, 8), c(45, 49)), "bicubic")
  # One chunk of coarse rows holds the whole of `from`: a call per layer
  # and run, none in the blocks.
  expect_identical(calls$local_slopes, 2 * terra::nlyr(g$from))
  expect_identical(calls$interp2grid, 0)
  expect_identical(calls$interp2pnts, 0)
})
