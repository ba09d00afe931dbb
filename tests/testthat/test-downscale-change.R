skip_if_not_installed("terra")

# Coarse monthly normals on a 6 x 8 grid with a coast (NA to the east) and
# a fine baseline five times finer that reaches further east than the
# coarse land.
change_fixture <- function() {
  coarse <- terra::rast(nrows = 6, ncols = 8, nlyrs = 12, xmin = 0, xmax = 8,
                        ymin = 40, ymax = 46, crs = "EPSG:4326")
  x <- terra::init(coarse[[1]], "x")
  y <- terra::init(coarse[[1]], "y")
  season <- -cos(2 * pi * ((1:12) - 0.5) / 12)
  reference <- terra::rast(lapply(season, function(s) 30 - 0.5 * y + 8 * s + 0.1 * x))
  future <- reference + 2 + 0.05 * x * y / 40
  reference[x > 6.5] <- NA
  future[x > 6.5] <- NA
  names(reference) <- names(future) <- month.abb
  baseline <- terra::disagg(reference + 0, 5) - 1
  baseline <- terra::ifel(is.na(baseline), 5, baseline)
  baseline[terra::init(baseline[[1]], "x") > 7.6] <- NA
  list(future = future, reference = reference, baseline = baseline)
}

# Precipitation-like normals from the fixture: some months near dry.
as_rain <- function(f) {
  lapply(f, function(r) terra::ifel(r < 0, 0, r / 2))
}

values_of <- function(r) terra::values(r, mat = FALSE)

test_that("the difference is the baseline plus downscale() of future - reference", {
  f <- change_fixture()
  for (method in c("bilinear", "bicubic")) {
    got <- downscale_change(f$future, f$reference, f$baseline, method = method)
    expected <- f$baseline + downscale(f$future - f$reference, f$baseline, method = method)
    expect_identical(values_of(got), values_of(expected))
    expect_identical(names(got), names(f$baseline))
  }
  # Coasts: a fine cell east of the coarse land still gets a value, and the
  # cells the baseline misses stay missing.
  got <- values_of(downscale_change(f$future, f$reference, f$baseline))
  fine_x <- values_of(terra::init(f$baseline, "x"))
  expect_false(anyNA(got[fine_x > 6.5 & fine_x < 7.4]))
  expect_identical(is.na(got), is.na(values_of(f$baseline)))
})

test_that("ratios follow the floor and the cap, counted in one warning", {
  floor <- 1
  cap <- 1.3
  # The dry coarse cells lie in the northern rows of some months, or, the
  # fixture turned upside down, in the southern: blocks of a few rows hold
  # none, some or only dry cells, and one block holds them below its first
  # row. The difference is made on the rows that take it.
  cases <- data.frame(method = c("bilinear", "bicubic", "bicubic", "bilinear"),
                      steps = c(1, 7, 1, 7), upside_down = c(FALSE, FALSE, TRUE, TRUE))
  rain <- as_rain(change_fixture())
  upside_down <- lapply(rain, terra::flip, direction = "vertical")
  for (i in seq_len(nrow(cases))) {
    method <- cases$method[i]
    f <- if (cases$upside_down[i]) upside_down else rain
    local_terra_options(steps = cases$steps[i], progress = 0)
    expect_warning(
      got <- downscale_change(f$future, f$reference, f$baseline, change = "ratio",
                              method = method, floor = floor, cap = cap),
      "below `floor` \\(1\\) in [0-9,]+ coarse cell-months, so [0-9,]+ fine cell-months took the difference.*limited to `cap` \\(1.3\\)")

    # The rule written out with terra and downscale().
    low <- f$reference < floor
    ratio <- f$future / f$reference
    ratio <- terra::ifel(low, NA, terra::ifel(ratio > cap, cap, ratio))
    on_ratio <- f$baseline * downscale(ratio, f$baseline, method = method)
    on_difference <- f$baseline + downscale(f$future - f$reference, f$baseline,
                                            method = method)
    on_difference <- terra::ifel(on_difference < 0, 0, on_difference)
    fine_low <- terra::disagg(low, 5)
    fine_low <- terra::ifel(is.na(fine_low), 0, fine_low)
    expected <- terra::ifel(fine_low == 1, on_difference, on_ratio)
    expect_identical(values_of(got), values_of(expected))
    expect_true(all(values_of(got) >= 0, na.rm = TRUE))
  }
})

test_that("points take the raster's values at fine cell centres", {
  f <- change_fixture()
  cells <- c(1, 77, 803, 1200)
  xy <- terra::xyFromCell(f$baseline, cells)
  base <- terra::extract(f$baseline, cells)
  for (change in c("difference", "ratio")) {
    grid <- suppressWarnings(downscale_change(f$future, f$reference, f$baseline,
                                              change = change))
    sites <- data.frame(lat = xy[, 2], lon = xy[, 1], base)
    at <- suppressWarnings(downscale_change(f$future, f$reference, sites,
                                            change = change))
    expect_identical(unname(at), unname(as.matrix(terra::extract(grid, cells))))
    expect_identical(colnames(at), month.abb)
    v <- terra::vect(xy, crs = "EPSG:4326", atts = base)
    expect_identical(suppressWarnings(downscale_change(f$future, f$reference, v,
                                                       change = change)), at)
  }
})

