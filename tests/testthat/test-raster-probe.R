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

test_that("an option GDAL refuses fails before computing, naming it, and the earlier result stays", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(dir = dir)
  routes <- data.frame(file = c("one.tif", "one.vrt", "two.tif", "two.vrt"),
                       workers = c(1L, 1L, 2L, 2L))
  if (!requireNamespace("future", quietly = TRUE)) routes <- routes[routes$workers == 1L, ]
  for (i in seq_len(nrow(routes))) {
    if (i > 1L && routes$workers[i] > routes$workers[i - 1L]) local_plan(future::multisession, workers = routes$workers[i])
    f <- file.path(dir, routes$file[i])
    earlier <- bioclim(r$tmin, r$tmax, r$prec, filename = f)
    before <- c(tools::md5sum(f), written(dir, inputs = character(0)))
    # JPEG takes neither doubles nor 19 layers: GDAL only warns, and every
    # value written is lost. At the merge, all of GDAL's threads warn at once.
    err <- expect_error(
      bioclim(r$tmin, r$tmax, r$prec, filename = f, overwrite = TRUE,
              gdal = c("COMPRESS=JPEG", "NUM_THREADS=ALL_CPUS")),
      class = "ombrelux_error", info = routes$file[i])
    expect_match(conditionMessage(err),
                 sprintf("^bioclim\\(\\): cannot write .*%s with the write option \"COMPRESS=JPEG\" \\(for 19 layers of FLT8S\\): .*JPEG",
                         routes$file[i]), info = routes$file[i])
    expect_identical(c(tools::md5sum(f), written(dir, inputs = character(0))), before, info = routes$file[i])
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
    before <- c(tools::md5sum(f), written(disk, inputs = character(0)))
    # (terra's estimate of the space needed comes along as a warning.)
    withCallingHandlers(
      expect_error(bioclim(big$tmin, big$tmax, big$prec, filename = f, overwrite = TRUE),
                   sprintf("^bioclim\\(\\): cannot write .*%s \\(there is no space left on its disk\\)",
                           name), class = "ombrelux_error", info = name),
      warning = function(w) {
        if (grepl("Estimated disk space", conditionMessage(w))) invokeRestart("muffleWarning")
      })
    expect_identical(c(tools::md5sum(f), written(disk, inputs = character(0))), before, info = name)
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
    list(list(NAflag = "x"), "`NAflag` must be one number, or NA for the data type's own flag; it is \"x\""),
    list(list(NAflag = NaN), "`NAflag` must be one number"),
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
  local_plan(future::multisession, workers = 2)
  on_workers <- printed(filename = file.path(dir, "workers.vrt"))
  asked_on_workers <- printed(filename = file.path(dir, "workers-asked.vrt"), progress = 1)
  expect_false(grepl("%", on_workers))
  expect_match(asked_on_workers, "100%")
})

test_that("an NA flag the file cannot hold is an error before computing; one it holds reads back as NA", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(nrow = 4, ncol = 5)
  r$tmin[c(1, 7, 20)] <- NA
  na_cells <- which(is.na(terra::values(r$tmin[[1L]])))
  # bio1 lies between 6 and 8: no flag below is one of its values.
  cases <- data.frame(
    type = c("INT1U", "INT1U", "INT1U", "INT1S", "INT1S", "INT2U", "INT2U",
             "INT2S", "INT2S", "INT4U", "INT4U", "INT4S", "INT4S", "INT8U",
             "INT8U", "INT8S", "FLT4S", "INT2S", "INT2S", "INT2S", "INT4S",
             "FLT4S",
             "INT1U", "INT1U", "INT2U", "INT2S", "INT2S", "INT4U", "INT4S",
             "INT4S", "FLT4S", "FLT4S", "FLT8S", "FLT8S", "INT2S", "INT2S",
             "INT4S", "FLT4S"),
    flag = c(300, -1, 1.5, 128, -129, 70000, -1,
             1.5, 32768, -1, 2^32, 2^31, -2^31 - 1, -1,
             2^64, 2^63, 1e39, Inf, 1.5, 32768, -2^31,
             1e39,
             0, 255, 65535, -32768, 32767, 4294967295, -2147483648,
             -1, -3.4e38, -Inf, 1.5, -1e300, -32768, 32767,
             -2147483647, -9999),
    ext = c(rep(".tif", 18), ".nc", ".nc", ".nc", ".nc",
            rep(".tif", 12), ".nc", ".nc", ".nc", ".nc"),
    holds = rep(c(FALSE, TRUE), c(22, 16))
  )
  if (!requireNamespace("ncdf4", quietly = TRUE)) cases <- cases[cases$ext != ".nc", ]
  for (i in seq_len(nrow(cases))) {
    label <- paste(cases$type[i], format(cases$flag[i], digits = 17), cases$ext[i])
    f <- file.path(dir, paste0("x", i, cases$ext[i]))
    run <- function() {
      bioclim(r$tmin, r$tmax, r$prec, filename = f, vars = 1,
              datatype = cases$type[i], NAflag = cases$flag[i])
    }
    if (!cases$holds[i]) {
      expect_error(run(), sprintf("^bioclim\\(\\): the write option `NAflag` is .*, which (data type )?%s.* cannot hold: it holds",
                                  cases$type[i]),
                   class = "ombrelux_error", info = label)
      expect_identical(written(dir, inputs = character(0)), character(0), info = label)
      next
    }
    out <- run()
    expect_identical(which(is.na(terra::values(out)[, 1L])), na_cells, info = label)
    unlink(f)
  }
})

