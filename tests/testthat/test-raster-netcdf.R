# NetCDF results as the tools climate users open them with read them: CF
# time, units and names for CDO, xarray and terra; and what the file cannot
# hold refused before anything is computed.

skip_if_not_installed("terra")
skip_if_not_installed("ncdf4")

# k years of monthly layers on a small grid, in memory, carrying units.
netcdf_inputs <- function(k, nrow = 4, ncol = 3, units = TRUE) {
  make <- function(seed, low, high) {
    r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12 * k, xmin = 10,
                     xmax = 10 + ncol, ymin = 40, ymax = 40 + nrow, crs = "EPSG:4326")
    set.seed(seed)
    terra::values(r) <- stats::runif(terra::ncell(r) * 12 * k, low, high)
    r
  }
  tmin <- make(1, -5, 10)
  inputs <- list(tmin = tmin, tmax = tmin + 8, prec = make(2, 0, 200))
  if (units) {
    terra::units(inputs$tmin) <- "degC"
    terra::units(inputs$tmax) <- "degC"
    terra::units(inputs$prec) <- "mm"
  }
  inputs
}

# Runs `expr`, failing on any warning or message: GDAL's notes on reading
# a file come as either, depending on the terra release.
silently <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(said, character(0))
  value
}

cells <- function(r) silently(cells_of(r))