test_that("files and workers give the numbers of one session in memory", {
  skip_if_not_installed("future")
  f <- change_fixture()
  dir <- withr::local_tempdir()
  future <- terra::writeRaster(f$future, file.path(dir, "future.tif"), datatype = "FLT8S")
  reference <- terra::writeRaster(f$reference, file.path(dir, "reference.tif"), datatype = "FLT8S")
  baseline <- terra::writeRaster(f$baseline, file.path(dir, "baseline.tif"), datatype = "FLT8S")
  expected <- values_of(downscale_change(f$future, f$reference, f$baseline))
  got <- downscale_change(future, reference, baseline,
                          filename = file.path(dir, "one.tif"))
  expect_identical(values_of(got), expected)
  local_plan(future::multisession, workers = 2)
  got <- downscale_change(future, reference, baseline,
                          filename = file.path(dir, "two.vrt"))
  expect_identical(values_of(got), expected)
  # The coarse fields go when the call ends.
  expect_identical(sort(list.files(dir)),
                   c("baseline.tif", "future.tif", "one.tif", "reference.tif",
                     "two.vrt", "two_parts"))
})

test_that("the result never replaces a file an input reads, directly, through a VRT or a change climate", {
  f <- change_fixture()
  dir <- withr::local_tempdir()
  files <- vapply(names(f), function(name) {
    path <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(f[[name]], path, datatype = "FLT8S")
    path
  }, "")
  r <- lapply(files, terra::rast)
  over <- terra::vrt(files[["future"]], file.path(dir, "future.vrt"))
  kept <- tools::md5sum(c(files, file.path(dir, "future.vrt")))
  reads <- function(target) {
    paste0("an input reads ", normalizePath(target), ", which cannot be the same file as the result")
  }
  for (target in files) {
    expect_error(downscale_change(r$future, r$reference, r$baseline, filename = target,
                                  overwrite = TRUE),
                 paste0("^downscale_change\\(\\): ", reads(target)), class = "ombrelux_error")
    lazy <- downscale_change(r$future, r$reference, r$baseline, lazy = TRUE)
    expect_error(bioclim(lazy, r$baseline + 8, r$baseline, filename = target, overwrite = TRUE),
                 paste0("^bioclim\\(\\): ", reads(target)), class = "ombrelux_error")
  }
  expect_error(downscale_change(over, r$reference, r$baseline, filename = files[["future"]],
                                overwrite = TRUE),
               paste0("^downscale_change\\(\\): ", reads(files[["future"]])),
               class = "ombrelux_error")
  expect_identical(tools::md5sum(names(kept)), kept)
  # The coarse fields written beside the result went too.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(names(kept)))
})

test_that("normals in climate-model units are converted as they are read", {
  f <- change_fixture()
  in_unit <- function(r, unit, offset = 0) {
    r <- terra::deepcopy(r + offset)
    terra::units(r) <- unit
    r
  }
  future <- in_unit(f$future, "K", 273.15)
  reference <- in_unit(f$reference, "K", 273.15)
  got <- downscale_change(future, reference, in_unit(f$baseline, "degC"))
  difference <- (terra::deepcopy(future) - 273.15) - (reference - 273.15)
  expected <- f$baseline + downscale(difference, f$baseline, method = "bilinear")
  expect_identical(values_of(got), values_of(expected))
  expect_identical(unique(terra::units(got)), "degC")
  expect_error(downscale_change(future, reference, in_unit(f$baseline, "mm")),
               "one quantity; after conversion `future` in degC, `reference` in degC, `baseline` in mm",
               class = "ombrelux_error")
  # Normals converted on one side only would change by 273.15; a baseline
  # without units is taken as it is.
  bare <- f$reference + 273.15
  expect_error(downscale_change(future, bare, f$baseline),
               "`future` is converted from \"K\", but `reference` has no units",
               class = "ombrelux_error")
  expect_error(downscale_change(bare, reference, f$baseline),
               "`reference` is converted from \"K\", but `future` has no units",
               class = "ombrelux_error")
  expect_identical(values_of(downscale_change(future, reference, f$baseline)), values_of(got))
})

test_that("a regional model grid on 0..360 longitudes is moved over its targets", {
  f <- change_fixture()
  east <- lapply(f[c("future", "reference")], terra::shift, dx = 360)
  # terra 1.9 warns of longitudes past 360 unless asked not to.
  expect_no_warning(moved <- downscale_change(east$future, east$reference, f$baseline))
  expect_identical(values_of(moved),
                   values_of(downscale_change(f$future, f$reference, f$baseline)))
  sites <- data.frame(lon = 1.3, lat = 41.1, matrix(5, 1, 12, dimnames = list(NULL, month.abb)))
  expect_no_warning(moved <- downscale_change(east$future, east$reference, sites))
  expect_identical(moved, downscale_change(f$future, f$reference, sites))
  far <- lapply(f[c("future", "reference")], terra::shift, dy = -30)
  expect_error(downscale_change(far$future, far$reference, sites),
               "do not overlap the targets of `baseline`", class = "ombrelux_error")
})

