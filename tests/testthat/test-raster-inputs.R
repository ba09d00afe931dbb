# Rasters as users hand them over: carrying settings of their own beyond
# their files, on future workers as in one session.

skip_if_not_installed("terra")

# Whole millimetres, whole tenths of a degree and a few missing cells: an NA
# flag of 50 hides some of the rainfall, and values repeat as in real data.
# `...` goes to terra::writeRaster().
monthly_file <- function(dir, name, seed, nlyr = 12, nrow = 14, ncol = 9,
                         scale = 1, add = 0, ...) {
  set.seed(seed)
  r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = nlyr, xmin = 10,
                   xmax = 10 + 0.5 * ncol, ymin = -3, ymax = -3 + 0.25 * nrow,
                   crs = "EPSG:4326")
  v <- add + scale * sample(0:120, nrow * ncol * nlyr, replace = TRUE)
  v[sample(length(v), 8)] <- NA
  terra::values(r) <- v
  f <- file.path(dir, paste0(name, ".tif"))
  terra::writeRaster(r, f, ...)
}

test_that("settings a raster carries beyond its files give the session's numbers on workers", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  monthly_file(dir, "tmin", 1, scale = 0.1)
  monthly_file(dir, "tmax", 2, scale = 0.1, add = 15)
  monthly_file(dir, "prec", 3)
  monthly_file(dir, "prec_scaled", 3, datatype = "INT2S", NAflag = -1,
               scale = 0.5, offset = 1)
  monthly_file(dir, "two_years", 4, nlyr = 24)
  # Opened afresh for each case: terra 1.7.3 sets a window or an extent on
  # the raster given and on every copy of it.
  tmin <- function() terra::rast(file.path(dir, "tmin.tif"))
  tmax <- function() terra::rast(file.path(dir, "tmax.tif"))
  prec <- function() terra::rast(file.path(dir, "prec.tif"))
  two_years <- function() terra::rast(file.path(dir, "two_years.tif"))
  prec_scaled <- function(...) terra::rast(file.path(dir, "prec_scaled.tif"), ...)
  flagged <- function(x, flag) {
    terra::NAflag(x) <- flag
    x
  }
  scaled <- function(x, scale_offset) {
    terra::scoff(x) <- scale_offset
    x
  }
  # Snapped by terra to whole cells; away from every edge of the grid.
  windowed <- function(x, by = c(0, 0)) {
    terra::window(x) <- terra::ext(c(11.1, 13.4, -2.1, -0.2) + rep(by, each = 2))
    x
  }
  moved <- function(x, by = c(100, 20)) {
    terra::ext(x) <- terra::ext(as.vector(terra::ext(x)) + rep(by, each = 2))
    x
  }
  # Each case gives tmin, tmax and prec; only prec is read by the
  # interpolations.
  carried <- list(
    "as written" = list(tmin(), tmax(), prec()),
    "NA flag" = list(tmin(), tmax(), flagged(prec(), 50)),
    "scale and offset" = list(tmin(), tmax(), scaled(prec(), cbind(2, 1))),
    "scale and offset by layer" = list(scaled(tmin(), cbind(1:12 / 4, -3)), tmax(), prec()),
    "window" = list(windowed(tmin()), windowed(tmax()), windowed(prec())),
    "layers of a longer file" = list(tmin(), tmax(), two_years()[[13:24]]),
    "layers out of order" = list(tmin(), tmax(), two_years()[[c(24:19, 2:7)]]),
    "layers of several files" = list(tmin(), tmax(), c(prec()[[1:6]], two_years()[[19:24]])),
    "moved extent" = list(moved(tmin()), moved(tmax()), moved(prec())),
    "window of a moved extent" = lapply(list(tmin(), tmax(), prec()), function(x) {
      windowed(moved(x), by = c(100, 20))
    }),
    "all at once" = list(windowed(tmin()), windowed(tmax()),
                         windowed(scaled(c(flagged(prec()[[1:6]], 50),
                                           flagged(two_years()[[7:12]], 7)),
                                         cbind(c(rep(2, 6), rep(0.5, 6)), 1)))),
    "a file's own scale and NA value" = list(tmin(), tmax(), prec_scaled()),
    "a scale over a file's own" = list(tmin(), tmax(), scaled(prec_scaled(), cbind(3, 0)))
  )
  # A file's own scaling undone reads as terra 1.9 reads a file opened raw,
  # which has its missing cells NA, not NaN: no worker can tell which to do.
  in_session_only <- list(
    "a file's own scale undone" = list(tmin(), tmax(), scaled(prec_scaled(), NULL))
  )
  if (utils::packageVersion("terra") >= "1.8") {
    in_session_only[["a file opened raw"]] <- list(tmin(), tmax(), prec_scaled(raw = TRUE))
  }
  cases <- c(carried, in_session_only)
  compute <- function(inputs) {
    prec <- inputs[[3]]
    to <- terra::disagg(terra::rast(prec), 3)
    points <- terra::xyFromCell(to, seq(1, terra::ncell(to), by = 5))
    list(bioclim = terra::values(suppressWarnings(
           bioclim(inputs[[1]], inputs[[2]], prec))),
         interp2raster = terra::values(interp2raster(prec, to, "bicubic")),
         interp2pnts = interp2pnts(prec, points, "cubic"))
  }
  old <- terra::terraOptions(print = FALSE)[c("progress", "steps")]
  terra::terraOptions(progress = 0, steps = 4)
  withr::defer(do.call(terra::terraOptions, old))

  local_plan(future::sequential)
  in_session <- lapply(cases, compute)
  local_plan(future::multisession, workers = 2)
  for (case in names(cases)) {
    inputs <- cases[[case]]
    # Carried to the workers, or computed here instead.
    expect_identical(ombrelux:::block_workers(inputs, nrow(inputs[[3]])),
                     if (case %in% names(carried)) 2L else 1L, label = case)
    on_workers <- compute(inputs)
    for (product in names(on_workers)) {
      expect_true(same_bits(on_workers[[product]], in_session[[case]][[product]]),
                  label = paste(case, product))
    }
  }
  # The settings change the numbers, so the table tests what it says.
  plain <- in_session[["as written"]]
  expect_false(identical(in_session[["NA flag"]]$bioclim, plain$bioclim))
  expect_false(identical(in_session[["window"]]$bioclim[1, ], plain$bioclim[1, ]))
})

