# Interpolation on rasters at points and onto other rasters: the matrix
# routines' numbers, the edges beyond the outermost centres, the globe's seam.

skip_if_not_installed("terra")

defer_here <- function(expr, env = parent.frame()) {
  thunk <- as.call(list(function() expr))
  do.call(on.exit, list(thunk, TRUE, FALSE), envir = env)
}

local_options_terra <- function(..., .env = parent.frame()) {
  old <- terra::terraOptions(print = FALSE)[names(list(...))]
  terra::terraOptions(...)
  defer_here(do.call(terra::terraOptions, old), .env)
}

cells_of <- function(r) unname(terra::values(r))

# Three layers of random values, with missing and infinite cells, on an
# offset grid of 13 rows and 11 columns.
layered_raster <- function(seed = 3) {
  r <- terra::rast(nrows = 13, ncols = 11, nlyrs = 3, xmin = 2, xmax = 7.5,
                   ymin = -4, ymax = 2.5, crs = "EPSG:4326")
  set.seed(seed)
  v <- matrix(rnorm(terra::ncell(r) * 3), ncol = 3)
  v[c(7, 60, 101), 2] <- NA
  v[c(20, 130), 3] <- Inf
  terra::values(r) <- v
  names(r) <- c("tmin_jan", "tmin_feb", "tmin_mar")
  r
}

# Points in no order: scattered, on centres, on the outermost centres, in
# the border half-cell, outside, and with missing coordinates.
awkward_points <- function(r, n = 400, seed = 4) {
  set.seed(seed)
  e <- as.vector(terra::ext(r))
  scattered <- cbind(runif(n, e[1] - 0.3, e[2] + 0.3), runif(n, e[3] - 0.3, e[4] + 0.3))
  centres <- terra::xyFromCell(r, c(1, 5, 11, 70, 133, 143))
  odd <- rbind(c(NA, 0), c(3, NA), c(e[1], e[3]), c(e[2], e[4]))
  p <- rbind(scattered, centres, odd)
  p[sample(nrow(p)), ]
}

# The matrix interp2pnts() on each whole layer, terra's rows as y descending.
matrix_points <- function(r, p, method) {
  x <- terra::xFromCol(r, seq_len(ncol(r)))
  y <- terra::yFromRow(r, seq_len(nrow(r)))
  vapply(seq_len(terra::nlyr(r)), function(layer) {
    z <- matrix(terra::values(r)[, layer], ncol(r), nrow(r))
    interp2pnts(z, x, y, p[, 1], p[, 2], method)
  }, numeric(nrow(p)))
}

test_that("points on a raster get the matrix routine's numbers, whatever the blocks", {
  r <- layered_raster()
  p <- awkward_points(r)
  local_options_terra(progress = 0)
  f <- tempfile(fileext = ".tif")
  defer_here(unlink(f))
  terra::writeRaster(r, f, datatype = "FLT8S")
  on_file <- terra::rast(f)
  for (method in c("bilinear", "bicubic", "cubic")) {
    want <- matrix_points(r, p, method)
    got <- interp2pnts(r, p, method, edge = "na")
    expect_identical(colnames(got), names(r))
    expect_true(same_bits(unname(got), want), label = method)
    # A block per row, read from a file.
    local_options_terra(steps = nrow(r))
    expect_true(same_numbers(unname(interp2pnts(on_file, p, method, "na")), want),
                label = method)
    local_options_terra(steps = 1)
  }
  # A progress bar when terra's option asks for one.
  local_options_terra(progress = 2, steps = nrow(r))
  expect_output(interp2pnts(r, p), "100%")
  local_options_terra(progress = 0, steps = 1)
  # Data frames, SpatVectors and the long form give the same.
  want <- interp2pnts(r, p, "bicubic", edge = "na")
  inside <- stats::complete.cases(p)
  frame <- data.frame(lon = p[, 1], lat = p[, 2])
  pts <- terra::vect(p[inside, ], crs = terra::crs(r))
  expect_identical(interp2pnts(r, frame, "bicubic", edge = "na"), want)
  sites <- paste0("site", seq_len(nrow(p)))
  rownames(frame) <- sites
  expect_identical(rownames(interp2pnts(r, frame, "bicubic", edge = "na")), sites)
  expect_identical(interp2pnts(r, pts, "bicubic", edge = "na"), want[inside, ])
  expect_identical(interp2pnts(from = r, xy = p, edge = "na", method = "bicubic"), want)
  expect_identical(lapply(list(r), interp2pnts, xy = p, "bicubic", "na")[[1]], want)
  expect_identical(interp2pnts(z = r, p, "bicubic", "na"), want)
  # Every argument is evaluated once.
  seen <- 0
  counted <- function(v) {
    seen <<- seen + 1
    v
  }
  interp2pnts(counted(r), counted(p), counted("bicubic"))
  interp2pnts(from = counted(r), xy = counted(p), edge = counted("na"))
  expect_identical(seen, 6)
  through_dots <- function(...) interp2pnts(...)
  expect_identical(through_dots(r, p, method = "bicubic", edge = "na"), want)
})

