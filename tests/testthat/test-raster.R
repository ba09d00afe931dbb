# Bioclimatic rasters: bioclim() block by block, in memory, on disk and on
# future workers, against the matrix routines; and the engine's routes,
# files and workers under it.

skip_if_not_installed("terra")

# A 12-layer raster of awkward monthly values on a small, offset grid.
monthly_raster <- function(seed, nrow = 9, ncol = 7, crs = "EPSG:4326") {
  r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12, xmin = 10,
                   xmax = 10 + 0.5 * ncol, ymin = -3, ymax = -3 + 0.25 * nrow,
                   crs = crs)
  terra::values(r) <- awkward_matrix(nrow * ncol, seed = seed)
  r
}

# What bioclim() hands its blocks, after any arguments of a test's own.
bioclim_args <- function(...) {
  list(..., choices = ombrelux:::bioclim_choices("bioclim"))
}

# The matrix path on the rasters' own cell values.
bioclim_cells <- function(tmin, tmax, prec, tmean = NULL) {
  unname(bioclim(cells_of(tmin), cells_of(tmax), cells_of(prec),
                 if (!is.null(tmean)) cells_of(tmean)))
}

# Here bioclim() is the package's, with only the warnings of suspect input
# muffled: the awkward fixtures hold such places.
bioclim <- function(...) quiet_suspect(ombrelux::bioclim(...))

# terra's blocks, forced to one or two rows each, and every result to disk.
local_small_blocks <- function(nrow, .env = parent.frame()) {
  local_terra_options(steps = nrow, todisk = TRUE, memmax = 1e-6,
                      progress = 0, .env = .env)
}

write_tifs <- function(rasters, dir) {
  vapply(names(rasters), function(name) {
    f <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(rasters[[name]], f, datatype = "FLT8S")
    f
  }, character(1))
}

test_that("bioclim() on rasters gives the matrix path's numbers, names and geometry", {
  tmin <- monthly_raster(1)
  tmax <- monthly_raster(2)
  prec <- monthly_raster(3)
  tmean <- monthly_raster(4)
  for (with_tmean in c(FALSE, TRUE)) {
    mean_layers <- if (with_tmean) tmean
    bio <- bioclim(tmin, tmax, prec, mean_layers)
    expect_s4_class(bio, "SpatRaster")
    expect_identical(names(bio), paste0("bio", 1:19))
    expect_true(terra::compareGeom(bio, tmin, crs = TRUE, res = TRUE))
    expect_identical(terra::crs(bio), terra::crs(tmin))
    expect_true(same_bits(cells_of(bio), bioclim_cells(tmin, tmax, prec, mean_layers)))
  }
})

# A row source that makes the rows of `r` itself, as a climate computed
# block by block would make its own.
rows_of <- function(r) {
  ombrelux:::row_source(terra::rast(r), function(row, nrows, layers) {
    as.vector(terra::values(r, row = row, nrows = nrows)[, layers])
  })
}

test_that("the blocks read a row source as they read a raster", {
  tmin <- monthly_raster(1)
  tmax <- monthly_raster(2)
  prec <- monthly_raster(3)
  rasters <- list(tmin = tmin, tmax = tmax, prec = prec)
  sources <- lapply(rasters, rows_of)
  read <- function(x, ...) ombrelux:::read_rows(x, ...)
  expect_true(same_bits(read(sources$tmin, 3, 4), read(tmin, 3, 4)))
  expect_true(same_bits(read(sources$tmin, 3, 4, c(7, 2)), read(tmin, 3, 4, c(7, 2))))
  expect_identical(dim(read(sources$tmin, 9, 1, 5)), c(7L, 1L))
  for (row in c(1, 4)) {
    want <- ombrelux:::bioclim_block(rasters, row, 5, bioclim_args())
    expect_true(same_bits(ombrelux:::bioclim_block(sources, row, 5, bioclim_args()), want))
  }
  grid <- ombrelux:::edge_grid(tmin, "extend")
  expect_true(same_bits(ombrelux:::read_edge_block(sources$prec, grid, 2:6),
                        ombrelux:::read_edge_block(prec, grid, 2:6)))
  wrong <- ombrelux:::row_source(terra::rast(tmin), function(row, nrows, layers) 1:3)
  expect_error(read(wrong, 1, 2), "a row source gave 3 values for rows 1 to 2; 168 expected")
})

