# normals(): monthly normals of matrices and rasters, their arithmetic, the
# units of model files, errors.

# The normals written plainly: for each place and month, 0 plus each valid
# year in increasing order, divided by their count.
plain_normals <- function(x, year_of, years, min_years) {
  out <- matrix(NA_real_, nrow(x), 12)
  for (i in seq_len(nrow(x))) {
    for (m in 1:12) {
      s <- 0
      n <- 0
      for (y in sort(years)) {
        v <- x[i, which(year_of == y)[m]]
        if (!is.na(v)) {
          s <- s + v
          n <- n + 1
        }
      }
      if (n >= min_years) out[i, m] <- s / n
    }
  }
  out
}

month_names <- function(years) sprintf("%d-%02d", rep(years, each = 12), 1:12)

test_that("normals are the mean of the valid years in year order, bit for bit", {
  x <- awkward_matrix(40, 12 * 8, seed = 3)
  x[, 1:30] <- round(runif(40 * 30, 250, 300), 2) # a few plain years too
  x[1:3, ] <- NA
  colnames(x) <- month_names(1991:1998)
  rownames(x) <- sprintf("p%02d", 1:40)
  year_of <- rep(1991:1998, each = 12)
  years <- c(1997, 1992:1995, 1991)
  # Wholly missing place-months are found one way among finite values far
  # from overflow, another among infinities or values near it.
  finite <- x
  finite[is.infinite(finite)] <- 7.25
  huge <- finite
  huge[5:6, c(1, 13, 25)] <- c(1e308, -1e308)
  for (case in c("awkward", "finite", "huge")) {
    values <- list(awkward = x, finite = finite, huge = huge)[[case]]
    for (min_years in list(NULL, 1, 6)) {
      got <- normals(values, years, min_years)
      want <- plain_normals(values, year_of, years, if (is.null(min_years)) 5 else min_years)
      expect_identical(dimnames(got), list(rownames(x), month.abb))
      expect_true(same_bits(unname(got), want), label = paste(case, format(min_years)))
    }
  }
  # Without a missing value, no count is kept.
  full <- x[4:40, 1:36]
  full[is.na(full)] <- 1.5
  expect_true(same_bits(unname(normals(full, 1991:1993)),
                        plain_normals(full, year_of[1:36], 1991:1993, 3)))
  # Data frames and integers; years counted from 1 without year names.
  counted <- unname(full)
  expect_identical(normals(as.data.frame(counted), 2:3),
                   `dimnames<-`(normals(full, 1992:1993), list(NULL, month.abb)))
  ints <- matrix(1:48, 1, 48)
  expect_identical(normals(ints, 1:4)[1, ], stats::setNames(as.numeric(19:30), month.abb))
})

test_that("the default min_years is 80 % of the years, rounded up", {
  # Place i lacks i - 1 Januaries; the normal stops at the default.
  for (case in list(c(n = 5, need = 4), c(n = 7, need = 6), c(n = 10, need = 8),
                    c(n = 29, need = 24), c(n = 30, need = 24), c(n = 1, need = 1))) {
    n <- case[["n"]]
    x <- matrix(1, n, 12 * n, dimnames = list(NULL, month_names(2000 + seq_len(n))))
    for (i in seq_len(n)) x[i, 12 * seq_len(i - 1) - 11] <- NA
    jan <- unname(normals(x, 2000 + seq_len(n))[, "Jan"])
    expect_identical(which(!is.na(jan)), seq_len(n - case[["need"]] + 1), label = n)
  }
})

test_that("normals() stops before computing for years, min_years and shapes it cannot use", {
  x <- matrix(1, 2, 36, dimnames = list(NULL, month_names(1961:1963)))
  mixed <- x
  colnames(mixed)[5] <- "1970-05"
  cases <- list(
    list(list(x, 1960:1964), "`years` 1960, 1964 are not in `x`, which holds the years 1961 to 1963"),
    list(list(x, 1962:1963, 3), "`min_years` \\(3\\) must be at most the number of `years` \\(2\\)"),
    list(list(x, 1961, 0), "`min_years` must be one whole number of at least 1; it is 0\\."),
    list(list(x, 1961:1962, 1.5), "`min_years` must be one whole number.*; it is 1.5\\."),
    list(list(x, c(1961, 1961)), "`years` must be distinct; 1961 appears more than once"),
    list(list(x, c(1961, 1961, 1962, 1962)), "`years` must be distinct; 1961, 1962 appear more"),
    list(list(x, "1961"), "`years` must be whole numbers.*; it is \"1961\"\\."),
    list(list(x, 1961.5), "`years` must be whole numbers.*; it is 1961.5\\."),
    list(list(x[, 1:30], 1961), "`x` must have 12 columns per year.*it has 30"),
    list(list(mixed, 1961), "the names of columns 1 to 12 say years 1961 and 1970"),
    list(list(x, 1961, filename = "a.tif"), "`...` takes arguments for a SpatRaster only; got 1 argument \\(filename\\) for a matrix"),
    list(list("x", 1961), "`x` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(normals, case[[1]]), paste0("^normals\\(\\): ", case[[2]]),
                 class = "ombrelux_error")
  }
})

