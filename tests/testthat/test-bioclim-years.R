# bioclim_years(): every year of a monthly series, labels, errors.

# k years of awkward monthly values for n places.
monthly_series <- function(n, k, seed = 1) {
  tmin <- awkward_matrix(n, 12 * k, seed = seed)
  list(tmin = tmin,
       tmax = tmin + abs(awkward_matrix(n, 12 * k, seed = seed + 1)),
       prec = abs(awkward_matrix(n, 12 * k, seed = seed + 2)),
       tmean = awkward_matrix(n, 12 * k, seed = seed + 3))
}

months_of <- function(year) 12 * (year - 1) + 1:12

test_that("each year is bioclim() of its 12 months, bit for bit", {
  # More places than one block of rows, so the blocks meet inside the series.
  n <- ombrelux:::series_block_rows + 3L
  k <- 3
  x <- monthly_series(n, k)
  rownames(x$tmin) <- sprintf("cell%05d", seq_len(n))
  cut <- function(m, year) if (!is.null(m)) m[, months_of(year), drop = FALSE]
  for (tmean in list(NULL, x$tmean)) {
    got <- quiet_suspect(bioclim_years(x$tmin, x$tmax, x$prec, tmean))
    expect_identical(dim(got), c(n, 19L, 3L))
    expect_identical(dimnames(got), list(rownames(x$tmin), paste0("bio", 1:19),
                                         c("1", "2", "3")))
    for (year in seq_len(k)) {
      want <- quiet_suspect(bioclim(cut(x$tmin, year), cut(x$tmax, year),
                              cut(x$prec, year), cut(tmean, year)))
      expect_true(same_bits(got[, , year], want), label = sprintf("year %d", year))
    }
  }
})

test_that("data frames, integers and empty inputs give what matrices give", {
  x <- monthly_series(5, 2, seed = 7)
  x$prec[is.na(x$prec) | !is.finite(x$prec)] <- 3
  want <- quiet_suspect(bioclim_years(x$tmin, x$tmax, round(x$prec)))

  prec <- round(x$prec)
  storage.mode(prec) <- "integer"
  expect_true(same_bits(quiet_suspect(bioclim_years(as.data.frame(x$tmin), x$tmax, prec)),
                        want))

  expect_identical(dim(quiet_suspect(bioclim_years(x$tmin[0, ], x$tmax[0, ], x$prec[0, ]))),
                   c(0L, 19L, 2L))
  none <- matrix(numeric(0), 5, 0)
  expect_identical(dim(bioclim_years(none, none, none)), c(5L, 19L, 0L))
})

test_that("years come from `years`, from the month names, or count from 1", {
  x <- monthly_series(2, 3, seed = 3)
  labels <- function(tmin, ...) {
    dimnames(quiet_suspect(bioclim_years(tmin, x$tmax, x$prec, ...)))[[3]]
  }
  named <- function(names) `colnames<-`(x$tmin, names)
  cases <- list(
    list(names = NULL, years = NULL, want = c("1", "2", "3")),
    list(names = NULL, years = 1991:1993, want = c("1991", "1992", "1993")),
    list(names = NULL, years = c("a", "b", "c"), want = c("a", "b", "c")),
    list(names = sprintf("%d-%02d", rep(1981:1983, each = 12), 1:12),
         years = NULL, want = c("1981", "1982", "1983")),
    list(names = sprintf("X%d.%02d.16", rep(c(2001, 2003, 2010), each = 12), 1:12),
         years = NULL, want = c("2001", "2003", "2010")),
    # Given years win over the names; names without a year are no labels.
    list(names = sprintf("%d-%02d", rep(1981:1983, each = 12), 1:12),
         years = 1:3, want = c("1", "2", "3")),
    list(names = c(month.abb, sprintf("m%d", 13:36)), years = NULL,
         want = c("1", "2", "3"))
  )
  for (case in cases) {
    tmin <- if (is.null(case$names)) x$tmin else named(case$names)
    expect_identical(labels(tmin, years = case$years), case$want)
  }
})