test_that("the numbers do not depend on the blocks, with a sea of missing cells", {
  tmin <- monthly_raster(5, nrow = 12, ncol = 9)
  tmax <- monthly_raster(6, nrow = 12, ncol = 9)
  prec <- monthly_raster(7, nrow = 12, ncol = 9)
  # Rows 1-4 and 9-12 are sea: every month missing, whole blocks of it.
  sea <- c(1:36, 73:108)
  tmin[sea] <- NA
  tmax[sea] <- NA
  prec[sea] <- NA
  in_memory <- cells_of(bioclim(tmin, tmax, prec))
  expect_true(same_bits(in_memory, bioclim_cells(tmin, tmax, prec)))
  expect_true(all(is.na(in_memory[sea, ])))

  local_small_blocks(12)
  seen <- list()
  counting <- function(inputs, row, nrows, args) {
    seen[[length(seen) + 1L]] <<- row:(row + nrows - 1L)
    ombrelux:::bioclim_block(inputs, row, nrows, args)
  }
  out <- terra::rast(tmin, nlyrs = 19)
  blocked <- ombrelux:::run_blocks(out, list(tmin = tmin, tmax = tmax, prec = prec),
                                   counting, bioclim_args(), "bioclim", copies = 8)$raster
  expect_gt(length(seen), 5)
  expect_identical(unlist(seen), 1:12)
  # Through a file, NA comes back as NaN: any NaN equals any NaN here.
  expect_true(same_numbers(cells_of(blocked), in_memory))
  on_disk <- bioclim(tmin, tmax, prec)
  expect_true(nzchar(terra::sources(on_disk)))
  expect_true(same_numbers(cells_of(on_disk), in_memory))
  expect_identical(names(on_disk), paste0("bio", 1:19))
})

test_that("filename writes the result to disk with terra's options", {
  tmin <- monthly_raster(8)
  tmax <- monthly_raster(9)
  prec <- monthly_raster(10)
  f <- withr::local_tempfile(fileext = ".tif")
  bio <- bioclim(tmin, tmax, prec, filename = f)
  expect_identical(normalizePath(terra::sources(bio)), normalizePath(f))
  expect_identical(names(terra::rast(f)), paste0("bio", 1:19))
  want <- bioclim_cells(tmin, tmax, prec)
  expect_true(same_numbers(cells_of(terra::rast(f)), want))

  expect_error(bioclim(tmin, tmax, prec, filename = f), "overwrite")
  single <- bioclim(tmin, tmax, prec, filename = f, overwrite = TRUE,
                    wopt = list(datatype = "FLT4S"))
  expect_identical(terra::datatype(single), rep("FLT4S", 19))
  finite <- is.finite(want)
  expect_equal(cells_of(single)[finite], want[finite], tolerance = 1e-6)
  expect_identical(terra::datatype(bioclim(tmin, tmax, prec, filename = f,
                                           overwrite = TRUE, datatype = "FLT4S")),
                   rep("FLT4S", 19))

  # An input file is never the output, and one file may feed several inputs.
  f_in <- write_tifs(list(tmin = tmin), withr::local_tempdir())
  on_file <- terra::rast(f_in)
  expect_error(bioclim(on_file, on_file, on_file, filename = f_in, overwrite = TRUE),
               "cannot be the same")
  expect_true(same_numbers(cells_of(terra::rast(f_in)), cells_of(tmin)))
  expect_silent(twice <- bioclim(on_file, on_file, on_file))
  expect_true(same_bits(cells_of(twice), bioclim_cells(on_file, on_file, on_file)))
})