# cdo's output lines, or a skip where it is not installed.
cdo <- function(...) {
  if (!nzchar(Sys.which("cdo"))) skip("cdo is not installed")
  out <- suppressWarnings(system2("cdo", c("-s", ...), stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  out
}

# What Debian's python3 prints running `code` with xarray imported as xr,
# or a skip where it or xarray is missing.
xarray <- function(code) {
  python <- "/usr/bin/python3"
  if (!file.exists(python) ||
      system2(python, c("-c", shQuote("import xarray, netCDF4")),
              stdout = FALSE, stderr = FALSE) != 0L) {
    skip("xarray for /usr/bin/python3 is not installed")
  }
  out <- suppressWarnings(system2(python, c("-c", shQuote(paste0("import xarray as xr\n", code))),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"), label = paste(out, collapse = "\n"))
  out
}

attribute <- function(f, var, name) {
  nc <- ncdf4::nc_open(f)
  on.exit(ncdf4::nc_close(nc))
  att <- ncdf4::ncatt_get(nc, var, name)
  if (att$hasatt) att$value else NA_character_
}

test_that("a series dates each year as CDO and xarray read it: its middle, bounded by the year", {
  dir <- withr::local_tempdir()
  x <- netcdf_inputs(3)
  years <- c(2001, 2003, 2004) # 2004 a leap year
  f <- file.path(dir, "years.nc")
  bio <- bioclim_years(x$tmin, x$tmax, x$prec, years = years, filename = f)
  expect_equal(terra::time(bio), rep(years, each = 19))

  expect_identical(attribute(f, "time", "units"), "days since 1970-01-01")
  expect_identical(attribute(f, "time", "calendar"), "proleptic_gregorian")
  expect_identical(attribute(f, "time", "bounds"), "time_bnds")
  nc <- ncdf4::nc_open(f)
  stamps <- ncdf4::ncvar_get(nc, "time")
  bounds <- ncdf4::ncvar_get(nc, "time_bnds")
  ncdf4::nc_close(nc)
  first <- as.numeric(as.Date(sprintf("%d-01-01", years)))
  expect_identical(bounds, rbind(first, as.numeric(as.Date(sprintf("%d-01-01", years + 1)))),
                   ignore_attr = TRUE)
  expect_identical(as.numeric(stamps), colMeans(bounds))

  expect_identical(strsplit(trimws(paste(cdo("showdate", f), collapse = " ")), " +")[[1]],
                   c("2001-07-02", "2003-07-02", "2004-07-02"))
  info <- paste(cdo("sinfo", f), collapse = "\n")
  expect_match(info, "Calendar = proleptic_gregorian")
  expect_match(info, "Bounds = true")

  # xarray decodes the time, and reads the numbers terra wrote.
  out <- xarray(sprintf(paste(
    "d = xr.open_dataset('%s')",
    "print(' '.join(str(t) for t in d.time.dt.strftime('%%Y-%%m-%%dT%%H').values))",
    "print(' '.join(str(t) for t in d.time_bnds.dt.year.values.ravel()))",
    "print(' '.join(repr(float(v)) for v in d.bio12.sel(time='2003').values.ravel()))",
    sep = "\n"), f))
  expect_identical(out[1:2], c("2001-07-02T12 2003-07-02T12 2004-07-02T00",
                               "2001 2002 2003 2004 2004 2005"))
  # Row by row from the top, as terra orders cells.
  expect_identical(as.numeric(strsplit(out[3], " ")[[1]]),
                   cells(bio[["bio12_2003"]])[, 1])
})

test_that("every variable carries its unit: the inputs', hundredths for bio4, percent for bio3 and bio15", {
  dir <- withr::local_tempdir()
  cases <- list(list(units = TRUE, temperature = "degC", precipitation = "mm",
                     bio4 = "0.01 degC"),
                list(units = FALSE, temperature = NA_character_,
                     precipitation = NA_character_, bio4 = NA_character_))
  for (case in cases) {
    x <- netcdf_inputs(1, units = case$units)
    for (years in c(FALSE, TRUE)) {
      f <- file.path(dir, sprintf("u-%s-%s.nc", case$units, years))
      if (years) {
        bioclim_years(x$tmin, x$tmax, x$prec, years = 2001, filename = f)
      } else {
        bioclim(x$tmin, x$tmax, x$prec, filename = f)
      }
      units <- vapply(paste0("bio", 1:19), function(v) attribute(f, v, "units"), "")
      want <- ifelse(1:19 %in% c(12:14, 16:19), case$precipitation, case$temperature)
      want[c(3, 15)] <- "%"
      want[4] <- case$bio4
      expect_identical(unname(units), want, label = f)
    }
  }
  # Change climates, from normals in K, carry the unit they are made in.
  x <- netcdf_inputs(1)
  kelvin <- function(r) {
    r <- terra::deepcopy(r + 273.15)
    terra::units(r) <- "K"
    r
  }
  made <- lapply(x, function(r) {
    if (identical(terra::units(r)[1], "mm")) {
      return(downscale_change(r, r, r, change = "ratio", lazy = TRUE))
    }
    downscale_change(kelvin(r + 1), kelvin(r), r, lazy = TRUE)
  })
  f <- file.path(dir, "change.nc")
  bioclim(made$tmin, made$tmax, made$prec, filename = f)
  units <- vapply(paste0("bio", c(1, 3, 4, 12)), function(v) attribute(f, v, "units"), "")
  expect_identical(unname(units), c("degC", "%", "0.01 degC", "mm"))
  # CDO and xarray take the strings as they are.
  f <- file.path(dir, "u-TRUE-TRUE.nc")
  expect_identical(strsplit(trimws(paste(cdo("showunit", f), collapse = " ")), " +")[[1]][3:5],
                   c("%", "0.01", "degC"))
  expect_identical(xarray(sprintf("d = xr.open_dataset('%s'); print(d.bio4.attrs['units'], d.bio15.attrs['units'])", f)),
                   "0.01 degC %")
})

test_that("terra reopens a result in the order written through the calls the help gives, with no GDAL notes", {
  # With sf loaded, its handler shows what GDAL notes on reading a file
  # (under some terra releases only).
  if (requireNamespace("sf", quietly = TRUE)) loadNamespace("sf")
  dir <- withr::local_tempdir()
  x <- netcdf_inputs(3)
  one <- file.path(dir, "one.nc")
  bio <- bioclim(x$tmin[[1:12]], x$tmax[[1:12]], x$prec[[1:12]], filename = one)
  expect_identical(cells(bio), cells(bioclim(x$tmin[[1:12]], x$tmax[[1:12]], x$prec[[1:12]])))
  reopened <- silently(terra::rast(one)[[paste0("bio", 1:19)]])
  expect_identical(names(reopened), paste0("bio", 1:19))
  expect_identical(cells(reopened), cells(bio))

  series <- file.path(dir, "series.nc")
  years <- 2001:2003
  bio <- bioclim_years(x$tmin, x$tmax, x$prec, years = years, filename = series)
  expect_identical(cells(bio), cells(bioclim_years(x$tmin, x$tmax, x$prec, years = years)))
  bio12 <- silently(terra::rast(series, subds = "bio12"))
  expect_identical(silently(terra::time(bio12, format = "years")), years)
  expect_identical(cells(bio12), cells(bio[[paste0("bio12_", years)]]))
  expect_identical(cells(bio12[[terra::time(bio12, format = "years") == 2003]]),
                   cells(bio[["bio12_2003"]]))
  all <- silently(terra::rast(series))
  expect_equal(terra::nlyr(all), 57)
  silently(terra::values(all))
})

test_that("normals carry climatological time on the series' calendar, as CDO and xarray read it", {
  dir <- withr::local_tempdir()
  x <- terra::rast(model_file(file.path(dir, "tas.nc"), "tas", "K", "noleap", 1850:1852))
  f <- file.path(dir, "normals.nc")
  n <- normals(x, 1851:1852, filename = f)
  expect_identical(cells(n), cells(normals(x, 1851:1852)))
  expect_identical(cells(silently(terra::rast(f))), cells(n))
  expect_identical(attribute(f, "time", "calendar"), "noleap")
  expect_identical(attribute(f, "time", "climatology"), "climatology_bnds")
  expect_identical(attribute(f, "tas", "cell_methods"),
                   "time: mean within years time: mean over years")
  expect_identical(attribute(f, "tas", "units"), "degC")
  # Each month in the middle of its first year, bounded by its start in 1851
  # and its end in 1852, of 365 days each.
  info <- paste(cdo("sinfo", f), collapse = "\n")
  expect_match(info, "Calendar = 365_day")
  expect_match(info, "Bounds = true")
  expect_identical(strsplit(trimws(paste(cdo("showdate", f), collapse = " ")), " +")[[1]],
                   sprintf("1851-%02d-%02d", 1:12, c(16, 15, rep(16, 10))))
  out <- xarray(sprintf(paste(
    "d = xr.open_dataset('%s')",
    "print(' '.join(t.strftime('%%m-%%dT%%H') for t in d.time.values[[0, 1, 11]]))",
    "print(' '.join(repr(float(v)) for v in d[d.time.attrs['climatology']].values[[0, 11]].ravel()))",
    sep = "\n"), f))
  expect_identical(out, c("01-16T12 02-15T00 12-16T12", "0.0 396.0 334.0 730.0"))
})

test_that("layers without dates lie along a year dimension that keeps the years it can", {
  dir <- withr::local_tempdir()
  x <- netcdf_inputs(2)
  cases <- list(list(years = NULL, along = c(1, 2)),
                list(years = c("wet", "dry"), along = c(1, 2)),
                list(years = c(-5000, -4999), along = c(-5000, -4999)))
  for (case in cases) {
    f <- file.path(dir, "undated.nc")
    bio <- bioclim_years(x$tmin, x$tmax, x$prec, years = case$years, filename = f,
                         overwrite = TRUE)
    expect_identical(cells(bio), cells(bioclim_years(x$tmin, x$tmax, x$prec, years = case$years)))
    nc <- ncdf4::nc_open(f)
    expect_identical(names(nc$dim)[order(names(nc$dim))], c("lat", "lon", "year"))
    expect_identical(as.numeric(nc$dim$year$vals), case$along)
    ncdf4::nc_close(nc)
    silently(terra::values(terra::rast(f, subds = "bio7")))
    expect_identical(xarray(sprintf("print(xr.open_dataset('%s').bio7.dims)", f)),
                     "('year', 'lat', 'lon')")
  }
})

test_that("what a NetCDF file cannot hold is refused before computing, leaving no file", {
  dir <- withr::local_tempdir()
  template <- terra::rast(nrows = 3, ncols = 2, nlyrs = 2, xmin = 0, xmax = 2,
                          ymin = 0, ymax = 3, crs = "EPSG:4326")
  never <- function(inputs, row, nrows, args) stop("computed")
  environment(never) <- asNamespace("ombrelux")
  cases <- list(
    list(names = c("a", "b"), wopt = list(datatype = "INT1U"),
         error = "takes `datatype` \"FLT8S\", \"FLT4S\", \"INT4S\", \"INT2S\"; it is \"INT1U\", which netCDF has no type for: \"INT2S\""),
    list(names = c("tmin/jan", "b"), wopt = list(),
         error = "\"tmin/jan\" cannot name one: a name starts with a letter"),
    list(names = c("", "b"), wopt = list(), error = "\"\" cannot name one"),
    list(names = c(".hidden", "b "), wopt = list(), error = "\".hidden\", \"b \" cannot name one"),
    list(names = c("lat", "crs"), wopt = list(),
         error = "\"lat\", \"crs\" are taken by the file's coordinates \\(lon, lat, crs\\)"))
  for (case in cases) {
    names(template) <- case$names
    f <- file.path(dir, "bad.nc")
    expect_error(ombrelux:::run_blocks(template, list(), never, list(), "interp2raster",
                                       filename = f, wopt = case$wopt),
                 paste0("^interp2raster\\(\\): .*", case$error), class = "ombrelux_error",
                 label = paste(case$names, collapse = " "))
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
  }
  # Through the exported functions too.
  from <- terra::rast(template, vals = 1)
  names(from) <- c("a/b", "c")
  expect_error(interp2raster(from, terra::disagg(terra::rast(from), 2),
                             filename = file.path(dir, "i.nc")),
               "^interp2raster\\(\\): a NetCDF result names its variables after the layers")
  x <- netcdf_inputs(1)
  expect_error(bioclim(x$tmin, x$tmax, x$prec, filename = file.path(dir, "b.nc"),
                       datatype = "INT1U"),
               "^bioclim\\(\\): a NetCDF result takes `datatype`")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
})

test_that("values come back as the data type holds them: FLT8S bit for bit, as GeoTIFF holds them", {
  dir <- withr::local_tempdir()
  template <- terra::rast(nrows = 4, ncols = 3, nlyrs = 2, xmin = 0, xmax = 3,
                          ymin = 0, ymax = 4, crs = "EPSG:4326")
  names(template) <- c("first", "second")
  given <- function(inputs, row, nrows, args) {
    m <- matrix(args$values, ncol = 2)
    as.vector(m[(row - 1) * 3 + seq_len(3 * nrows), , drop = FALSE])
  }
  environment(given) <- asNamespace("ombrelux")
  special <- c(-0, 5e-324, -Inf, Inf, .Machine$double.xmax, -.Machine$double.xmax,
               NA, 1 / 3, pi, 1e300, -1e-300, -2147483647)
  whole <- c(0, -1, 1, 32767, -32767, NA, 12345, -2, 7, 100, -100, 3)
  cases <- list(FLT8S = special, FLT4S = c(1 / 3, pi, -0, NA, Inf, -Inf, 1e30, 1:5),
                INT4S = c(whole[-1], 2147483647), INT2S = whole)
  for (type in names(cases)) {
    values <- c(cases[[type]], rev(cases[[type]]))
    got <- list()
    for (ext in c("nc", "tif")) {
      f <- file.path(dir, paste0(type, ".", ext))
      got[[ext]] <- cells(ombrelux:::run_blocks(template, list(), given,
                                                list(values = values), "bioclim",
                                                filename = f,
                                                wopt = list(datatype = type))$raster)
      expect_identical(cells(terra::rast(f)[[names(template)]]), got[[ext]], label = f)
    }
    expect_true(same_numbers(got$nc, got$tif), label = type)
    if (type != "FLT4S") expect_true(same_numbers(got$nc, matrix(values, ncol = 2)), label = type)
  }
})

test_that("a NetCDF result holds bio1 to bio19 by name, in one session and on workers", {
  skip_if_not_installed("future")
  old <- terra::terraOptions(print = FALSE)["progress"]
  terra::terraOptions(progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  dir <- withr::local_tempdir()
  x <- netcdf_inputs(1, nrow = 8, ncol = 5, units = FALSE)
  r <- lapply(stats::setNames(nm = names(x)), function(name) {
    f <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(x[[name]], f, datatype = "FLT8S")
    terra::rast(f)
  })
  expected <- bioclim(r$tmin, r$tmax, r$prec)
  for (workers in c(1L, 2L)) {
    f <- file.path(dir, sprintf("bio-%d.nc", workers))
    bio <- local({
      if (workers > 1L) {
        local_plan(future::multisession, workers = workers)
      }
      bioclim(r$tmin, r$tmax, r$prec, filename = f)
    })
    expect_identical(names(bio), paste0("bio", 1:19))
    expect_identical(cells(bio), cells(expected))
    # Reopened by the user, each variable holds the values of its name.
    s <- silently(terra::sds(f))
    expect_setequal(names(s), paste0("bio", 1:19))
    for (v in c("bio2", "bio10", "bio19")) {
      expect_identical(cells(s[[v]]), cells(expected[[v]]), label = v)
    }
    expect_identical(terra::longnames(s)[names(s) == "bio12"], "annual precipitation")
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("tmin.tif", "tmax.tif", "prec.tif", "bio-1.nc", "bio-2.nc"))
})

test_that("other products go to NetCDF as one variable per layer, named as the layers", {
  dir <- withr::local_tempdir()
  from <- netcdf_inputs(1, nrow = 8, ncol = 5)$prec[[1:3]]
  names(from) <- c("anomaly", "tmin_jan", "lyr.3")
  to <- terra::disagg(terra::rast(from), 2)
  for (layers in list(1:3, 2L)) {
    f <- file.path(dir, sprintf("i%d.nc", length(layers)))
    out <- interp2raster(from[[layers]], to, filename = f)
    expect_identical(names(out), names(from)[layers])
    expect_identical(cells(out), cells(interp2raster(from[[layers]], to)))
    expect_setequal(names(terra::rast(f)), names(from)[layers])
    expect_identical(cells(terra::rast(f)[[names(from)[layers[1]]]]), cells(out[[1]]))
    expect_true(terra::compareGeom(terra::rast(f), to, crs = TRUE))
  }
})