test_that("suspect inputs are counted by place over all years, in one warning each", {
  # Place 1 has tmin above tmax in both years, place 2 in the second only;
  # place 3 has negative precipitation in the first year.
  tmin <- matrix(0, 4, 24)
  tmax <- tmin + 5
  prec <- matrix(10, 4, 24)
  tmin[1, c(3, 15)] <- 9
  tmin[2, 20] <- 9
  prec[3, 7] <- -1
  warnings <- character(0)
  withCallingHandlers(bioclim_years(tmin, tmax, prec), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 2L)
  expect_match(warnings[1], "^bioclim_years\\(\\): `tmin` is above `tmax` in some month at 2 places")
  expect_match(warnings[2], "^bioclim_years\\(\\): `prec` is negative in some month at 1 place;")
  expect_silent(bioclim_years(tmin[4, , drop = FALSE], tmax[4, , drop = FALSE],
                              prec[4, , drop = FALSE]))
})

test_that("chosen variables and conventions are those of bioclim() year by year", {
  n <- ombrelux:::series_block_rows + 3L
  x <- monthly_series(n, 2, seed = 21)
  cut <- function(m, year) if (!is.null(m)) m[, months_of(year), drop = FALSE]
  cases <- list(list(vars = c(15, 1, 12)), list(vars = "bio16", quarter = "calendar"),
                list(vars = c(4, 10, 18), seasonality = "population", period = 5),
                list(prec_offset = 1))
  for (case in cases) {
    got <- quiet_suspect(do.call(bioclim_years, c(list(x$tmin, x$tmax, x$prec, years = c(1990, 1991)), case)))
    v <- if (is.null(case$vars)) 1:19 else case$vars
    names <- if (is.character(v)) v else paste0("bio", v)
    expect_identical(dimnames(got)[2:3], list(names, c("1990", "1991")))
    for (year in 1:2) {
      want <- quiet_suspect(do.call(bioclim, c(list(cut(x$tmin, year), cut(x$tmax, year),
                                              cut(x$prec, year)), case)))
      expect_true(same_bits(got[, , year], want[, names]),
                  label = paste(deparse(case), year))
    }
  }
  expect_error(bioclim_years(x$tmin, x$tmax, x$prec, vars = 0),
               "^bioclim_years\\(\\): `vars` must be numbers of variables from 1 to 19")
  expect_error(bioclim_years(x$tmin, x$tmax, x$prec, quarter = "calendar", period = 2),
               "^bioclim_years\\(\\): `period` applies to moving windows only")
})

test_that("places in another unit are counted once over all years", {
  # Place 1 in Kelvin in both years, place 2 in the second only; place 3 a
  # flux in the first year.
  tmin <- matrix(0, 4, 24)
  tmax <- tmin + 5
  prec <- matrix(10, 4, 24)
  tmin[1, ] <- tmin[1, ] + 273.15
  tmax[1, ] <- tmax[1, ] + 273.15
  tmax[2, 13:24] <- tmax[2, 13:24] + 273.15
  tmin[2, 13:24] <- tmin[2, 13:24] + 273.15
  prec[3, 1:12] <- 1e-5
  warnings <- character(0)
  withCallingHandlers(bioclim_years(tmin, tmax, prec), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 2L)
  expect_match(warnings[1], "^bioclim_years\\(\\): the temperatures look like Kelvin or tenths of a degree at 2 places")
  expect_match(warnings[2], "^bioclim_years\\(\\): `prec` looks like metres or a flux .* at 1 place ")
  expect_silent(bioclim_years(tmin[3, , drop = FALSE], tmax[3, , drop = FALSE],
                              prec[3, , drop = FALSE], vars = 1:7))
})