test_that("bilinear points agree with terra's bilinear extract inside the raster", {
  r <- layered_raster(5)
  r[[2]][c(7, 60, 101)] <- 0
  r[[3]][c(20, 130)] <- 1
  set.seed(6)
  e <- as.vector(terra::ext(r))
  # Inside the outermost centres, where terra does not fall back to them.
  half <- terra::res(r) / 2
  p <- cbind(runif(500, e[1] + half[1], e[2] - half[1]),
             runif(500, e[3] + half[2], e[4] - half[2]))
  local_options_terra(progress = 0)
  got <- interp2pnts(r, p, "bilinear")
  want <- as.matrix(terra::extract(r, p, method = "bilinear"))
  expect_lt(max(abs(got - want) / pmax(abs(want), 1e-300)), 1e-9)
})

# `r` extended by hand: a copy of the outermost rows and columns one cell
# beyond them, as a larger raster.
extended_by_hand <- function(r) {
  v <- terra::as.array(r)
  v <- v[c(1, seq_len(nrow(r)), nrow(r)), c(1, seq_len(ncol(r)), ncol(r)), , drop = FALSE]
  e <- as.vector(terra::ext(r))
  d <- terra::res(r)
  out <- terra::rast(v, extent = terra::ext(e[1] - d[1], e[2] + d[1], e[3] - d[2], e[4] + d[2]),
                     crs = terra::crs(r))
  names(out) <- names(r)
  out
}

