# Interpolation of rasters at points: the matrix routine's numbers whatever
# the blocks and the workers, the forms points come in, and the errors.

skip_if_not_installed("terra")

test_that("points on a raster get the matrix routine's numbers, whatever the blocks", {
  r <- layered_raster()
  p <- awkward_points(r)
  local_terra_options(progress = 0)
  f <- tempfile(fileext = ".tif")
  withr::defer(unlink(f))
  terra::writeRaster(r, f, datatype = "FLT8S")
  on_file <- terra::rast(f)
  for (method in c("bilinear", "bicubic", "cubic")) {
    want <- matrix_points(r, p, method)
    got <- interp2pnts(r, p, method, edge = "na")
    expect_identical(colnames(got), names(r))
    expect_true(same_bits(unname(got), want), label = method)
    # A block per row, read from a file.
    local_terra_options(steps = nrow(r))
    expect_true(same_numbers(unname(interp2pnts(on_file, p, method, "na")), want),
                label = method)
    local_terra_options(steps = 1)
  }
  # A progress bar when terra's option asks for one.
  local_terra_options(progress = 2, steps = nrow(r))
  expect_output(interp2pnts(r, p), "100%")
  local_terra_options(progress = 0, steps = 1)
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

# A data frame that, like a tibble, stays a data frame when one column is
# taken with x[, j]; tibble itself is no dependency.
tibble_like <- function(...) {
  registerS3method("[", "strict_frame", function(x, ...) NextMethod(drop = FALSE))
  x <- data.frame(...)
  class(x) <- c("strict_frame", "tbl_df", "tbl", "data.frame")
  x
}

test_that("points come in any data frame, by their columns' names, in a CRS however written", {
  r <- terra::rast(nrows = 6, ncols = 8, nlyrs = 2, xmin = -4, xmax = 12,
                   ymin = 30, ymax = 42, crs = "EPSG:4326")
  terra::values(r) <- cbind(seq_len(48)^1.5, sqrt(seq_len(48)))
  lon <- c(-3.1, 0.25, 7.9, 11)
  lat <- c(31.5, 40.2, 35, 36.6)
  want <- interp2pnts(r, cbind(lon, lat), "bicubic")
  # Unnamed, or named otherwise, the columns are x then y.
  expect_false(identical(interp2pnts(r, unname(cbind(lat, lon)), "bicubic"), want))
  forms <- list(
    "lat, lon" = data.frame(lat = lat, lon = lon),
    "Y, X" = data.frame(Y = lat, X = lon),
    "latitude, longitude" = data.frame(LATITUDE = lat, Longitude = lon),
    "long, lat" = data.frame(long = lon, lat = lat),
    "a matrix's lat, lon" = cbind(lat = lat, lon = lon),
    "names that do not say" = data.frame(east = lon, north = lat),
    "two names for x" = data.frame(lon = lon, x = lat),
    "a tibble" = tibble_like(lat = lat, lon = lon),
    "EPSG:4326" = terra::vect(cbind(lon, lat), crs = "EPSG:4326"),
    "a PROJ string" = terra::vect(cbind(lon, lat), crs = "+proj=longlat +datum=WGS84"),
    "OGC:CRS84" = terra::vect(cbind(lon, lat), crs = "OGC:CRS84")
  )
  for (form in names(forms)) {
    expect_identical(interp2pnts(r, forms[[form]], "bicubic"), want, label = form)
  }
  expect_errors <- list(
    list(data.frame(site = c("a", "b"), lon = 1:2), "; column `site` is character\\.$"),
    list(tibble_like(lon = factor(lon), lat = as.character(lat)),
         "; column `lon` is factor and column `lat` is character\\.$"),
    list(matrix(as.character(lon), 2, 2), "; it is a character matrix\\.$"),
    list(data.frame(id = 1:4, lon = lon, lat = lat), "; it has 3 columns\\.$"),
    list(terra::vect(cbind(lon, lat), crs = "+proj=longlat +datum=NAD27"),
         "`xy` must use the coordinate reference system of `from`")
  )
  for (case in expect_errors) {
    expect_error(interp2pnts(r, case[[1]]), paste0("^interp2pnts\\(\\): .*", case[[2]]),
                 class = "ombrelux_error", label = deparse(case[[1]])[1])
  }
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
  local_terra_options(progress = 0)
  got <- interp2pnts(r, p, "bilinear")
  want <- as.matrix(terra::extract(r, p, method = "bilinear"))
  expect_lt(max(abs(got - want) / pmax(abs(want), 1e-300)), 1e-9)
})

test_that("future workers give the points the single-session numbers", {
  skip_if_not_installed("future")
  r <- layered_raster(9)
  f <- tempfile(fileext = ".tif")
  withr::defer(unlink(f))
  terra::writeRaster(r, f, datatype = "FLT8S")
  on_file <- terra::rast(f)
  p <- awkward_points(r, seed = 10)
  local_terra_options(progress = 0, steps = 6)
  single <- interp2pnts(on_file, p, "cubic")
  local_plan(future::multisession, workers = 2)
  expect_true(same_bits(interp2pnts(on_file, p, "cubic"), single))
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

test_that("points stop with a clear message naming the function called", {
  r <- layered_raster()
  p <- cbind(3, 0)
  lines <- terra::vect("LINESTRING (3 0, 4 1)", crs = "EPSG:4326")
  mercator <- terra::vect(p, crs = "EPSG:3857")
  many <- terra::vect("MULTIPOINT ((3 0), (4 1))", crs = "EPSG:4326")
  cases <- list(
    list(quote(interp2pnts(r, p, edge = "clamp")), "`edge` must be \"extend\" or \"na\"; it is \"clamp\""),
    list(quote(interp2pnts(r, p[, 1])), "`xy` must be a two-column numeric matrix"),
    list(quote(interp2pnts(r, cbind(p, 1))), "`xy` must be a two-column"),
    list(quote(interp2pnts(r, data.frame(x = "3", y = 0))), "`xy` must be a two-column"),
    list(quote(interp2pnts(r, lines)), "`xy` must be a SpatVector of points; it holds lines"),
    list(quote(interp2pnts(r, mercator)), "`xy` must use the coordinate reference system of `from`"),
    list(quote(interp2pnts(r, many)), "`xy` must hold one point per geometry; it holds 2 points in 1"),
    list(quote(interp2pnts(r, p, "spline")), "`method` must be one of"),
    list(quote(interp2pnts(volcano, 1:87, 1:61, 1, 1, edge = "na")),
         "`...` takes arguments for a SpatRaster only; got 1 argument \\(edge\\) for a matrix"),
    # Called by its own name, the raster form says so.
    list(quote(interp2pnts_raster(r, p, edge = "clamp")), "`edge` must be \"extend\" or \"na\""),
    list(quote(interp2pnts_raster(r, mercator)), "`xy` must use the coordinate reference system of `from`"),
    list(quote(interp2pnts_raster(r, p, "spline")), "`method` must be one of"),
    list(quote(interp2pnts_raster(volcano, p)), "`from` must be a terra SpatRaster; it is")
  )
  expect_errors_named(cases)
})