test_that("bioclim_years() rejects inputs it cannot use, naming itself and the argument", {
  ok <- matrix(1, 2, 24)
  july_start <- `colnames<-`(ok, sprintf("%d-%02d", rep(1990:1992, c(6, 12, 6)),
                                         c(7:12, 1:12, 1:6)))
  cases <- list(
    list(args = list(matrix(1, 2, 30), ok, ok),
         error = "`tmin` must have 12 columns per year.*it has 30, which is not a multiple of 12"),
    list(args = list(ok, ok, matrix(1, 2, 36)),
         error = "`prec` must have the shape of `tmin` \\(2 places x 24 months\\); it has 2 x 36"),
    list(args = list(ok, matrix(1, 3, 24), ok), error = "`tmax` must have the shape of `tmin`"),
    list(args = list(ok, ok, ok, matrix(1, 2, 12)), error = "`tmean` must have the shape"),
    list(args = list(ok, ok, ok, years = 1990:1992),
         error = "`years` must have one label per year of 12 months \\(2\\); it has 3"),
    list(args = list(ok, ok, ok, years = c(1990, 1990)), error = "`years` must be distinct"),
    list(args = list(ok, ok, ok, years = c(1990, NA)), error = "`years` must be distinct labels, none missing"),
    list(args = list(ok, ok, ok, years = c(1990, Inf)), error = "`years` must be distinct labels, none missing or infinite"),
    list(args = list(ok, ok, ok, years = list(1, 2)), error = "`years` must be numbers or strings"),
    list(args = list(july_start, ok, ok),
         error = "names of months 1 to 12 say years 1990 and 1991"),
    list(args = list(ok, ok, ok, NULL, NULL, filename = "bio.tif"),
         error = "`...` takes arguments for SpatRasters only; got 1 argument \\(filename\\) for matrices"),
    list(args = list(ok, 1:24, ok), error = "`tmax` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(bioclim_years, case$args),
                 paste0("^bioclim_years\\(\\): .*", case$error), label = case$error)
  }
})

# ---- rasters ---------------------------------------------------------------

# k years of awkward monthly layers on a small offset grid, dated mid-month
# from January of `start` when it is given.
series_raster <- function(k, seed, start = NULL, nrow = 9, ncol = 7) {
  r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12 * k, xmin = 10,
                   xmax = 10 + 0.5 * ncol, ymin = -3, ymax = -3 + 0.25 * nrow,
                   crs = "EPSG:4326")
  terra::values(r) <- awkward_matrix(nrow * ncol, 12 * k, seed = seed)
  if (!is.null(start)) {
    terra::time(r) <- seq(as.Date(sprintf("%d-01-15", start)), by = "month",
                          length.out = 12 * k)
  }
  r
}


# The matrix path on the rasters' cells, as the raster's layers.
years_of_cells <- function(tmin, tmax, prec, tmean = NULL) {
  got <- quiet_suspect(bioclim_years(cells_of(tmin), cells_of(tmax),
                               cells_of(prec),
                               if (!is.null(tmean)) cells_of(tmean)))
  matrix(got, nrow(got))
}

