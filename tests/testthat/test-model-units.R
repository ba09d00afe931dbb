# Climate-model files: units, calendars and the dates of layers, 0..360
# longitudes.

plan_of <- function(x, ...) ombrelux:::unit_plan(x, "normals", ...)

test_that("fluxes become mm per month with the month lengths of each calendar", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  # 1899 to 1901: 1900 is a leap year on the Julian calendar only.
  years <- 1899:1901
  calendars <- c("standard", "gregorian", "proleptic_gregorian", "julian",
                 "noleap", "365_day", "all_leap", "366_day", "360_day")
  for (calendar in calendars) {
    f <- model_file(file.path(dir, paste0(calendar, ".nc")), "pr", "kg m-2 s-1",
                    calendar, years)
    r <- suppressWarnings(terra::rast(f)) # terra 1.7.3 warns of all_leap
    days <- calendar_months(years, calendar)
    plan <- plan_of(r)
    expect_identical(plan$scale, 86400 * days, label = calendar)
    expect_identical(plan$offset, rep(0, 36), label = calendar)
    expect_identical(unique(plan$to), "mm", label = calendar)
    dates <- ombrelux:::layer_dates(r, "normals")
    expect_identical(dates$year, rep(as.numeric(years), each = 12), label = calendar)
    expect_identical(dates$month, rep(1:12, 3), label = calendar)
  }

  # By hand: February 1900 is 28 days on noleap, 29 on julian, 30 on 360_day.
  v <- c(1e-5, 2.5e-5, NA, -0, 3e-5, 1e-5, 7e-6, 0)
  for (case in list(list("noleap", 28), list("julian", 29), list("360_day", 30))) {
    f <- model_file(file.path(dir, paste0("feb_", case[[1]], ".nc")), "pr",
                    "kg m-2 s-1", case[[1]], years,
                    values = matrix(v, 8, 36))
    r <- terra::rast(f)
    plan <- plan_of(r)
    got <- ombrelux:::apply_unit_plan(terra::values(r)[, 14], plan, 14)
    # Files read missing values as NaN.
    expect_true(same_numbers(unname(got), case[[2]] * 86400 * v), label = case[[1]])
    expect_true(is_negative(got[4]))
  }
})

test_that("a subset of layers, time bounds and other time units date each layer", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  years <- 1999:2001
  # Leap 2000 on the standard calendar.
  cases <- list(
    list(time_units = "days since 1850-01-01", scale = 1, bounds = TRUE),
    list(time_units = "hours since 1850-1-1 00:00", scale = 24, bounds = FALSE),
    list(time_units = "seconds since 1850-01-01T00:00:00Z", scale = 86400, bounds = FALSE)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    f <- model_file(file.path(dir, sprintf("t%d.nc", i)), "pr", "kg m-2 s-1",
                    "standard", years, bounds = case$bounds,
                    time_units = case$time_units, time_scale = case$scale)
    r <- terra::rast(f)[[c(26, 14, 2)]] # February 2001, 2000, 1999
    expect_identical(plan_of(r)$scale, 86400 * c(28, 29, 28), label = case$time_units)
  }

  # Layers of no NetCDF file take terra's time, on the standard calendar.
  mem <- terra::rast(nrows = 1, ncols = 2, nlyrs = 3, vals = 1)
  terra::time(mem) <- as.Date(c("2000-02-15", "2001-02-15", "2000-04-15"))
  terra::units(mem) <- "mm/day"
  expect_identical(plan_of(mem)$scale, c(29, 28, 30))
  # Years repeated in runs of 12 are January to December.
  runs <- terra::rast(nrows = 1, ncols = 1, nlyrs = 24, vals = 1)
  terra::time(runs, tstep = "years") <- rep(2003:2004, each = 12)
  terra::units(runs) <- "kg m-2 s-1"
  expect_identical(plan_of(runs)$scale[c(2, 14)], 86400 * c(28, 29))

  # A flux without dates cannot be summed over its month.
  undated <- terra::rast(nrows = 1, ncols = 1, nlyrs = 2, vals = 1)
  terra::units(undated) <- "kg m-2 s-1"
  expect_error(plan_of(undated, arg = "prec"),
               "normals\\(\\): `prec` holds precipitation in \"kg m-2 s-1\".*layer 1 has none",
               class = "ombrelux_error")
})