# A raster of `years` of monthly layers from `start` (a date), values
# random with missing cells.
series_layers <- function(years, start = "1990-01-16", seed = 1, nrow = 5, ncol = 4) {
  set.seed(seed)
  n <- 12 * years
  r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = n, xmin = 0, xmax = ncol,
                   ymin = 0, ymax = nrow)
  v <- round(rnorm(nrow * ncol * n, 10, 5), 1)
  v[sample(length(v), length(v) %/% 10)] <- NA
  terra::values(r) <- v
  terra::time(r) <- seq(as.Date(start), by = "month", length.out = n)
  r
}

test_that("on rasters the normals are the matrix path's, whatever the blocks", {
  skip_if_not_installed("terra")
  # From July 1990: the years 1991 to 1993 are layers 7 to 42.
  r <- series_layers(4, start = "1990-07-16")
  cells <- unname(terra::values(r))[, 7:42]
  colnames(cells) <- month_names(1991:1993)
  want <- normals(cells, 1991:1993, 2)
  got <- normals(r, c(1993, 1991:1992), min_years = 2)
  expect_identical(names(got), month.abb)
  expect_identical(terra::time(got), 1:12)
  expect_true(terra::compareGeom(got, r, lyrs = FALSE))
  expect_true(same_bits(unname(terra::values(got)), unname(want)))

  # One-row blocks written to a file give the same numbers.
  old <- terra::terraOptions(print = FALSE)[c("steps", "todisk", "progress")]
  terra::terraOptions(steps = 5, todisk = TRUE, progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  f <- file.path(withr::local_tempdir(), "normals.tif")
  on_disk <- normals(r, 1991:1993, 2, filename = f)
  expect_identical(terra::sources(on_disk), normalizePath(f))
  expect_identical(terra::time(on_disk), 1:12)
  # Files read missing values as NaN.
  expect_true(same_numbers(unname(terra::values(on_disk)), unname(want)))
})

test_that("only the layers of the chosen years are read", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  early <- terra::rast(model_file(file.path(dir, "early.nc"), "tas", "K", "noleap",
                                  1990:1991))
  late <- terra::rast(early)
  terra::values(late) <- 280
  terra::time(late) <- seq(as.Date("1992-01-16"), by = "month", length.out = 24)
  terra::writeRaster(late, file.path(dir, "late.tif"))
  x <- c(early, terra::rast(file.path(dir, "late.tif")))
  want <- normals(early, 1990:1991)
  unlink(file.path(dir, "late.tif"))
  expect_true(same_bits(terra::values(normals(x, 1990:1991)), terra::values(want)))
  expect_error(normals(x, 1991:1992), "late.tif", class = "ombrelux_error")
})

test_that("model files are converted as they are read: K to degC, fluxes to mm per month", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  years <- 1999:2002
  set.seed(2)
  kelvin <- matrix(round(runif(8 * 48, 250, 310), 2), 8)
  tas <- terra::rast(model_file(file.path(dir, "tas.nc"), "tas", "K", "noleap",
                                years, values = kelvin))
  n <- normals(tas, 2000:2002)
  expect_identical(unique(terra::units(n)), "degC")
  jan <- 0
  for (y in 2:4) jan <- jan + (kelvin[, 12 * (y - 1) + 1] - 273.15)
  expect_true(same_bits(terra::values(n)[, 1], jan / 3))
  kept <- normals(tas, 2000:2002, convert = FALSE)
  expect_equal(terra::values(kept)[, 1], terra::values(n)[, 1] + 273.15)
  expect_identical(unique(terra::units(kept)), "K")

  flux <- matrix(round(runif(8 * 48, 0, 1e-4), 8), 8)
  flux[1, 14] <- NA
  for (case in list(list("noleap", c(28, 28, 28)), list("standard", c(29, 28, 28)),
                    list("360_day", c(30, 30, 30)))) {
    pr <- terra::rast(model_file(file.path(dir, paste0(case[[1]], ".nc")), "pr",
                                 "kg m-2 s-1", case[[1]], years, values = flux))
    feb <- terra::values(normals(pr, 2000:2002, 2))[, "Feb"]
    # February 2000 is missing at the first cell.
    want <- numeric(8)
    for (y in 2:4) want <- want + case[[2]][y - 1] * 86400 * flux[, 12 * (y - 1) + 2]
    want <- want / 3
    want[1] <- (0 + case[[2]][2] * 86400 * flux[1, 26] + case[[2]][3] * 86400 * flux[1, 38]) / 2
    expect_true(same_bits(unname(feb), want), label = case[[1]])
  }
})

