# Writing a result: the write options' checks.

skip_if_not_installed("terra")

# Monthly rasters of plain values, on files when `dir` is given (workers
# open only inputs on files).
probe_inputs <- function(nrow = 12, ncol = 10, dir = NULL) {
  g <- terra::rast(nrows = nrow, ncols = ncol, xmin = 0, xmax = ncol, ymin = 0,
                   ymax = nrow, crs = "EPSG:4326")
  month <- function(m, base) terra::setValues(g, base + m + seq_len(terra::ncell(g)) / 100)
  r <- list(tmin = terra::rast(lapply(1:12, month, base = -5)),
            tmax = terra::rast(lapply(1:12, month, base = 5)),
            prec = terra::rast(lapply(1:12, month, base = 40)))
  if (is.null(dir)) return(r)
  for (name in names(r)) {
    f <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(r[[name]], f, datatype = "FLT8S")
    r[[name]] <- terra::rast(f)
  }
  r
}

# Everything in a folder, hidden files and the parts folders' files too.
folder_files <- function(dir) {
  sort(list.files(dir, all.files = TRUE, recursive = TRUE, no.. = TRUE))
}

local_plan <- function(workers, .env = parent.frame()) {
  old <- future::plan(future::multisession, workers = workers)
  withr::defer(future::plan(old), envir = .env)
}

test_that("write options of the wrong kind, or given twice with different values, are errors naming them", {
  r <- probe_inputs(nrow = 3, ncol = 2)
  cases <- list(
    list(list(datatype = "FLT4S", wopt = list(datatype = "INT2S")),
         "`datatype` is given twice with different values, \"FLT4S\" and \"INT2S\""),
    list(list(scale = 0), "`scale` must be finite numbers other than 0.*; it is 0"),
    list(list(scale = NA), "`scale` must be finite numbers other than 0"),
    list(list(offset = Inf), "`offset` must be finite numbers"),
    list(list(steps = NA), "`steps` must be one number of blocks, 0 or more; it is NA"),
    list(list(steps = "10"), "`steps` must be one number of blocks, 0 or more; it is \"10\""),
    list(list(memmax = "a"), "`memmax` must be one number of GB; it is \"a\""),
    list(list(memfrac = 2), "`memfrac` must be one number from 0 to 0.9"),
    list(list(todisk = "yes"), "`todisk` must be TRUE or FALSE; it is \"yes\""),
    list(list(verbose = NA), "`verbose` must be TRUE or FALSE"),
    list(list(progress = -1), "`progress` must be one number of blocks, 0 or more"),
    list(list(NAflag = "x"), "`NAflag` must be one number \\(or NA for none\\)"),
    list(list(gdal = "COMPRESS"), "`gdal` must be GDAL creation options written \"NAME=VALUE\""),
    list(list(filetype = NA_character_), "`filetype` must be one GDAL format name")
  )
  for (case in cases) {
    expect_error(do.call(bioclim, c(list(r$tmin, r$tmax, r$prec), case[[1L]])),
                 paste0("^bioclim\\(\\): (the write option )?", case[[2L]]),
                 class = "ombrelux_error", info = case[[2L]])
  }
  # The same value twice is one option.
  expect_identical(names(bioclim(r$tmin, r$tmax, r$prec, steps = 2,
                                 wopt = list(steps = 2)))[19L], "bio19")
})