test_that("units are converted, kept or refused by name", {
  skip_if_not_installed("terra")
  cases <- data.frame(
    unit = c("K", "kelvin", "degK", "degC", "\u00b0C", "C", "degrees_Celsius",
             "mm", "mm/month", "kg m-2", "", "kg m^-2 s^-1", "kg/m2/s", " mm  day-1 "),
    scale = c(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 86400 * 31, 86400 * 31, 31),
    offset = c(-273.15, -273.15, -273.15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
    to = c("degC", "degC", "degC", "degC", "degC", "degC", "degC", "mm", "mm",
           "mm", "", "mm", "mm", "mm"),
    stringsAsFactors = FALSE)
  r <- terra::rast(nrows = 1, ncols = 3, nlyrs = nrow(cases))
  terra::values(r) <- rep(c(300, -0, NA), nrow(cases))
  terra::time(r) <- rep(as.Date("1990-01-16"), nrow(cases))
  terra::units(r) <- cases$unit
  plan <- plan_of(r)
  expect_identical(plan[c("scale", "offset", "to")], cases[c("scale", "offset", "to")])

  # value * scale, then + offset, each only where it changes something:
  # K is value - 273.15, and -0 stays -0 where nothing applies.
  got <- ombrelux:::apply_unit_plan(terra::values(r), plan)
  expect_true(same_bits(unname(got[, 1]), c(300 - 273.15, -0 - 273.15, NA)))
  expect_true(same_bits(unname(got[, 4]), c(300, -0, NA)))
  expect_true(same_bits(unname(got[, 12]), c(300 * (86400 * 31), -0, NA)))
  # Terra's block vector, layer after layer, for a choice of layers.
  block <- as.vector(terra::values(r)[, c(12, 1)])
  expect_true(same_bits(ombrelux:::apply_unit_plan(block, plan, c(12, 1)),
                        as.vector(unname(got[, c(12, 1)]))))

  for (bad in c("degF", "m", "W m-2")) {
    terra::units(r) <- c(rep("K", 3), bad, rep("", nrow(cases) - 4))
    expect_error(plan_of(r), sprintf("`x` has layers in \"%s\", which it cannot convert", bad),
                 class = "ombrelux_error")
  }
})

test_that("a calendar the conversion does not know is an error naming it", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  f <- model_file(file.path(withr::local_tempdir(), "pr.nc"), "pr",
                  "kg m-2 s-1", "noleap", 1990)
  nc <- ncdf4::nc_open(f, write = TRUE)
  ncdf4::ncatt_put(nc, "time", "calendar", "lunar")
  ncdf4::nc_close(nc)
  r <- suppressWarnings(terra::rast(f))
  expect_error(plan_of(r),
               "normals\\(\\): `x` \\(variable pr of pr.nc\\) is on the calendar \"lunar\", which is not one this package knows",
               class = "ombrelux_error")
  # A temperature needs no calendar.
  terra::units(r) <- "K"
  expect_identical(plan_of(r)$offset, rep(-273.15, 12))

  expect_error(ombrelux:::decode_cf_time(1, "months since 1850-01-01", "noleap",
                                         "normals", "`x`"),
               "the time of `x` is in \"months since 1850-01-01\"", class = "ombrelux_error")
})

test_that("calendar arithmetic matches known dates and R's own", {
  jdn <- ombrelux:::calendar_day
  expect_identical(jdn(2000, 1, 1, "proleptic_gregorian"), 2451545)
  # The standard calendar goes from Julian 1582-10-04 to Gregorian 1582-10-15.
  expect_identical(jdn(1582, 10, 15, "standard") - jdn(1582, 10, 4, "standard"), 1)
  expect_identical(ombrelux:::month_days(1582, 10, "standard"), 21)
  # 1 January 2000 on the Julian calendar is 14 January on the Gregorian.
  expect_identical(jdn(2000, 1, 1, "julian"), jdn(2000, 1, 14, "proleptic_gregorian"))

  days <- seq(-200000, 200000, by = 37)
  origin <- jdn(1970, 1, 1, "proleptic_gregorian")
  got <- ombrelux:::calendar_date(origin + days, "proleptic_gregorian")
  want <- as.POSIXlt(as.Date(days, origin = "1970-01-01"))
  expect_identical(got$year, want$year + 1900)
  expect_identical(got$month, want$mon + 1)
  expect_identical(got$day, as.numeric(want$mday))
  for (calendar in c("standard", "julian", "noleap", "all_leap", "360_day")) {
    back <- ombrelux:::calendar_date(days, calendar)
    expect_identical(jdn(back$year, back$month, back$day, calendar), days,
                     label = calendar)
  }
})

