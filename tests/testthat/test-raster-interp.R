# Interpolation of rasters onto rasters: the matrix routines' numbers
# whatever the blocks, the edges beyond the outermost centres (at points
# too), the globe's seam, workers, and the errors.

skip_if_not_installed("terra")

interp_from <- function(nlyr = 2) {
  terra::rast(nrows = 7, ncols = 9, nlyrs = nlyr, xmin = 0, xmax = 9,
              ymin = 10, ymax = 17, crs = "EPSG:4326")
}
interp_to <- function(nrow = 31, ncol = 43) {
  terra::rast(nrows = nrow, ncols = ncol, xmin = -0.7, xmax = 9.9, ymin = 9.6,
              ymax = 17.3, crs = "EPSG:4326")
}

test_that("bilinear interp2raster reproduces terra's bilinear extract on a linear surface", {
  from <- interp_from()
  xy <- terra::xyFromCell(from, seq_len(terra::ncell(from)))
  terra::values(from) <- cbind(2 + 3 * xy[, 1] - 0.5 * xy[, 2],
                               -40 + xy[, 1] + 2 * xy[, 2])
  names(from) <- c("anomaly", "trend")
  to <- interp_to()
  out <- interp2raster(from, to, edge = "na")
  expect_identical(names(out), c("anomaly", "trend"))
  expect_true(terra::compareGeom(out, to, crs = TRUE, res = TRUE))

  p <- terra::xyFromCell(to, seq_len(terra::ncell(to)))
  # The hull of the centres of `from`: x 0.5 to 8.5, y 10.5 to 16.5.
  inside <- p[, 1] >= 0.5 & p[, 1] <= 8.5 & p[, 2] >= 10.5 & p[, 2] <= 16.5
  got <- cells_of(out)
  expect_identical(is.na(got), cbind(!inside, !inside))
  want <- as.matrix(terra::extract(from, p[inside, ], method = "bilinear"))
  expect_lt(max(abs(got[inside, ] - want) / abs(want)), 1e-9)
  # The top row of `to` lies above every centre of `from`, the bottom row
  # below: terra's top-down rows are not flipped.
  expect_true(all(is.na(got[c(1:43, 1291:1333), ])))
  expect_equal(got[inside, 1], 2 + 3 * p[inside, 1] - 0.5 * p[inside, 2],
               tolerance = 1e-12)

  away <- terra::rast(nrows = 3, ncols = 4, xmin = 0, xmax = 9, ymin = 20,
                      ymax = 25, crs = "EPSG:4326")
  expect_true(all(is.na(terra::values(interp2raster(from, away, edge = "na")))))
})

