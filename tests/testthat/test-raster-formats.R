# Result formats: GeoTIFF, a VRT over GeoTIFF parts and NetCDF, reopened
# with their names, order and years; every other format refused before
# anything is written. And the years of a series read from layer times.

skip_if_not_installed("terra")

series_raster <- function(seed, years = 3, nrow = 8, ncol = 5) {
  r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12 * years, xmin = 0,
                   xmax = ncol, ymin = 0, ymax = nrow, crs = "EPSG:4326")
  set.seed(seed)
  terra::values(r) <- runif(terra::ncell(r) * 12 * years, 0, 30)
  r
}

# Inputs in files, so that workers can open them.
series_files <- function(dir, years = 3) {
  tmin <- series_raster(1, years)
  rasters <- list(tmin = tmin, tmax = tmin + 5, prec = series_raster(3, years) * 4)
  lapply(stats::setNames(nm = names(rasters)), function(name) {
    f <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(rasters[[name]], f, datatype = "FLT8S")
    terra::rast(f)
  })
}

# Under some terra releases, GDAL notes on reading a NetCDF file that its
# "years since 1970" time axis is no CF time unit; the years read are right.
quiet_gdal <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("GDAL Message", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}

cell_values <- function(r) quiet_gdal(cells_of(r))

test_that("formats the engine cannot write whole are refused before anything is written", {
  dir <- withr::local_tempdir()
  r <- series_files(dir, years = 1)
  cases <- data.frame(
    file = c("a.grd", "a.envi", "a.img", "a", "a.tif", "a.tif", "a.nc", "a.vrt"),
    filetype = c(NA, NA, NA, NA, "ENVI", "netCDF", "GTiff", "GTiff"),
    error = c(rep("`filename` must end in .tif or .tiff", 4),
              rep("`filetype` \"[A-Za-z]+\" disagrees with `filename` a\\.", 4)))
  for (i in seq_len(nrow(cases))) {
    wopt <- if (is.na(cases$filetype[i])) list() else list(filetype = cases$filetype[i])
    err <- expect_error(bioclim(r$tmin, r$tmax, r$prec,
                                filename = file.path(dir, cases$file[i]), wopt = wopt),
                        paste0("^bioclim\\(\\): ", cases$error[i]),
                        class = "ombrelux_error", label = cases$file[i])
    expect_match(conditionMessage(err), "terra::writeRaster() converts", fixed = TRUE)
  }
  # A name ending in a slash names a folder, whatever comes before it.
  for (f in c("t.tif/", "t.vrt//", "t/")) {
    expect_error(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, f)),
                 paste0("^bioclim\\(\\): `filename` must name a file; ", dir, "/", f,
                        " ends with a slash, so it names a folder[.]$"),
                 class = "ombrelux_error", label = f)
  }
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("tmin.tif", "tmax.tif", "prec.tif"))

  # A NetCDF file takes none of GDAL's options, nor a type writeCDF() lacks.
  skip_if_not_installed("ncdf4")
  expect_error(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "a.nc"),
                       gdal = "COMPRESS=DEFLATE"),
               "^bioclim\\(\\): a NetCDF result takes no `gdal` option")
  expect_error(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "a.nc"),
                       datatype = "INT2U"),
               "^bioclim\\(\\): a NetCDF result takes `datatype` \"FLT8S\"")
})

test_that("a VRT filetype for a .tif is refused, not handed to terra (which crashed on it)", {
  child <- run_in_child(function(dir) {
    r <- terra::rast(nrows = 2, ncols = 2, nlyrs = 12, vals = 1)
    f <- file.path(dir, "x.tif")
    e <- tryCatch(ombrelux::bioclim(r, r + 1, r, filename = f, filetype = "VRT"),
                  error = conditionMessage)
    list(error = e, written = file.exists(f))
  }, withr::local_tempdir())
  expect_identical(child$status, 0L)
  expect_match(child$value$error, "^bioclim\\(\\): `filetype` \"VRT\" disagrees")
  expect_false(child$value$written)
})

test_that("files keep the years of a series: GeoTIFF, VRT and NetCDF, in one session and on workers", {
  skip_if_not_installed("future")
  local_terra_options(progress = 0)
  dir <- withr::local_tempdir()
  r <- series_files(dir)
  expected <- bioclim_years(r$tmin, r$tmax, r$prec, years = 2001:2003)
  stamps <- rep(2001:2003, each = 19)
  formats <- c("tif", "vrt", if (requireNamespace("ncdf4", quietly = TRUE)) "nc")
  for (workers in c(1L, 2L)) {
    if (workers == 1L) {
      local_plan(future::sequential)
    } else {
      local_plan(future::multisession, workers = workers)
    }
    for (ext in formats) {
      f <- file.path(dir, sprintf("years-%d.%s", workers, ext))
      bio <- bioclim_years(r$tmin, r$tmax, r$prec, years = 2001:2003, filename = f)
      what <- paste(ext, "with", workers, "worker(s)")
      expect_identical(names(bio), names(expected), label = what)
      expect_identical(cell_values(bio), cell_values(expected), label = what)
      expect_equal(as.numeric(terra::time(bio)), stamps, label = what)
      reopened <- quiet_gdal(terra::rast(f))
      if (ext == "nc") {
        # A variable per bioclimatic variable, over the years.
        expect_equal(terra::time(reopened, format = "years"), rep(2001:2003, 19), label = what)
        expect_identical(cell_values(terra::rast(f, subds = "bio4")),
                         cell_values(expected[[paste0("bio4_", 2001:2003)]]), label = what)
      } else {
        expect_equal(as.numeric(terra::time(reopened)), stamps, label = what)
      }
    }
  }
})

test_that("years come from layer times as terra means them, and a series that is not one is refused", {
  tmin <- series_raster(1)
  tmax <- tmin + 5
  prec <- series_raster(3) * 4
  dated <- function(times) {
    x <- tmin
    terra::time(x) <- times
    x
  }
  monthly <- seq(as.Date("2001-01-15"), by = "month", length.out = 36)
  # Raw numbers are the years themselves; dates give their year.
  for (times in list(rep(2001:2003, each = 12), monthly)) {
    bio <- bioclim_years(dated(times), tmax, prec)
    expect_identical(names(bio)[c(1, 20, 57)], c("bio1_2001", "bio1_2002", "bio19_2003"))
  }
  refused <- list(
    list(times = rep(monthly[1:12], 3),
         error = "the times give the years 2001, 2001, 2001; `years` must be distinct labels"),
    list(times = rep(c(2001, 2001, 2003), each = 12),
         error = "the times give the years 2001, 2001, 2003; `years` must be distinct"),
    list(times = seq(as.Date("2001-01-15"), by = "day", length.out = 36),
         error = "the times are not monthly, January to December of each year: layer 2 falls in month 1"))
  for (case in refused) {
    expect_error(bioclim_years(dated(case$times), tmax, prec),
                 paste0("^bioclim_years\\(\\): ", case$error), class = "ombrelux_error")
  }
  # Given years take the place of the times.
  bio <- bioclim_years(dated(rep(monthly[1:12], 3)), tmax, prec, years = 1:3)
  expect_identical(names(bio)[20], "bio1_2")

  # Names of matrix columns repeating a year are refused the same way.
  m <- matrix(1, 2, 24, dimnames = list(NULL, rep(sprintf("2001-%02d", 1:12), 2)))
  expect_error(bioclim_years(m, m + 1, m), "`years` must be distinct labels")
})