# A NetCDF file of three 12-month variables, written by terra. With layer
# times: GDAL warns of a time dimension without them once sf is loaded.
climate_netcdf <- function(dir) {
  r <- function(name, seed, add) {
    x <- monthly_file(dir, name, seed, add = add)
    terra::time(x) <- as.Date(sprintf("2000-%02d-15", 1:12))
    x
  }
  s <- terra::sds(list(tmin = r("nc_tmin", 5, 0), tmax = r("nc_tmax", 6, 20),
                       prec = r("nc_prec", 7, 0)))
  names(s) <- c("tmin", "tmax", "prec")
  f <- file.path(dir, "clim.nc")
  terra::writeCDF(s, f)
  f
}

# A NetCDF variable of 12 months whose valid_range leaves out most of its
# values: terra 1.7.3 reads them as NA unless opened with
# HONOUR_VALID_RANGE=NO.
valid_range_netcdf <- function(dir) {
  f <- file.path(dir, "vr.nc")
  lon <- ncdf4::ncdim_def("lon", "degrees_east", seq(10.25, 14.25, 0.5))
  lat <- ncdf4::ncdim_def("lat", "degrees_north", seq(-2.875, 0.375, 0.25))
  time <- ncdf4::ncdim_def("time", "months since 2000-01-01", 0:11)
  v <- ncdf4::ncvar_def("prec", "mm", list(lon, lat, time), missval = -9999,
                        prec = "float")
  nc <- ncdf4::nc_create(f, v)
  set.seed(8)
  ncdf4::ncvar_put(nc, v, array(sample(0:120, 9 * 14 * 12, replace = TRUE), c(9, 14, 12)))
  ncdf4::ncatt_put(nc, v, "valid_range", c(0, 10))
  ncdf4::nc_close(nc)
  f
}

# Two folders, each with its own data/prec.tif, and a VRT in `dir` that
# names data/prec.tif relative to the working directory (relative = "0") or
# to its own folder (relative = "1").
two_folders <- function(dir) {
  folders <- file.path(dir, c("first", "second"))
  for (k in 1:2) {
    dir.create(file.path(folders[k], "data"), recursive = TRUE)
    monthly_file(file.path(folders[k], "data"), "prec", 8 + k)
  }
  folders
}

relative_vrt <- function(dir, source, relative, name) {
  plain <- file.path(dir, paste0(name, "_plain.vrt"))
  terra::vrt(source, plain)
  xml <- readLines(plain)
  xml <- gsub('relativeToVRT="[01]"', sprintf('relativeToVRT="%s"', relative), xml)
  xml <- gsub(">[^<]*prec[.]tif<", ">data/prec.tif<", xml)
  f <- file.path(dir, paste0(name, ".vrt"))
  writeLines(xml, f)
  f
}