test_that("the border half-cell interpolates within the raster's own values", {
  r <- layered_raster(7)
  p <- awkward_points(r, seed = 8)
  e <- as.vector(terra::ext(r))
  inside <- !is.na(p[, 1]) & !is.na(p[, 2]) & p[, 1] >= e[1] & p[, 1] <= e[2] &
    p[, 2] >= e[3] & p[, 2] <= e[4]
  # Points whose cubic windows lie wholly among the centres of `r`.
  res <- terra::res(r)
  deep <- inside & p[, 1] > e[1] + 2.5 * res[1] & p[, 1] < e[2] - 2.5 * res[1] &
    p[, 2] > e[3] + 2.5 * res[2] & p[, 2] < e[4] - 2.5 * res[2]
  local_options_terra(progress = 0)
  to <- terra::rast(nrows = 40, ncols = 29, xmin = 1.8, xmax = 7.7, ymin = -4.3,
                    ymax = 2.6, crs = "EPSG:4326")
  q <- terra::xyFromCell(to, seq_len(terra::ncell(to)))
  to_inside <- q[, 1] >= e[1] & q[, 1] <= e[2] & q[, 2] >= e[3] & q[, 2] <= e[4]
  to_deep <- q[, 1] > e[1] + 2.5 * res[1] & q[, 1] < e[2] - 2.5 * res[1] &
    q[, 2] > e[3] + 2.5 * res[2] & q[, 2] < e[4] - 2.5 * res[2]
  by_hand <- extended_by_hand(r)
  for (method in c("bilinear", "bicubic", "cubic")) {
    got <- unname(interp2pnts(r, p, method))
    expect_true(all(is.na(got[!inside, ])), label = method)
    expect_true(same_bits(got[inside, ], matrix_points(by_hand, p[inside, ], method)),
                label = method)
    expect_true(same_bits(got[deep, ], unname(interp2pnts(r, p[deep, ], method, "na"))),
                label = method)

    grid <- cells_of(interp2raster(r, to, method))
    expect_true(same_bits(grid[to_inside, ], matrix_points(by_hand, q[to_inside, ], method)),
                label = method)
    expect_true(same_bits(grid[to_deep, ], cells_of(interp2raster(r, to, method, "na"))[to_deep, ]),
                label = method)
    expect_true(all(is.na(grid[!to_inside, ])))
    expect_true(same_bits(cells_of(interp2grid(r, to, method)), grid))
  }
  # One row of `to` per block, the result on disk: the same numbers.
  whole <- cells_of(interp2raster(r, to, "cubic"))
  local_options_terra(steps = nrow(to), todisk = TRUE)
  expect_true(same_numbers(cells_of(interp2raster(r, to, "cubic")), whole))
  local_options_terra(steps = 1, todisk = FALSE)
  # Everything inside the extent has a value where no cell of `r` is missing.
  finite <- terra::rast(r[[1]])
  terra::values(finite) <- seq_len(terra::ncell(finite))
  expect_false(anyNA(cells_of(interp2raster(finite, to, "cubic"))[to_inside]))
  expect_false(anyNA(interp2pnts(finite, p[inside, ], "bicubic")))
})

# A smooth field on the globe, in degrees.
globe_field <- function(lon, lat) {
  cos(lat * pi / 180) * sin(lon * pi / 180) + 0.3 * cos(2 * lon * pi / 180)
}

globe <- function(nrow, ncol, xmin = -180) {
  terra::rast(nrows = nrow, ncols = ncol, xmin = xmin, xmax = xmin + 360,
              ymin = -90, ymax = 90, crs = "EPSG:4326")
}

test_that("a global raster wraps at the antimeridian, with no seam", {
  local_options_terra(progress = 0)
  from <- globe(90, 180)
  c0 <- terra::xyFromCell(from, seq_len(terra::ncell(from)))
  terra::values(from) <- globe_field(c0[, 1], c0[, 2])
  to <- globe(360, 720)
  q <- terra::xyFromCell(to, seq_len(terra::ncell(to)))
  got <- cells_of(interp2raster(from, to, "cubic"))[, 1]
  err <- abs(got - globe_field(q[, 1], q[, 2]))
  kept <- abs(q[, 2]) <= 80
  seam <- kept & abs(q[, 1]) >= 178
  expect_lte(max(err[seam]), 2 * max(err[kept & !seam]))

  # A target on 0 to 360 degrees gets the same cells, moved round.
  east <- cells_of(interp2raster(from, globe(360, 720, xmin = 0), "cubic"))[, 1]
  turned <- matrix(got, 720)[c(361:720, 1:360), ]
  expect_true(same_bits(east, as.vector(turned)))
  # Points take their values from the same surface, at either longitude.
  expect_true(same_bits(unname(interp2pnts(from, q, "cubic"))[, 1], got))
  shifted <- cbind(ifelse(q[, 1] < 0, q[, 1] + 360, q[, 1] - 360), q[, 2])
  expect_true(same_bits(unname(interp2pnts(from, shifted, "cubic"))[, 1], got))
  local_options_terra(steps = nrow(to))
  expect_true(same_numbers(cells_of(interp2raster(from, to, "cubic"))[, 1], got))
  expect_true(same_bits(unname(interp2pnts(from, q, "cubic"))[, 1], got))
  local_options_terra(steps = 1)
  # A raster a little short of the globe does not wrap: its edges clamp.
  short <- terra::rast(nrows = 90, ncols = 180, xmin = -180, xmax = 179, ymin = -90,
                       ymax = 90, crs = "EPSG:4326")
  terra::values(short) <- terra::values(from)
  expect_false(ombrelux:::wraps_globe(short))
  expect_true(ombrelux:::wraps_globe(terra::shift(from, dx = 180)))
})