test_that("future workers that open the files themselves give the single-process numbers", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  files <- write_tifs(list(tmin = monthly_raster(11, nrow = 10),
                           tmax = monthly_raster(12, nrow = 10),
                           prec = monthly_raster(13, nrow = 10),
                           from = monthly_raster(14, nrow = 10)), dir)
  r <- lapply(files, terra::rast)
  # Month layers from several files and out of order, as users stack them.
  tmean <- c(r$from[[7:12]], r$tmin[[1:6]])
  to <- terra::rast(nrows = 23, ncols = 11, xmin = 9.8, xmax = 13.9, ymin = -3.1,
                    ymax = -0.4, crs = "EPSG:4326")
  local_terra_options(progress = 0, steps = 4)
  single <- cells_of(bioclim(r$tmin, r$tmax, r$prec))
  single_mean <- cells_of(bioclim(r$tmin, r$tmax, r$prec, tmean))
  single_interp <- cells_of(interp2raster(r$from, to, "bilinear"))
  expect_true(same_bits(single, bioclim_cells(r$tmin, r$tmax, r$prec)))

  local_plan(future::multisession, workers = 2)
  expect_true(same_bits(cells_of(bioclim(r$tmin, r$tmax, r$prec)), single))
  expect_true(same_bits(cells_of(bioclim(r$tmin, r$tmax, r$prec, tmean)), single_mean))
  expect_true(same_bits(cells_of(interp2raster(r$from, to, "bilinear")), single_interp))
  # A worker that cannot open an input stops the run naming it and its file.
  gone <- terra::rast(write_tifs(list(gone = monthly_raster(15, nrow = 10)),
                                 withr::local_tempdir()))
  unlink(terra::sources(gone))
  # (GDAL's own warning comes along from the worker.)
  suppressWarnings(expect_error(bioclim(gone, r$tmax, r$prec),
                                "^bioclim\\(\\): a worker cannot open `tmin` from .*gone[.]tif: "))
  # In memory the workers cannot open the inputs: the work stays here.
  in_memory <- lapply(r[1:3], function(x) x * 1)
  expect_true(same_bits(cells_of(bioclim(in_memory$tmin, in_memory$tmax, in_memory$prec)),
                        single))
})

# Three 12-layer input files for runs on workers, in a folder of their own.
input_files <- function(dir, nrow = 16, ncol = 7) {
  files <- write_tifs(list(tmin = monthly_raster(31, nrow, ncol),
                           tmax = monthly_raster(32, nrow, ncol),
                           prec = monthly_raster(33, nrow, ncol)), dir)
  lapply(files, terra::rast)
}

# The 19-layer output of bioclim() on the grid of x, for run_blocks().
bioclim_template <- function(x) {
  template <- terra::rast(x, nlyrs = 19)
  names(template) <- paste0("bio", 1:19)
  template
}

test_that("every route and plan gives the same numbers, whatever the blocks", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0)
  want <- bioclim_cells(r$tmin, r$tmax, r$prec)
  runs <- expand.grid(plan = c("sequential", "multisession", "multicore", "cluster"),
                      route = c("memory", "tif", "vrt", "temporary"), steps = c(1, 5),
                      stringsAsFactors = FALSE)
  for (i in seq_len(nrow(runs))) {
    run <- runs[i, ]
    local({
      switch(run$plan,
             sequential = local_plan(future::sequential),
             multisession = local_plan(future::multisession, workers = 2),
             multicore = local_plan(future::multicore, workers = 3),
             cluster = local_plan(future::cluster, workers = rep("localhost", 2)))
      local_terra_options(steps = run$steps, todisk = run$route == "temporary")
      f <- switch(run$route, tif = file.path(dir, "bio.tif"),
                  vrt = file.path(dir, "bio.vrt"), "")
      bio <- bioclim(r$tmin, r$tmax, r$prec, filename = f, overwrite = TRUE)
      label <- paste(run, collapse = " ")
      expect_identical(names(bio), paste0("bio", 1:19), label = label)
      got <- cells_of(bio)
      if (run$route == "memory") {
        expect_identical(terra::sources(bio), "", label = label)
        expect_true(same_bits(got, want), label = label)
      } else {
        expect_true(same_numbers(got, want), label = label)
      }
    })
  }
  # Parts are kept only beside a .vrt; nothing else is left over.
  expect_identical(written(dir), sort(c("bio.tif", "bio.vrt", "bio_parts",
                                        paste0("bio_parts/", list.files(file.path(dir, "bio_parts"),
                                                                        all.files = TRUE, no.. = TRUE)))))
})