test_that("the climatological time of normals follows the calendar", {
  cases <- list(
    list(calendar = "noleap", jan_end = 29 * 365 + 31, dec_end = 30 * 365,
         feb_mid = 31 + 14),
    list(calendar = "360_day", jan_end = 29 * 360 + 30, dec_end = 30 * 360,
         feb_mid = 30 + 15),
    list(calendar = "standard",
         jan_end = as.numeric(as.Date("1990-02-01") - as.Date("1961-01-01")),
         dec_end = as.numeric(as.Date("1991-01-01") - as.Date("1961-01-01")),
         feb_mid = 31 + 14)
  )
  for (case in cases) {
    t <- ombrelux:::normals_time(1961:1990, case$calendar)
    expect_identical(t$units, "days since 1961-01-01 00:00:00")
    expect_identical(t$calendar, case$calendar)
    expect_identical(t$bounds[1, ], c(0, case$jan_end), label = case$calendar)
    expect_identical(t$bounds[12, 2], case$dec_end, label = case$calendar)
    expect_identical(t$time[2], case$feb_mid, label = case$calendar)
    expect_true(all(t$bounds[, 1] < t$time & t$time < t$bounds[, 2]))
  }
  t <- ombrelux:::normals_time(c(1990, 1961:1989), "gregorian")
  expect_identical(t$calendar, "standard")
  expect_identical(t$time[1], 15.5)
  expect_identical(t$cell_methods, "time: mean within years time: mean over years")
  # 1964 is a leap year: mid-February of a first year that is one.
  expect_identical(ombrelux:::normals_time(1964:1993)$time[2], 31 + 14.5)
  expect_error(ombrelux:::normals_time(1961:1990, "lunar"), "calendar \"lunar\"",
               class = "ombrelux_error")
})

test_that("longitudes east of 180 are told apart from -180..180 grids", {
  skip_if_not_installed("terra")
  grid <- function(xmin, xmax, crs = "OGC:CRS84", ymin = -90, ymax = 90, ncols = 8) {
    terra::rast(nrows = 4, ncols = ncols, xmin = xmin, xmax = xmax, ymin = ymin,
                ymax = ymax, crs = crs)
  }
  cases <- list(
    list(grid(0, 360), TRUE),
    list(grid(230, 300, ymin = 20, ymax = 60), TRUE),
    list(grid(-180, 180), FALSE),
    list(grid(-180 - 22.5, 180 + 22.5, ncols = 9), FALSE), # centres on -180 .. 180
    list(grid(-109.5, -101, ymin = 36.5, ymax = 41.5), FALSE),
    list(grid(0, 360, crs = ""), TRUE),
    list(grid(0, 1e6, crs = "EPSG:32633", ymin = 0, ymax = 1e6), FALSE)
  )
  for (i in seq_along(cases)) {
    expect_identical(ombrelux:::east_of_180(cases[[i]][[1]]), cases[[i]][[2]],
                     label = sprintf("case %d", i))
  }
  # As climate-model files come: terra keeps their 0..360 extent.
  f <- model_file(file.path(withr::local_tempdir(), "tas.nc"))
  r <- terra::rast(f)
  expect_identical(as.vector(terra::ext(r))[1:2], c(xmin = 0, xmax = 360))
  expect_true(ombrelux:::east_of_180(r))
  expect_false(ombrelux:::east_of_180(terra::rotate(r)))

  # A shift of -360 brings a 0..360 grid over the Americas, none over a
  # region across longitude 0.
  colorado <- grid(-109.5, -101, ymin = 36.5, ymax = 41.5)
  cases <- list(
    list(grid(0, 360), colorado, 0, -360),
    list(grid(0, 360), grid(-10, 30, ymin = 35, ymax = 70), 0, NA),
    list(grid(0, 360), grid(70, 140, ymin = 0, ymax = 50), 0, 0),
    list(grid(-180, 180), colorado, 0, 0),
    list(grid(0, 360), grid(-3, -0.2, ymin = 35, ymax = 60), 0.5, NA),
    list(grid(230, 300, ymin = 20, ymax = 60), colorado, 1, -360)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    expect_identical(ombrelux:::longitude_shift(case[[1]], case[[2]], case[[3]]),
                     as.numeric(case[[4]]), label = sprintf("case %d", i))
  }
})