test_that("interp2raster gives interp2grid's numbers on the whole grid, whatever the blocks", {
  from <- interp_from(nlyr = 3)
  set.seed(21)
  v <- matrix(rnorm(terra::ncell(from) * 3), ncol = 3)
  v[c(5, 40, 59), 2] <- NA
  v[c(12, 30), 3] <- Inf
  terra::values(from) <- v
  # z[x, y] with y descending, as terra stores rows.
  x <- terra::xFromCol(from, 1:9)
  y <- terra::yFromRow(from, 1:7)
  whole_grid <- function(to, method) {
    xout <- terra::xFromCol(to, seq_len(ncol(to)))
    yout <- terra::yFromRow(to, seq_len(nrow(to)))
    vapply(1:3, function(layer) {
      as.vector(interp2grid(matrix(v[, layer], 9, 7), x, y, xout, yout, method))
    }, numeric(terra::ncell(to)))
  }
  # Unaligned, and three times finer with every third row of centres on a
  # row of `from`, where the window reaches two rows beyond the cell.
  targets <- list(interp_to(nrow = 29), terra::rast(terra::disagg(from[[1]], 3)))
  for (method in c("bilinear", "bicubic", "cubic")) {
    for (to in targets) {
      want <- whole_grid(to, method)
      expect_true(same_bits(cells_of(interp2raster(from, to, method, "na")), want),
                  label = method)
    }
  }
  # One or two rows of `to` per block: each block reads only its rows of `from`.
  local_terra_options(steps = 29, todisk = TRUE, memmax = 1e-6, progress = 0)
  for (method in c("bilinear", "bicubic", "cubic")) {
    for (to in targets) {
      want <- whole_grid(to, method)
      expect_true(same_numbers(cells_of(interp2raster(from, to, method, "na")), want),
                  label = method)
    }
  }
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
  local_terra_options(progress = 0)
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
  local_terra_options(steps = nrow(to), todisk = TRUE)
  expect_true(same_numbers(cells_of(interp2raster(r, to, "cubic")), whole))
  local_terra_options(steps = 1, todisk = FALSE)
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
  local_terra_options(progress = 0)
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
  local_terra_options(steps = nrow(to))
  expect_true(same_numbers(cells_of(interp2raster(from, to, "cubic"))[, 1], got))
  expect_true(same_bits(unname(interp2pnts(from, q, "cubic"))[, 1], got))
  local_terra_options(steps = 1)
  # A raster a little short of the globe does not wrap: its edges clamp.
  short <- terra::rast(nrows = 90, ncols = 180, xmin = -180, xmax = 179, ymin = -90,
                       ymax = 90, crs = "EPSG:4326")
  terra::values(short) <- terra::values(from)
  expect_false(ombrelux:::wraps_globe(short))
  expect_true(ombrelux:::wraps_globe(terra::shift(from, dx = 180)))
})

test_that("future workers give the single-session numbers, seam included", {
  skip_if_not_installed("future")
  world <- globe(30, 60)
  terra::values(world) <- awkward_matrix(terra::ncell(world), ncol = 1, seed = 11)
  f <- tempfile(fileext = ".tif")
  withr::defer(unlink(f))
  terra::writeRaster(world, f, datatype = "FLT8S")
  world <- terra::rast(f)
  fine <- globe(70, 130)
  local_terra_options(progress = 0, steps = 6)
  single_world <- cells_of(interp2raster(world, fine, "cubic"))
  local_plan(future::multisession, workers = 2)
  expect_true(same_numbers(cells_of(interp2raster(world, fine, "cubic")), single_world))
})

test_that("interpolation onto rasters stops with a clear message naming the function called", {
  from <- interp_from()
  terra::values(from) <- 1
  to <- interp_to()
  mercator <- terra::rast(to)
  terra::crs(mercator) <- "EPSG:3857"
  cases <- list(
    list(quote(interp2raster(as.matrix(from), to)), "`from` must be a terra SpatRaster; it is"),
    list(quote(interp2raster(from, NULL)), "`to` must be a terra SpatRaster; it is NULL"),
    list(quote(interp2raster(from, to, "spline")), "`method` must be one of \"bilinear\", \"bicubic\" or \"cubic\"; it is \"spline\""),
    list(quote(interp2raster(from, to, 2)), "`method` must be one of .*; it is 2\\."),
    list(quote(interp2raster(from, mercator)), "`to` must use the coordinate reference system of `from`"),
    list(quote(interp2raster(from, to, datatype = 4)), "`datatype` must be one of .*; it is 4\\.$"),
    list(quote(interp2raster(from, from, edge = NA)), "`edge` must be \"extend\" or \"na\"; it is"),
    list(quote(interp2grid(volcano, 1:87, 1:61, 1, 1, "bilinear", "na")),
         "`...` takes arguments for a SpatRaster only; got 1 unnamed argument for a matrix"),
    # The matrix form handing a raster on says so, under its own name.
    list(quote(interp2grid(from, mercator)), "`to` must use the coordinate reference system of `from`"),
    list(quote(interp2grid(from, to, edge = "wrap")), "`edge` must be \"extend\" or \"na\""),
    list(quote(interp2grid(from, to, datatype = 4)), "`datatype` must be one of")
  )
  expect_errors_named(cases)
})