test_that("single precision, write options and a moved folder keep the numbers", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir, nrow = 12)
  local_terra_options(progress = 0, steps = 4)
  one <- bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "one.tif"),
                 datatype = "FLT4S", gdal = "COMPRESS=DEFLATE")
  local_plan(future::multisession, workers = 2)
  for (f in c("many.tif", "many.vrt")) {
    many <- bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, f),
                    datatype = "FLT4S", gdal = "COMPRESS=DEFLATE")
    expect_identical(terra::datatype(many), rep("FLT4S", 19))
    expect_true(same_numbers(cells_of(many), cells_of(one)), label = f)
  }
  parts <- list.files(file.path(dir, "many_parts"), full.names = TRUE)
  expect_gt(length(parts), 1)
  for (f in c(file.path(dir, "many.tif"), parts)) {
    expect_match(paste(terra::describe(f), collapse = "\n"), "COMPRESSION=DEFLATE",
                 label = f)
  }
  # The VRT names its parts relative to itself.
  moved <- withr::local_tempdir()
  file.copy(file.path(dir, c("many.vrt", "many_parts")), moved, recursive = TRUE)
  unlink(file.path(dir, c("many.vrt", "many_parts")), recursive = TRUE)
  again <- terra::rast(file.path(moved, "many.vrt"))
  expect_identical(names(again), paste0("bio", 1:19))
  expect_true(same_numbers(cells_of(again), cells_of(one)))
})

test_that("a VRT over the workers' parts keeps missing cells, integer types and scales", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir, nrow = 12)
  # Finite values, in range of the integer type, and a sea of missing cells.
  finite <- function(x) terra::ifel(is.finite(x) & abs(x) < 30, x, 0)
  r <- lapply(r, finite)
  r$tmin[1:20] <- NA
  r <- lapply(write_tifs(r, withr::local_tempdir()), terra::rast)
  local_terra_options(progress = 0, steps = 4)
  options <- list(list(datatype = "INT4S", scale = 0.01, offset = 5),
                  list(datatype = "FLT4S", NAflag = -9999),
                  list(datatype = "FLT8S"))
  for (opt in options) {
    local({
      one <- do.call(bioclim, c(list(r$tmin, r$tmax, r$prec, overwrite = TRUE,
                                     filename = file.path(dir, "one.tif")), opt))
      local_plan(future::multisession, workers = 2)
      many <- do.call(bioclim, c(list(r$tmin, r$tmax, r$prec, overwrite = TRUE,
                                      filename = file.path(dir, "many.vrt")), opt))
      label <- paste(unlist(opt), collapse = " ")
      expect_gt(length(list.files(file.path(dir, "many_parts"))), 1)
      expect_identical(terra::datatype(many), terra::datatype(one), label = label)
      expect_true(anyNA(cells_of(one)), label = label)
      expect_true(same_bits(cells_of(many), cells_of(one)), label = label)
      expect_identical(terra::crs(many), terra::crs(one), label = label)
      expect_identical(as.vector(terra::ext(many)), as.vector(terra::ext(one)), label = label)
    })
  }
})

test_that("runs on workers show one progress bar in the session, as terra's option asks", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(steps = 8)
  local_plan(future::multisession, workers = 2)
  run <- function(...) {
    capture.output(invisible(bioclim(r$tmin, r$tmax, r$prec, overwrite = TRUE,
                                     filename = file.path(dir, "bio.vrt"), ...)))
  }
  local({
    # Set to other than its default, terra's option asks for a bar even
    # where no one watches, as in these tests.
    local_terra_options(progress = 2)
    shown <- paste(run(), collapse = "")
    expect_match(shown, "100%")
    expect_equal(lengths(regmatches(shown, gregexpr("100%", shown))), 1)
    expect_identical(run(progress = 0), character(0))
  })
  local({
    local_terra_options(progress = 0)
    expect_identical(run(), character(0))
    expect_match(paste(run(progress = 1), collapse = ""), "100%")
    # No more blocks than the option's number: no bar.
    expect_identical(run(progress = 100), character(0))
  })
})