# tasmin, tasmax (K) and pr (kg m-2 s-1) of `years` on `calendar`, as terra
# reads them, and their values (cells x months). The first cell holds 300 K
# and 1e-5 kg m-2 s-1 in every month.
model_inputs <- function(dir, calendar, years, nlon = 4, nlat = 2, seed = 1) {
  dir.create(dir, showWarnings = FALSE)
  set.seed(seed)
  n <- nlon * nlat * 12 * length(years)
  kelvin <- matrix(round(runif(n, 250, 305), 2), nlon * nlat)
  flux <- matrix(round(runif(n, 0, 1e-4), 9), nlon * nlat)
  kelvin[1, ] <- 300
  flux[1, ] <- 1e-5
  flux[2, 3] <- NA
  values <- list(tmin = kelvin, tmax = kelvin + 7.5, prec = flux)
  vars <- c(tmin = "tasmin", tmax = "tasmax", prec = "pr")
  units <- c(tmin = "K", tmax = "K", prec = "kg m-2 s-1")
  rasters <- lapply(stats::setNames(nm = names(vars)), function(arg) {
    f <- model_file(file.path(dir, sprintf("%s_%s.nc", vars[[arg]], calendar)),
                    vars[[arg]], units[[arg]], calendar, years,
                    values = values[[arg]], nlon = nlon, nlat = nlat)
    suppressWarnings(terra::rast(f)) # terra 1.7.3 warns of all_leap
  })
  list(rasters = rasters, values = values)
}

# The values converted by hand: x - 273.15, and flux * (86400 * days).
by_hand <- function(values, calendar, years) {
  days <- calendar_months(years, calendar)
  list(tmin = values$tmin - 273.15, tmax = values$tmax - 273.15,
       prec = values$prec * rep(86400 * days, each = nrow(values$prec)))
}

test_that("bioclim() and bioclim_years() of model files are those of the values converted by hand", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  # 2100 is a leap year on the julian calendar only, and far enough from
  # 1850 for terra to misdate all_leap times.
  years <- 2099:2100
  feb_2100 <- c(noleap = 28, `360_day` = 30, standard = 28,
                proleptic_gregorian = 28, all_leap = 29, julian = 29)
  for (calendar in names(feb_2100)) {
    m <- model_inputs(dir, calendar, years)
    r <- m$rasters
    hand <- by_hand(m$values, calendar, years)
    second <- 13:24
    bio <- bioclim(r$tmin[[second]], r$tmax[[second]], r$prec[[second]])
    want <- bioclim(hand$tmin[, second], hand$tmax[, second], hand$prec[, second])
    expect_true(same_numbers(unname(terra::values(bio)), unname(want)), label = calendar)
    # The first cell, by hand: 300 K is 300 - 273.15, and its wettest and
    # driest months are 31 days and February of 2100.
    expect_identical(unname(terra::values(bio)[1, c("bio5", "bio6")]),
                     c(307.5 - 273.15, 300 - 273.15), label = calendar)
    expect_identical(unname(terra::values(bio)[1, c("bio13", "bio14")]),
                     1e-5 * (86400 * c(if (calendar == "360_day") 30 else 31,
                                       feb_2100[[calendar]])), label = calendar)

    series <- bioclim_years(r$tmin, r$tmax, r$prec)
    expect_identical(names(series)[c(1, 20)], c("bio1_2099", "bio1_2100"), label = calendar)
    expect_identical(unique(terra::time(series)), years, label = calendar)
    want <- bioclim_years(hand$tmin, hand$tmax, hand$prec)
    expect_true(same_numbers(unname(terra::values(series)), matrix(want, nrow(want))),
                label = calendar)
  }

  # A NetCDF result says the units converted to.
  skip_if_not_installed("ncdf4")
  f <- file.path(dir, "bio.nc")
  bioclim_years(r$tmin, r$tmax, r$prec, filename = f)
  nc <- ncdf4::nc_open(f)
  on.exit(ncdf4::nc_close(nc))
  units <- vapply(c("bio1", "bio3", "bio4", "bio12"), function(v) {
    ncdf4::ncatt_get(nc, v, "units")$value
  }, "")
  expect_identical(unname(units), c("degC", "%", "0.01 degC", "mm"))
})