test_that("future workers reading a model file give the one-session numbers", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  f <- model_file(file.path(withr::local_tempdir(), "pr.nc"), "pr", "kg m-2 s-1",
                  "noleap", 1990:1993, nlon = 6, nlat = 12)
  r <- terra::rast(f)
  old <- terra::terraOptions(print = FALSE)["progress"]
  terra::terraOptions(progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  want <- terra::values(normals(r, 1991:1993))
  local_plan(future::multisession, workers = 2)
  got <- normals(r, 1991:1993)
  expect_true(same_bits(terra::values(got), want))
  expect_identical(unique(terra::units(got)), "mm")
})

test_that("normals() on rasters stops before computing, leaving no file", {
  skip_if_not_installed("terra")
  r <- series_layers(2)
  undated <- terra::rast(nrows = 2, ncols = 2, nlyrs = 24, vals = 1)
  # terra's replacement functions may change the raster they copy.
  twice <- terra::deepcopy(r)
  terra::time(twice) <- rep(as.Date("1990-01-16") + 0:11 * 30.5, 2)
  daily <- terra::deepcopy(r)
  terra::time(daily) <- as.Date("1990-01-01") + 0:23
  fahrenheit <- terra::deepcopy(r)
  terra::units(fahrenheit) <- "degF"
  dir <- withr::local_tempdir()
  f <- file.path(dir, "n.tif")
  cases <- list(
    list(list(undated, 1990), "`x` must be a monthly series whose layers have dates"),
    list(list(twice, 1990), "`x` is not a monthly series: layers 1 and 13 fall in January 1990"),
    list(list(daily, 1990), "`x` is not a monthly series: 24 layers \\(1, 2, 3, ...\\) fall in January 1990\\.$"),
    list(list(r, 1990:1992), "`years` 1992 is not in `x`, which holds the years 1990 to 1991"),
    list(list(r[[1:18]], 1990:1991), "`years` 1991 is not in `x` with all 12 months"),
    list(list(fahrenheit, 1990, filename = f), "`x` has layers in \"degF\""),
    list(list(r, 1990, 2), "`min_years` \\(2\\) must be at most"),
    list(list(r, 1990, wopt = list(bad = 1)), "unknown option\\(s\\) `bad`")
  )
  for (case in cases) {
    expect_error(do.call(normals, case[[1]]), paste0("^normals\\(\\): ", case[[2]]),
                 class = "ombrelux_error")
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))

  # The series' own file, of which only the years chosen are read, and the
  # file behind a VRT over it, are never the result.
  series <- terra::writeRaster(r, file.path(dir, "series.tif"), datatype = "FLT8S")
  over <- terra::vrt(terra::sources(series), file.path(dir, "series.vrt"))
  terra::time(over) <- terra::time(series)
  kept <- tools::md5sum(file.path(dir, c("series.tif", "series.vrt")))
  cases <- list(list(series, names(kept)[1]), list(over, names(kept)[1]),
                list(over, names(kept)[2]))
  for (case in cases) {
    expect_error(normals(case[[1]], 1991, filename = case[[2]], overwrite = TRUE),
                 paste0("^normals\\(\\): an input reads ", normalizePath(case[[2]]),
                        ", which cannot be the same file as the result"),
                 class = "ombrelux_error", label = case[[2]])
  }
  expect_identical(tools::md5sum(names(kept)), kept)
})

test_that("the bundled Colorado series give both periods' normals, station by station", {
  s <- colorado_series
  ids <- s$stations$id
  expect_identical(rownames(s$tmin), ids)
  expect_identical(colnames(s$prec), month_names(1961:1997))
  expect_length(intersect(ids, s$others$stations$id), 0)
  # The same stations as the normals of all of them, at the same places.
  all_ids <- c(ids, s$others$stations$id)
  at <- match(all_ids, colorado$stations$id)
  expect_false(anyNA(at))
  expect_identical(rbind(s$stations, s$others$stations)[c("lon", "lat")],
                   `rownames<-`(colorado$stations[at, c("lon", "lat")], NULL))
  for (period in list(reference = 1961:1990, later = 1968:1997)) {
    n <- normals(s$prec, period)
    expect_identical(dimnames(n), list(ids, month.abb))
    expect_gt(sum(stats::complete.cases(n)), 50)
  }
  for (part in s$others[c("reference", "later")]) {
    expect_identical(names(part), c("tmin", "tmax", "prec"))
    for (m in part) expect_identical(dimnames(m), list(s$others$stations$id, month.abb))
    expect_true(all(part$tmin <= part$tmax, na.rm = TRUE))
  }
})