test_that("suspect input is counted over all blocks and workers and warned once", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  tmin <- monthly_raster(41, nrow = 10)
  terra::values(tmin) <- 5
  tmax <- tmin + 10
  prec <- tmin * 10
  # Seven swapped places in rows 1, 5 and 10; three with negative rain.
  tmax[c(1, 2, 30, 31, 32, 64, 70)] <- 0
  prec[c(3, 40, 69)] <- -1
  files <- write_tifs(list(tmin = tmin, tmax = tmax, prec = prec), dir)
  r <- lapply(files, terra::rast)
  local_terra_options(progress = 0, steps = 10)
  for (workers in c(1, 3)) {
    local({
      if (workers > 1) local_plan(future::multisession, workers = workers)
      seen <- character(0)
      withCallingHandlers(ombrelux::bioclim(r$tmin, r$tmax, r$prec),
                          warning = function(w) {
                            seen <<- c(seen, conditionMessage(w))
                            invokeRestart("muffleWarning")
                          })
      expect_length(seen, 2)
      expect_match(seen[1], "^bioclim\\(\\): `tmin` is above `tmax` .* at 7 places; .*swapped\\?")
      expect_match(seen[2], "^bioclim\\(\\): `prec` is negative .* at 3 places")
    })
  }
})

test_that("vars reads only the inputs it needs, in this session and on workers", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0, steps = 5)
  full <- bioclim_cells(r$tmin, r$tmax, r$prec)
  cases <- list(list(vars = c(1, 12)), list(vars = c("bio19", "bio3", "bio15")),
                list(vars = 8:11, quarter = "calendar"),
                list(vars = c(4, 15), seasonality = "population", prec_offset = 1))
  for (case in cases) {
    got <- do.call(bioclim, c(list(r$tmin, r$tmax, r$prec), case))
    names <- if (is.character(case$vars)) case$vars else paste0("bio", case$vars)
    expect_identical(names(got), names)
    want <- unname(do.call(bioclim, c(list(cells_of(r$tmin), cells_of(r$tmax), cells_of(r$prec)), case)))
    expect_true(same_bits(cells_of(got), want), label = deparse(case))
  }
  # Inputs whose files are gone cannot be opened, by this session or a worker.
  gone <- lapply(write_tifs(list(tmin = r$tmin, tmax = r$tmax), withr::local_tempdir()),
                 terra::rast)
  unlink(vapply(gone, terra::sources, ""))
  for (workers in c(1, 2)) {
    local({
      if (workers > 1) local_plan(future::multisession, workers = workers)
      got <- bioclim(gone$tmin, gone$tmax, r$prec, vars = 12:17)
      expect_true(same_bits(cells_of(got), full[, 12:17]), label = workers)
      years <- quiet_suspect(bioclim_years(gone$tmin, gone$tmax, r$prec, vars = 16:17))
      expect_true(same_bits(cells_of(years), full[, 16:17]), label = workers)
      expect_identical(names(years), c("bio16_1", "bio17_1"))
    })
  }
  # An input left unread is still no destination to replace.
  expect_error(bioclim(r$tmin, r$tmax, r$prec, vars = 12, filename = terra::sources(r$tmin),
                       overwrite = TRUE), "^bioclim\\(\\): .*tmin\\.tif")
  expect_true(same_bits(cells_of(terra::rast(file.path(dir, "tmin.tif"))), cells_of(r$tmin)))
})

test_that("temperatures and precipitation in another unit are counted over the blocks", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  tmin <- monthly_raster(42, nrow = 10)
  terra::values(tmin) <- 5
  tmax <- tmin + 10
  prec <- tmin * 10
  # Kelvin in four places of rows 1, 5 and 10; a flux in two.
  kelvin <- c(1, 33, 34, 70)
  tmin[kelvin] <- 278.15
  tmax[kelvin] <- 288.15
  prec[c(8, 64)] <- 2e-5
  files <- write_tifs(list(tmin = tmin, tmax = tmax, prec = prec), dir)
  r <- lapply(files, terra::rast)
  local_terra_options(progress = 0, steps = 10)
  for (workers in c(1, 3)) {
    local({
      if (workers > 1) local_plan(future::multisession, workers = workers)
      seen <- character(0)
      withCallingHandlers(ombrelux::bioclim(r$tmin, r$tmax, r$prec),
                          warning = function(w) {
                            seen <<- c(seen, conditionMessage(w))
                            invokeRestart("muffleWarning")
                          })
      expect_length(seen, 2)
      expect_match(seen[1], "^bioclim\\(\\): the temperatures look like Kelvin .* at 4 places ")
      expect_match(seen[2], "^bioclim\\(\\): `prec` looks like metres or a flux .* at 2 places ")
      expect_warning(ombrelux::bioclim(r$tmin, r$tmax, r$prec, vars = 12),
                     "flux .* at 2 places ")
    })
  }
})