test_that("bioclim() of model files keeps unit warnings for bare values and refuses what it cannot convert", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  m <- model_inputs(dir, "noleap", 2001)
  r <- m$rasters
  expect_silent(bioclim(r$tmin, r$tmax, r$prec))
  # Without units the values are taken as they are, and look wrong.
  bare <- lapply(r, function(x) {
    x <- terra::deepcopy(x)
    terra::units(x) <- ""
    x
  })
  expect_warning(expect_warning(bioclim(bare$tmin, bare$tmax, bare$prec),
                                "temperatures look like Kelvin or tenths of a degree at 8 places"),
                 "`prec` looks like metres or a flux in kg m-2 s-1 at 8 places")

  lunar <- function(variable, units) {
    f <- model_file(file.path(dir, paste0(variable, "_lunar.nc")), variable, units,
                    "noleap", 2001)
    nc <- ncdf4::nc_open(f, write = TRUE)
    ncdf4::ncatt_put(nc, "time", "calendar", "lunar")
    ncdf4::nc_close(nc)
    suppressWarnings(terra::rast(f))
  }
  degf <- terra::deepcopy(r$tmax)
  terra::units(degf) <- "degF"
  cases <- list(
    list(fn = bioclim, args = list(r$tmin, degf, r$prec),
         error = "bioclim\\(\\): `tmax` has layers in \"degF\", which it cannot convert"),
    list(fn = bioclim, args = list(r$tmin, r$tmax, r$tmin),
         error = "bioclim\\(\\): `prec` must hold precipitation .*; it has layers in \"K\""),
    list(fn = bioclim, args = list(r$prec, r$tmax, r$prec),
         error = "bioclim\\(\\): `tmin` must hold temperatures .*; it has layers in \"kg m-2 s-1\""),
    list(fn = bioclim_years, args = list(r$tmin, r$tmax, lunar("pr", "kg m-2 s-1")),
         error = "bioclim_years\\(\\): `prec` \\(variable pr of pr_lunar.nc\\) is on the calendar \"lunar\""),
    # Nor can the years of a series be read on it.
    list(fn = bioclim_years, args = list(lunar("tasmin", "K"), r$tmax, r$prec),
         error = "bioclim_years\\(\\): `tmin` \\(variable tasmin of tasmin_lunar.nc\\) is on the calendar \"lunar\"")
  )
  for (case in cases) {
    out <- file.path(dir, "bio.tif")
    expect_error(do.call(case$fn, c(case$args, filename = out)), case$error,
                 class = "ombrelux_error")
    expect_false(file.exists(out))
  }
})

test_that("future workers converting model files give the one-session numbers", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- model_inputs(dir, "360_day", 1990:1991, nlon = 6, nlat = 12)$rasters
  old <- terra::terraOptions(print = FALSE)["progress"]
  terra::terraOptions(progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  want <- list(bioclim = terra::values(bioclim(r$tmin[[1:12]], r$tmax[[1:12]], r$prec[[1:12]])),
               years = terra::values(bioclim_years(r$tmin, r$tmax, r$prec)))
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  got <- list(bioclim = terra::values(bioclim(r$tmin[[1:12]], r$tmax[[1:12]], r$prec[[1:12]],
                                              filename = file.path(dir, "bio.vrt"))),
              years = terra::values(bioclim_years(r$tmin, r$tmax, r$prec,
                                                  filename = file.path(dir, "years.tif"))))
  expect_true(same_bits(got$bioclim, want$bioclim))
  expect_true(same_bits(got$years, want$years))
})