test_that("a data type or NA flag the file does not keep fails before computing, blaming no GDAL option", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(nrow = 4, ncol = 5)
  r$tmin[7] <- NA
  # INT1S needs GDAL 3.7; INT8S at its lowest bound reads back as a value
  # with some terra and GDAL releases. Either keeps, or fails at once.
  cases <- list(list(datatype = "INT1S"), list(datatype = "INT8S", NAflag = -2^63))
  for (case in cases) {
    label <- paste(unlist(case), collapse = " ")
    f <- file.path(dir, "x.tif")
    out <- tryCatch(
      suppressWarnings(do.call(bioclim, c(list(r$tmin, r$tmax, r$prec, filename = f,
                                                vars = 1, gdal = "COMPRESS=DEFLATE"), case))),
      ombrelux_error = function(e) e)
    if (inherits(out, "error")) {
      expect_match(conditionMessage(out),
                   sprintf("^bioclim\\(\\): cannot write .*x.tif with these write options \\(1 layer of %s\\): (terra .* writes %s as|a missing cell written reads back as)",
                           case$datatype, case$datatype), info = label)
      expect_identical(written(dir, inputs = character(0)), character(0), info = label)
    } else {
      expect_identical(terra::datatype(out), case$datatype, info = label)
      expect_identical(which(is.na(terra::values(out)[, 1L])), 7L, info = label)
      unlink(f)
    }
  }
})

test_that("NA as the NA flag stands for the data type's own, which reads back as NA", {
  dir <- withr::local_tempdir()
  r <- probe_inputs(nrow = 4, ncol = 5)
  r$tmin[c(1, 7)] <- NA
  flags <- list(NA, NA_real_)
  routes <- expand.grid(flag = 1:2, ext = c(".tif", ".nc"), stringsAsFactors = FALSE)
  if (!requireNamespace("ncdf4", quietly = TRUE)) routes <- routes[routes$ext != ".nc", ]
  for (i in seq_len(nrow(routes))) {
    flag <- flags[[routes$flag[i]]]
    label <- paste(typeof(flag), routes$ext[i])
    out <- bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, paste0("x", i, routes$ext[i])),
                   vars = 1, datatype = "INT2S", NAflag = flag)
    expect_identical(which(is.na(terra::values(out)[, 1L])), c(1L, 7L), info = label)
  }
})

test_that("a scale or offset of another length than one or one per layer is an error, written or not", {
  r <- probe_inputs(nrow = 3, ncol = 2)
  dir <- withr::local_tempdir()
  cases <- list(list(scale = c(1, 2)), list(offset = c(0, 1, 2)),
                list(scale = rep(0.5, 20)))
  for (case in cases) {
    for (f in c("", file.path(dir, "x.tif"))) {
      name <- names(case)
      expect_error(do.call(bioclim, c(list(r$tmin, r$tmax, r$prec, filename = f), case)),
                   sprintf("^bioclim\\(\\): the write option `%s` has %d values for 19 layers; give one value, or one per layer \\(19\\)\\.$",
                           name, length(case[[1L]])),
                   class = "ombrelux_error", info = paste(name, f))
    }
  }
  expect_identical(written(dir, inputs = character(0)), character(0))
  # One per layer, each layer probed with its own: stored as 0, the NA flag,
  # 0.01 alone would read back missing under 0.1.
  for (offset in list(0, c(0, 100))) {
    out <- bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "y.tif"), vars = c(1, 12),
                   datatype = "INT2S", scale = c(0.01, 0.1), offset = offset, NAflag = 0,
                   overwrite = TRUE)
    expect_identical(unname(terra::scoff(out)), cbind(c(0.01, 0.1), rep_len(offset, 2L)))
    expect_false(anyNA(terra::values(out)))
  }
})