test_that("wrong inputs fail before computing, naming what is wrong", {
  f <- change_fixture()
  other <- terra::rast(f$future)
  terra::ext(other) <- c(0, 16, 40, 46)
  terra::values(other) <- 1
  eleven <- f$future[[1:11]]
  sites <- data.frame(x = 1, y = 41, a = 1)
  cases <- list(
    list(args = list(f$future, other, f$baseline), error = "`reference` must be on the geometry of `future`"),
    list(args = list(eleven, f$reference, f$baseline), error = "`future` must have 12 layers.*it has 11"),
    list(args = list(f$future, eleven, f$baseline), error = "`reference` must have 12 layers"),
    list(args = list(f$future, f$reference, eleven), error = "`baseline` must have 12 layers"),
    list(args = list(f$future, f$reference, f$baseline, change = "ratios"),
         error = "`change` must be \"difference\" or \"ratio\"; it is \"ratios\""),
    list(args = list(f$future, f$reference, f$baseline, change = "ratio", floor = 0),
         error = "`floor` must be one positive number"),
    list(args = list(f$future, f$reference, f$baseline, change = "ratio", cap = 1),
         error = "`cap` must be one number above 1"),
    list(args = list(f$future, f$reference, sites), error = "12 numeric columns"),
    list(args = list(f$future, f$reference, data.frame(a = 1:2, b = 1:2)),
         error = "need columns x and y"),
    list(args = list(f$future, f$reference, matrix(1, 2, 14)),
         error = "`baseline` must be a SpatRaster of 12 layers, or points"),
    list(args = list(f$future, f$reference, f$baseline, method = "nearest"),
         error = "method"),
    list(args = list(f$future, f$reference), error = "`baseline` is missing")
  )
  for (case in cases) {
    expect_error(do.call(downscale_change, case$args),
                 paste0("^downscale_change\\(\\): .*", case$error), class = "ombrelux_error")
  }
})

test_that("bioclim() of change climates is bioclim() of them written out, in one pass", {
  skip_if_not_installed("future")
  f <- change_fixture()
  rain <- as_rain(f)
  dir <- withr::local_tempdir()
  lazy <- list(
    tmin = downscale_change(f$future - 4, f$reference - 4, f$baseline - 4, lazy = TRUE),
    tmax = downscale_change(f$future, f$reference, f$baseline, lazy = TRUE),
    prec = downscale_change(rain$future, rain$reference, rain$baseline, change = "ratio",
                            cap = 1.3, lazy = TRUE)
  )
  expect_output(print(lazy$prec), "change climate by ratio: 30 x 40 cells")
  written <- list(
    tmin = downscale_change(f$future - 4, f$reference - 4, f$baseline - 4,
                            filename = file.path(dir, "tmin.tif"), datatype = "FLT8S"),
    tmax = downscale_change(f$future, f$reference, f$baseline,
                            filename = file.path(dir, "tmax.tif"), datatype = "FLT8S"),
    prec = suppressWarnings(downscale_change(rain$future, rain$reference, rain$baseline,
                                             change = "ratio", cap = 1.3,
                                             filename = file.path(dir, "prec.tif"),
                                             datatype = "FLT8S"))
  )
  expected <- values_of(bioclim(written$tmin, written$tmax, written$prec))
  expect_warning(got <- bioclim(lazy$tmin, lazy$tmax, lazy$prec),
                 "fine cell-months took the difference")
  expect_true(same_numbers(values_of(got), expected))
  # A change climate beside a plain raster, and through workers to a file.
  expect_true(same_numbers(values_of(bioclim(written$tmin, lazy$tmax, written$prec)),
                           expected))
  # The plain raster in K is converted as it is read: x - 273.15.
  kelvin <- written$tmin + 273.15
  terra::units(kelvin) <- "K"
  celsius <- kelvin - 273.15
  terra::units(celsius) <- ""
  expect_true(same_numbers(values_of(bioclim(kelvin, lazy$tmax, written$prec)),
                           values_of(bioclim(celsius, lazy$tmax, written$prec))))
  local_plan(future::multisession, workers = 2)
  got <- suppressWarnings(bioclim(lazy$tmin, lazy$tmax, lazy$prec,
                                  filename = file.path(dir, "bio.vrt")))
  expect_true(same_numbers(values_of(got), expected))

  expect_error(downscale_change(f$future, f$reference, f$baseline, lazy = TRUE,
                                filename = file.path(dir, "x.tif")),
               "give `filename` and the write options to bioclim\\(\\)", class = "ombrelux_error")
  expect_error(bioclim(lazy$tmin, lazy$tmax, f$baseline[[1:11]]),
               "`prec` must have 12 layers", class = "ombrelux_error")
})