test_that("what a worker reads is checked against this session: a subdataset, open options, a path relative to the working directory", {
  skip_if_not_installed("future")
  skip_if_not_installed("ncdf4")
  dir <- withr::local_tempdir()
  nc <- climate_netcdf(dir)
  vr <- valid_range_netcdf(dir)
  folders <- two_folders(dir)
  # The workers start in the first folder; the session moves to the second.
  by_working_dir <- relative_vrt(dir, file.path(folders[1], "data", "prec.tif"), "0", "by_wd")
  # Beside the VRT, data/prec.tif is the first folder's; ROOT_PATH says the
  # second's.
  rooted <- relative_vrt(folders[1], file.path(folders[1], "data", "prec.tif"), "1", "rooted")
  root_path <- paste0("ROOT_PATH=", folders[2])
  withr::local_dir(folders[1])

  tmin <- terra::rast(file.path(dir, "nc_tmin.tif"))
  tmax <- terra::rast(file.path(dir, "nc_tmax.tif"))
  old <- terra::terraOptions(print = FALSE)["progress"]
  terra::terraOptions(progress = 0)
  withr::defer(do.call(terra::terraOptions, old))
  cases <- list(
    "a NetCDF subdataset" = function() {
      list(terra::rast(nc, subds = "tmin"), terra::rast(nc, subds = "tmax"), tmax)
    },
    "open options of a VRT" = function() {
      list(tmin, tmax, terra::rast(rooted, opts = root_path))
    },
    "open options of a NetCDF file" = function() {
      list(tmin, tmax, terra::rast(vr, opts = "HONOUR_VALID_RANGE=NO"))
    },
    "a VRT relative to the working directory" = function() {
      setwd(folders[2])
      list(tmin, tmax, terra::rast(by_working_dir))
    }
  )
  compute <- function(inputs) {
    prec <- inputs[[3]]
    points <- terra::xyFromCell(prec, seq_len(terra::ncell(prec)))
    list(bioclim = terra::values(suppressWarnings(bioclim(inputs[[1]], inputs[[2]], prec))),
         interp2pnts = interp2pnts(prec, points, "bilinear"))
  }
  for (case in names(cases)) {
    setwd(folders[1])
    local_plan(future::sequential)
    in_session <- compute(cases[[case]]())
    setwd(folders[1])
    local_plan(future::multisession, workers = 2)
    on_workers <- compute(cases[[case]]())
    for (product in names(on_workers)) {
      expect_true(same_bits(on_workers[[product]], in_session[[product]]),
                  label = paste(case, product))
    }
  }
  # The cases read what they say they read.
  expect_false(identical(terra::values(terra::rast(rooted, opts = root_path)),
                         terra::values(terra::rast(rooted))))
  setwd(folders[2])
  second <- terra::values(terra::rast(by_working_dir))
  setwd(folders[1])
  expect_false(identical(terra::values(terra::rast(by_working_dir)), second))
})

test_that("a worker that reads an input otherwise than this session stops its task naming the input", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  folders <- two_folders(dir)
  rooted <- relative_vrt(folders[1], file.path(folders[1], "data", "prec.tif"), "1", "rooted")
  local_plan(future::multisession, workers = 2)
  task_on_worker <- function(from) {
    job <- ombrelux:::worker_job(list(from = from), function(inputs, task, context) "computed",
                                 NULL)
    future::value(future::future(ombrelux:::run_task(job, NULL, "interp2pnts"),
                                 seed = NULL))
  }
  # Open options no worker is given: each task's own check, as on a cluster
  # node that sees other files than the worker asked first.
  e <- expect_error(task_on_worker(terra::rast(rooted, opts = paste0("ROOT_PATH=", folders[2]))),
                    class = "ombrelux_unlike_input")
  expect_s3_class(e, "ombrelux_error")
  expect_match(conditionMessage(e), paste0(
    "^interp2pnts\\(\\): a worker reads `from` from .*rooted[.]vrt otherwise than this ",
    "session \\(row [0-9]+, column [0-9]+, layer [0-9]+: [0-9NA]+ there, [0-9NA]+ here\\)"))
  # Reopened as the session opened it, the task runs.
  expect_identical(task_on_worker(terra::rast(rooted)), "computed")
})