# A library of links to every installed package but sf, for a child R
# process that must merge as a machine without sf does.
without_sf <- function() {
  lib <- tempfile("without-sf-")
  dir.create(lib)
  for (from in .libPaths()) {
    for (pkg in setdiff(list.files(from), c("sf", list.files(lib)))) {
      file.symlink(file.path(from, pkg), file.path(lib, pkg))
    }
  }
  .libPaths(lib, include.site = FALSE)
  stopifnot(!requireNamespace("sf", quietly = TRUE))
}

test_that("scale and offset survive the merge of parts, with sf and without", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- probe_inputs(dir = dir)
  # The same 19 layers in one session and merged from the parts of two
  # workers; `hide` hides sf first.
  merged <- function(dir, r, hide = NULL) {
    if (!is.null(hide)) hide()
    run <- function(name) {
      out <- ombrelux::bioclim(r$tmin, r$tmax, r$prec, vars = c(1, 12),
                               filename = file.path(dir, name), overwrite = TRUE,
                               datatype = "INT4S", scale = c(0.01, 0.1),
                               offset = c(0, 100))
      list(values = terra::values(out), scoff = unname(terra::scoff(out)))
    }
    one <- run("one.tif")
    old <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old))
    two <- run("two.tif")
    list(sf = isNamespaceLoaded("sf"), one = one, two = two)
  }
  environment(merged) <- globalenv()
  hide <- without_sf
  environment(hide) <- globalenv()
  got <- list(session = merged(dir, r))
  child <- run_in_child(function(dir, files, merged, hide) {
    merged(dir, lapply(files, terra::rast), hide)
  }, dir = dir, files = lapply(r, terra::sources), merged = merged, hide = hide)
  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  expect_false(child$value$sf)
  got$without_sf <- child$value
  for (route in names(got)) {
    two <- got[[route]]$two
    expect_identical(two$scoff, cbind(c(0.01, 0.1), c(0, 100)), info = route)
    expect_identical(two$values, got[[route]]$one$values, info = route)
    expect_equal(unname(two$values[12L, 1L]), 6.62, info = route)
  }
})

test_that("GDAL options are checked before computing alike with and without sf loaded, and GDAL's warnings are left as they were", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  probe_inputs(dir = dir)
  child <- run_in_child(function(dir) {
    r <- lapply(c(tmin = "tmin", tmax = "tmax", prec = "prec"),
                function(v) terra::rast(file.path(dir, paste0(v, ".tif"))))
    routes <- list(c(file = "one.tif", workers = 1), c(file = "two.tif", workers = 2),
                   c(file = "two.vrt", workers = 2))
    attempt <- function() {
      lapply(routes, function(route) {
        future::plan(future::multisession, workers = as.integer(route[["workers"]]))
        on.exit(future::plan(future::sequential))
        lapply(c("COMPRESS=NOPE", "NO_SUCH_OPTION=1"), function(g) {
          err <- tryCatch(ombrelux::bioclim(r$tmin, r$tmax, r$prec, gdal = g,
                                            filename = file.path(dir, route[["file"]])),
                          error = function(e) e)
          list(route = route[["file"]], gdal = g, class = class(err),
               message = if (inherits(err, "error")) conditionMessage(err) else "no error",
               left = setdiff(list.files(dir, all.files = TRUE, no.. = TRUE),
                              c("tmin.tif", "tmax.tif", "prec.tif")))
        })
      })
    }
    # Whether GDAL's warnings reach R: sf's handler passes them on, terra's
    # at its default does not.
    level <- function() {
      said <- FALSE
      withCallingHandlers(
        terra::writeRaster(terra::rast(nrows = 1, ncols = 1, vals = 0),
                           tempfile(fileext = ".tif"), gdal = "NO_SUCH_OPTION=1"),
        warning = function(w) {
          said <<- said || grepl("NO_SUCH_OPTION", conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      said
    }
    before <- level()
    without <- attempt()
    after_without <- level()
    loadNamespace("sf")
    with_sf <- level()
    list(without = unlist(without, recursive = FALSE), before = before,
         after_without = after_without,
         with_sf = with_sf, with = unlist(attempt(), recursive = FALSE),
         after_with = level())
  }, dir = dir)
  expect_identical(child$status, 0L, info = paste(child$output, collapse = "\n"))
  got <- child$value
  for (case in c(got$without, got$with)) {
    label <- paste(case$route, case$gdal)
    expect_true("ombrelux_error" %in% case$class, info = label)
    expect_match(case$message,
                 sprintf("^bioclim\\(\\): cannot write .*%s with the write option \"%s\" \\(for 19 layers of FLT8S\\): .*[^.]\\.$",
                         case$route, case$gdal), info = label)
    expect_false(grepl(".;", case$message, fixed = TRUE), info = label)
    expect_identical(case$left, character(0), info = label)
  }
  expect_identical(c(got$before, got$after_without, got$with_sf, got$after_with),
                   c(FALSE, FALSE, TRUE, TRUE))
})