test_that("future workers give the single-session numbers, edges and seam included", {
  skip_if_not_installed("future")
  r <- layered_raster(9)
  world <- globe(30, 60)
  terra::values(world) <- awkward_matrix(terra::ncell(world), ncol = 1, seed = 11)
  f <- c(tempfile(fileext = ".tif"), tempfile(fileext = ".tif"))
  defer_here(unlink(f))
  terra::writeRaster(r, f[1], datatype = "FLT8S")
  terra::writeRaster(world, f[2], datatype = "FLT8S")
  on_file <- terra::rast(f[1])
  world <- terra::rast(f[2])
  p <- awkward_points(r, seed = 10)
  fine <- globe(70, 130)
  local_options_terra(progress = 0, steps = 6)
  single <- interp2pnts(on_file, p, "cubic")
  single_world <- cells_of(interp2raster(world, fine, "cubic"))
  old_plan <- future::plan(future::multisession, workers = 2)
  defer_here(future::plan(old_plan))
  expect_true(same_bits(interp2pnts(on_file, p, "cubic"), single))
  expect_true(same_numbers(cells_of(interp2raster(world, fine, "cubic")), single_world))
  # A worker that cannot open the raster stops the run naming it.
  gone <- tempfile(fileext = ".tif")
  terra::writeRaster(r, gone, datatype = "FLT8S")
  gone <- terra::rast(gone)
  unlink(terra::sources(gone))
  suppressWarnings(expect_error(interp2pnts(gone, p),
                                "^interp2pnts\\(\\): a worker cannot open `from` from .*[.]tif: ",
                                class = "ombrelux_error"))
  expect_true(same_bits(interp2pnts(on_file, p, "cubic"), single))
})

test_that("interpolation on rasters stops with a clear message for bad input", {
  r <- layered_raster()
  p <- cbind(3, 0)
  lines <- terra::vect("LINESTRING (3 0, 4 1)", crs = "EPSG:4326")
  mercator <- terra::vect(p, crs = "EPSG:3857")
  many <- terra::vect("MULTIPOINT ((3 0), (4 1))", crs = "EPSG:4326")
  cases <- list(
    list(quote(interp2pnts(r, p, edge = "clamp")), "interp2pnts\\(\\): `edge` must be \"extend\" or \"na\"; it is \"clamp\""),
    list(quote(interp2raster(r, r, edge = NA)), "interp2raster\\(\\): `edge` must be \"extend\" or \"na\"; it is"),
    list(quote(interp2pnts(r, p[, 1])), "interp2pnts\\(\\): `xy` must be a two-column numeric matrix"),
    list(quote(interp2pnts(r, cbind(p, 1))), "`xy` must be a two-column"),
    list(quote(interp2pnts(r, data.frame(x = "3", y = 0))), "`xy` must be a two-column"),
    list(quote(interp2pnts(r, lines)), "interp2pnts\\(\\): `xy` must be a SpatVector of points; it holds lines"),
    list(quote(interp2pnts(r, mercator)), "`xy` must use the coordinate reference system of `from`"),
    list(quote(interp2pnts(r, many)), "one point per geometry; it holds 2 points in 1"),
    list(quote(interp2pnts(r, p, "spline")), "`method` must be one of"),
    list(quote(interp2pnts(volcano, 1:87, 1:61, 1, 1, edge = "na")), "interp2pnts\\(\\): `...` takes arguments for a SpatRaster only"),
    list(quote(interp2grid(volcano, 1:87, 1:61, 1, 1, "bilinear", "na")), "interp2grid\\(\\): `...` takes arguments for a SpatRaster only")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})
