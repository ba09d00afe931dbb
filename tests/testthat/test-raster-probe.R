# Writing a result: the probe of its options before computing, GDAL's
# warnings as errors, the write options' checks and the progress bar's rule.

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

test_that("an option GDAL refuses fails before computing, naming it, and the earlier result stays", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(dir = dir)
  routes <- data.frame(file = c("one.tif", "one.vrt", "two.tif", "two.vrt"),
                       workers = c(1L, 1L, 2L, 2L))
  if (!requireNamespace("future", quietly = TRUE)) routes <- routes[routes$workers == 1L, ]
  for (i in seq_len(nrow(routes))) {
    if (i > 1L && routes$workers[i] > routes$workers[i - 1L]) local_plan(routes$workers[i])
    f <- file.path(dir, routes$file[i])
    earlier <- bioclim(r$tmin, r$tmax, r$prec, filename = f)
    before <- c(tools::md5sum(f), folder_files(dir))
    # JPEG takes neither doubles nor 19 layers: GDAL only warns, and every
    # value written is lost. At the merge, all of GDAL's threads warn at once.
    err <- expect_error(
      bioclim(r$tmin, r$tmax, r$prec, filename = f, overwrite = TRUE,
              gdal = c("COMPRESS=JPEG", "NUM_THREADS=ALL_CPUS")),
      class = "ombrelux_error", info = routes$file[i])
    expect_match(conditionMessage(err),
                 sprintf("^bioclim\\(\\): cannot write .*%s with the write option \"COMPRESS=JPEG\" \\(for 19 layers of FLT8S\\): .*JPEG",
                         routes$file[i]), info = routes$file[i])
    expect_identical(c(tools::md5sum(f), folder_files(dir)), before, info = routes$file[i])
  }
})

test_that("a folder without write permission fails at once, naming the result", {
  skip_if(Sys.info()[["user"]] == "root" || .Platform$OS.type != "unix",
          "root writes anywhere")
  dir <- withr::local_tempdir()
  r <- probe_inputs()
  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  withr::defer(Sys.chmod(locked, "0755"))
  expect_error(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(locked, "x.tif")),
               "^bioclim\\(\\): cannot write .*locked/x.tif: no permission to write in its folder")
})

test_that("a full disk while writing is an error saying so, and the earlier result stays", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.info()[["user"]] != "root", "mounting a small file system needs root")
  disk <- withr::local_tempdir()
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=2m", "tmpfs", disk),
                     stdout = FALSE, stderr = FALSE) == 0L
  skip_if(!mounted, "no small file system to fill")
  withr::defer(system2("umount", disk))
  small <- probe_inputs(nrow = 12, ncol = 10)
  # 19 doubles over 90 000 cells, 13 MB: the probe fits, the result does not.
  big <- probe_inputs(nrow = 300, ncol = 300)
  for (name in c("x.tif", "x.vrt")) {
    f <- file.path(disk, name)
    bioclim(small$tmin, small$tmax, small$prec, filename = f)
    before <- c(tools::md5sum(f), folder_files(disk))
    # (terra's estimate of the space needed comes along as a warning.)
    withCallingHandlers(
      expect_error(bioclim(big$tmin, big$tmax, big$prec, filename = f, overwrite = TRUE),
                   sprintf("^bioclim\\(\\): cannot write .*%s \\(there is no space left on its disk\\)",
                           name), class = "ombrelux_error", info = name),
      warning = function(w) {
        if (grepl("Estimated disk space", conditionMessage(w))) invokeRestart("muffleWarning")
      })
    expect_identical(c(tools::md5sum(f), folder_files(disk)), before, info = name)
    unlink(list.files(disk, full.names = TRUE, all.files = TRUE, no.. = TRUE),
           recursive = TRUE)
  }
})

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

test_that("a bar shows only where asked, or where someone watches a run of more than a few blocks", {
  # interactive, the progress option, whether it was set (in the call or in
  # terra's options), blocks.
  cases <- data.frame(
    interactive = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE),
    progress = c(3, 3, 3, 0, 20, 3, 3, 1, 0, NA),
    asked = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, FALSE),
    blocks = c(2, 4, 5, 100, 10, 100, 1e6, 1, 100, 100),
    bar = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_identical(
      show_progress(blocks, progress, asked, interactive), bar,
      info = paste(names(cases), cases[i, ], sep = " = ", collapse = ", ")))
  }
})

test_that("the bar follows the rule in the session and on workers alike", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(nrow = 40, dir = dir)
  printed <- function(...) {
    paste(utils::capture.output(bioclim(r$tmin, r$tmax, r$prec, ...)), collapse = "")
  }
  # Tests run without anyone watching: a bar only when the call asks, or
  # terra's own option once set.
  asked <- printed(filename = file.path(dir, "asked.tif"), steps = 10, progress = 1)
  unasked <- printed(filename = file.path(dir, "unasked.tif"), steps = 10)
  old <- terra::terraOptions(print = FALSE)$progress
  terra::terraOptions(progress = 2)
  withr::defer(terra::terraOptions(progress = old))
  terra_asked <- printed(filename = file.path(dir, "terra-asked.tif"), steps = 10)
  terra::terraOptions(progress = old)
  expect_match(asked, "100%")
  expect_false(grepl("%", unasked))
  expect_match(terra_asked, "100%")
  skip_if_not_installed("future")
  local_plan(2)
  on_workers <- printed(filename = file.path(dir, "workers.vrt"))
  asked_on_workers <- printed(filename = file.path(dir, "workers-asked.vrt"), progress = 1)
  expect_false(grepl("%", on_workers))
  expect_match(asked_on_workers, "100%")
})