test_that("a failed run leaves an earlier result whole and no temporaries", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0, steps = 8)
  inputs <- list(tmin = r$tmin, tmax = r$tmax, prec = r$prec)
  template <- bioclim_template(r$tmin)
  failing <- package_block(function(inputs, row, nrows, args) {
    if (row > 8) stop("no more rows")
    bioclim_block(inputs, row, nrows, args)
  })
  for (workers in c(1, 2)) {
    for (f in c("old.tif", "old.vrt")) {
      local({
        if (workers > 1) local_plan(future::multisession, workers = workers)
        path <- file.path(dir, f)
        old <- bioclim(r$tmin, r$tmax, r$prec, filename = path, overwrite = TRUE)
        before <- written(dir)
        sums <- tools::md5sum(file.path(dir, before[!dir.exists(file.path(dir, before))]))
        expect_error(ombrelux:::run_blocks(template, inputs, failing, bioclim_args(), "bioclim",
                                           filename = path, overwrite = TRUE),
                     "^bioclim\\(\\): computing rows (9|1[0-6]) to [0-9]+ failed: no more rows",
                     label = paste(workers, f))
        expect_identical(written(dir), before, label = paste(workers, f))
        expect_identical(tools::md5sum(names(sums)), sums, label = paste(workers, f))
        # And a run that completes replaces it.
        renewed <- bioclim(r$tmin, r$tmax, r$prec, filename = path, overwrite = TRUE)
        expect_identical(written(dir), before)
      })
    }
    unlink(file.path(dir, c("old.tif", "old.vrt", "old_parts")), recursive = TRUE)
  }
})

test_that("a worker killed mid-run stops the run with the rows, and the next call works", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0, steps = 8)
  inputs <- list(tmin = r$tmin, tmax = r$tmax, prec = r$prec)
  template <- bioclim_template(r$tmin)
  killing <- package_block(function(inputs, row, nrows, args) {
    if (row == 9) tools::pskill(Sys.getpid(), tools::SIGKILL)
    bioclim_block(inputs, row, nrows, args)
  })
  want <- bioclim_cells(r$tmin, r$tmax, r$prec)
  for (f in c("", "dead.tif", "dead.vrt")) {
    local({
      local_plan(future::multisession, workers = 2)
      path <- if (nzchar(f)) file.path(dir, f) else ""
      expect_error(ombrelux:::run_blocks(template, inputs, killing, bioclim_args(), "bioclim",
                                         filename = path),
                   "^bioclim\\(\\): a worker died while computing rows 9 to 10",
                   label = f)
      expect_identical(written(dir), character(0), label = f)
      expect_true(same_bits(cells_of(bioclim(r$tmin, r$tmax, r$prec)), want), label = f)
    })
  }
})