test_that("on rasters every year's layers are the matrix path's, named and dated by year", {
  skip_if_not_installed("terra")
  tmin <- series_raster(3, seed = 1, start = 1991)
  tmax <- series_raster(3, seed = 2)
  prec <- series_raster(3, seed = 3)
  tmean <- series_raster(3, seed = 4)
  for (mean_layers in list(NULL, tmean)) {
    bio <- quiet_suspect(bioclim_years(tmin, tmax, prec, mean_layers))
    expect_identical(names(bio), paste0("bio", 1:19, "_", rep(1991:1993, each = 19)))
    expect_identical(terra::time(bio), rep(1991:1993, each = 19))
    expect_true(terra::compareGeom(bio, tmin, crs = TRUE, res = TRUE))
    expect_true(same_numbers(cells_of(bio),
                             years_of_cells(tmin, tmax, prec, mean_layers)))
  }

  # One-row blocks written to disk give the same numbers.
  old <- terra::terraOptions(print = FALSE)[c("steps", "todisk", "progress")]
  terra::terraOptions(steps = 9, todisk = TRUE, progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  f <- file.path(withr::local_tempdir(), "bio.tif")
  bio <- quiet_suspect(bioclim_years(tmin, tmax, prec, years = c(2001, 2003, 2005),
                               filename = f))
  expect_identical(terra::sources(bio), normalizePath(f))
  expect_identical(names(bio)[c(1, 20, 57)], c("bio1_2001", "bio1_2003", "bio19_2005"))
  expect_identical(unique(terra::time(bio)), c(2001L, 2003L, 2005L))
  expect_true(same_numbers(cells_of(bio), years_of_cells(tmin, tmax, prec)))

  # Years terra 1.7 cannot keep as times in its own files (before 1970,
  # after 2037) are those of the result, written and read back.
  for (to in c("old_new.tif", "old_new.vrt")) {
    bio <- quiet_suspect(bioclim_years(tmin, tmax, prec, years = c(1850, 2037, 2100),
                                 filename = file.path(dirname(f), to), vars = 1))
    expect_identical(terra::time(bio), c(1850L, 2037L, 2100L), label = to)
    expect_identical(as.numeric(terra::time(terra::rast(terra::sources(bio)))),
                     c(1850, 2037, 2100), label = to)
  }

  # Without dates or `years` the years are counted, and carry no time.
  undated <- quiet_suspect(bioclim_years(tmax, tmax, abs(prec)))
  expect_identical(names(undated)[c(19, 20)], c("bio19_1", "bio1_2"))
  expect_true(all(is.na(terra::time(undated))))
})

test_that("future workers reading the files give the one-session numbers", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  files <- vapply(c(tmin = 11, tmax = 12, prec = 13), function(seed) {
    f <- file.path(dir, sprintf("m%d.tif", seed))
    terra::writeRaster(series_raster(2, seed, start = 1990, nrow = 10), f,
                       datatype = "FLT8S")
    f
  }, character(1))
  r <- lapply(files, terra::rast)
  old <- terra::terraOptions(print = FALSE)["progress"]
  terra::terraOptions(progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  want <- years_of_cells(r$tmin, r$tmax, r$prec)

  local_plan(future::multisession, workers = 2)
  bio <- quiet_suspect(bioclim_years(r$tmin, r$tmax, r$prec))
  expect_true(same_numbers(cells_of(bio), want))
  expect_identical(names(bio)[c(1, 38)], c("bio1_1990", "bio19_1991"))
})

test_that("on rasters suspect places are summed over the blocks into one warning", {
  skip_if_not_installed("terra")
  grid <- terra::rast(nrows = 4, ncols = 2, nlyrs = 24, xmin = 0, xmax = 2,
                      ymin = 0, ymax = 4)
  layers <- function(m) terra::setValues(grid, m)
  tmin <- matrix(0, 8, 24)
  tmin[c(1, 8), 14] <- 9 # the first and the last row, in different blocks
  old <- terra::terraOptions(print = FALSE)[c("steps", "progress")]
  terra::terraOptions(steps = 4, progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  expect_warning(bioclim_years(layers(tmin), layers(matrix(5, 8, 24)), layers(tmin + 10)),
                 "^bioclim_years\\(\\): `tmin` is above `tmax` in some month at 2 places")
})

test_that("bioclim_years() on rasters stops with a clear message for bad input", {
  skip_if_not_installed("terra")
  ok <- series_raster(2, seed = 5)
  july_start <- series_raster(2, seed = 5)
  terra::time(july_start) <- seq(as.Date("1990-07-15"), by = "month", length.out = 24)
  other_grid <- terra::shift(ok, dx = 1)
  cases <- list(
    list(args = list(c(ok, ok[[1:6]]), ok, ok),
         error = "`tmin` must have 12 layers per year.*it has 30, which is not a multiple of 12"),
    list(args = list(ok, ok, series_raster(3, seed = 6)),
         error = "`prec` must have the layers of `tmin` \\(24 months\\); it has 36"),
    list(args = list(ok, other_grid, ok), error = "`tmax` must be on the geometry of `tmin`"),
    list(args = list(ok, ok, ok, matrix(1, 63, 24)), error = "`tmean` must be a terra SpatRaster"),
    list(args = list(july_start, ok, ok),
         error = "the times of months 1 to 12 say years 1990 and 1991"),
    list(args = list(ok, ok, ok, years = 1:3),
         error = "`years` must have one label per year of 12 months \\(2\\); it has 3"),
    list(args = list(ok, ok, ok, filename = NA), error = "`filename` must be one file name")
  )
  for (case in cases) {
    expect_error(do.call(bioclim_years, case$args),
                 paste0("^bioclim_years\\(\\): .*", case$error), label = case$error)
  }
})