test_that("an interrupted run to a file leaves nothing under its name", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  input_files(dir)
  for (workers in c(1, 2)) {
    for (f in c("bio.tif", "bio.vrt")) {
      # A child R that starts a slow run and says when it is under way.
      child <- file.path(dir, "child.R")
      writeLines(c(
        "library(ombrelux)",
        sprintf("dir <- %s", deparse(dir)),
        sprintf("if (%d > 1) future::plan(future::multisession, workers = %d)", workers, workers),
        "terra::terraOptions(progress = 0, steps = 16)",
        "r <- lapply(c(tmin = 'tmin.tif', tmax = 'tmax.tif', prec = 'prec.tif'),",
        "            function(f) terra::rast(file.path(dir, f)))",
        "template <- terra::rast(r$tmin, nlyrs = 19)",
        "slow <- function(inputs, row, nrows, args) {",
        "  if (row == 2) writeLines('', file.path(args$dir, '..started'))",
        "  Sys.sleep(0.3)",
        "  bioclim_block(inputs, row, nrows, args)",
        "}",
        "environment(slow) <- asNamespace('ombrelux')",
        "writeLines(as.character(Sys.getpid()), file.path(dir, '..pid'))",
        sprintf("ombrelux:::run_blocks(template, r, slow, list(dir = dir, choices = ombrelux:::bioclim_choices('bioclim')), 'bioclim', file.path(dir, '%s'))", f)
      ), child)
      system2(file.path(R.home("bin"), "Rscript"), child, wait = FALSE,
              stdout = FALSE, stderr = FALSE)
      marker <- file.path(dir, "..started")
      # Bounds for a hung child only: a loaded machine takes its time.
      for (i in 1:6000) if (file.exists(marker)) break else Sys.sleep(0.05)
      expect_true(file.exists(marker))
      pid <- as.integer(readLines(file.path(dir, "..pid")))
      tools::pskill(pid, tools::SIGINT)
      for (i in 1:6000) if (!tools::pskill(pid, 0)) break else Sys.sleep(0.05)
      expect_false(tools::pskill(pid, 0))
      unlink(c(child, marker, file.path(dir, "..pid")))
      expect_identical(written(dir), character(0), label = paste(workers, f))
    }
  }
})

test_that("bioclim() on rasters stops with a clear message for bad input", {
  tmin <- monthly_raster(15)
  m <- cells_of(tmin)
  eleven <- tmin[[1:11]]
  wider <- monthly_raster(16, ncol = 8)
  shifted <- terra::shift(monthly_raster(17), dx = 1)
  other_crs <- monthly_raster(18, crs = "EPSG:3857")
  f <- withr::local_tempfile(fileext = ".tif")
  gone <- terra::rast(write_tifs(list(gone = tmin), withr::local_tempdir()))
  unlink(terra::sources(gone))
  cases <- list(
    list(quote(bioclim(gone, tmin, tmin)), "cannot read the inputs: .*gone.tif"),
    list(quote(bioclim(tmin, m, tmin)), "`tmax` must be a terra SpatRaster like the other inputs; it is a double matrix"),
    list(quote(bioclim(m, tmin, tmin)), "`tmin` must be a terra SpatRaster"),
    list(quote(bioclim(tmin, tmin, tmin, m)), "`tmean` must be a terra SpatRaster"),
    list(quote(bioclim(tmin, tmin, eleven)), "`prec` must have 12 layers, one per month; it has 11"),
    list(quote(bioclim(tmin, wider, tmin)), "`tmax` must be on the geometry of `tmin`.*9 x 7 cells.*9 x 8 cells"),
    list(quote(bioclim(tmin, tmin, shifted)), "`prec` must be on the geometry of `tmin`.*x 11 to 14.5"),
    list(quote(bioclim(tmin, tmin, tmin, other_crs)), "`tmean` must be on the geometry of `tmin`.*Pseudo-Mercator"),
    list(quote(bioclim(tmin, tmin, terra::rast(tmin))), "`prec` has no cell values"),
    list(quote(bioclim(tmin, tmin, tmin, filename = NA)), "`filename` must be one file name"),
    list(quote(bioclim(tmin, tmin, tmin, filename = c(f, f))), "`filename` must be one file name"),
    list(quote(bioclim(tmin, tmin, tmin, overwrite = NA)), "`overwrite` must be TRUE or FALSE"),
    list(quote(bioclim(tmin, tmin, tmin, wopt = "FLT4S")), "`wopt` must be a list"),
    list(quote(bioclim_raster(tmin, tmin, tmin, NULL, "", FALSE, list(), "FLT4S")), "terra write options must be named"),
    list(quote(bioclim(tmin, tmin, tmin, wopt = list(colour = 1))), "unknown option\\(s\\) `colour`"),
    list(quote(bioclim(tmin, tmin, tmin, datatype = "FLT5S")), "`datatype` must be one of .*\"FLT8S\"; it is \"FLT5S\""),
    list(quote(bioclim(tmin, tmin, tmin, filename = "/nonexistent/bio.tif")), "the folder of `filename` does not exist: /nonexistent")
  )
  expect_errors_named(cases)
})
