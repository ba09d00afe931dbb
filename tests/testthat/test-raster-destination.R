# Where a raster result goes: absolute paths for workers, inputs read
# through VRTs and subdatasets, parts folders, names taken by two runs,
# temporary names and the errors about the destination.

skip_if_not_installed("terra")

# A small grid of 12 monthly layers and, from it, bioclim()'s three inputs
# in GeoTIFF files of `dir`.
climate_files <- function(dir, nrow = 12, ncol = 6) {
  make <- function(seed, low, high) {
    r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12, xmin = 0,
                     xmax = ncol, ymin = 0, ymax = nrow, crs = "EPSG:4326")
    set.seed(seed)
    terra::values(r) <- stats::runif(nrow * ncol * 12, low, high)
    r
  }
  tmin <- make(1, -5, 10)
  layers <- list(tmin = tmin, tmax = tmin + 8, prec = make(2, 0, 200))
  files <- file.path(dir, paste0(names(layers), ".tif"))
  for (i in seq_along(files)) {
    terra::writeRaster(layers[[i]], files[i], datatype = "FLT8S")
  }
  stats::setNames(lapply(files, terra::rast), names(layers))
}

run_bioclim <- function(r, ...) ombrelux::bioclim(r$tmin, r$tmax, r$prec, ...)

local_workers <- function(n = 2, .env = parent.frame()) {
  local_plan(future::multisession, workers = n, .env = .env)
  # Started now, in the working directory of this moment.
  invisible(future::value(lapply(seq_len(n), function(i) future::future(i))))
}

# A file system of `size` mounted on a new folder for one test (needs root);
# skips where mounting is not allowed.
local_mount <- function(size, options = "", .env = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = .env)
  opts <- paste0("size=", size, if (nzchar(options)) ",", options)
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", opts, "tmpfs", dir),
                                     stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) skip("cannot mount a small file system here")
  withr::defer(system2("umount", c("-l", dir)), envir = .env, priority = "last")
  dir
}

test_that("a relative filename names one file for the session and for workers started elsewhere", {
  skip_if_not_installed("future")
  inputs <- withr::local_tempdir()
  r <- climate_files(inputs)
  local_terra_options(progress = 0, steps = 4)
  want <- terra::values(run_bioclim(r))
  local_workers(2)
  elsewhere <- withr::local_tempdir()
  withr::local_dir(elsewhere)
  for (f in c("bio.vrt", "bio.tif", "sub/bio.vrt")) {
    dir.create(file.path(elsewhere, "sub"), showWarnings = FALSE)
    out <- run_bioclim(r, filename = f)
    expect_identical(terra::values(out), want, label = f)
    expect_true(file.exists(file.path(elsewhere, f)), label = f)
    expect_true(startsWith(terra::sources(out), normalizePath(elsewhere)), label = f)
  }
  expect_setequal(written(elsewhere),
                  c("bio.tif", "bio.vrt", "bio_parts", "sub", "sub/bio.vrt",
                    "sub/bio_parts",
                    file.path("bio_parts", list.files(file.path(elsewhere, "bio_parts"), all.files = TRUE, no.. = TRUE)),
                    file.path("sub/bio_parts", list.files(file.path(elsewhere, "sub/bio_parts"), all.files = TRUE, no.. = TRUE))))
})

test_that("a file an input reads through a VRT or as a subdataset is never the result", {
  dir <- withr::local_tempdir()
  from <- terra::rast(nrows = 8, ncols = 5, xmin = 0, xmax = 5, ymin = 0, ymax = 8,
                      crs = "EPSG:4326", vals = as.numeric(1:40))
  to <- terra::rast(nrows = 16, ncols = 10, xmin = 0, xmax = 5, ymin = 0, ymax = 8,
                    crs = "EPSG:4326")
  real <- file.path(dir, "real.tif")
  terra::writeRaster(from, real, datatype = "FLT8S")
  sub <- file.path(dir, "sub")
  dir.create(sub)
  # A VRT naming its source relative to itself, one naming it absolutely,
  # and a VRT over the first VRT.
  relative <- terra::vrt(real, file.path(dir, "view.vrt"))
  absolute_xml <- sub("relativeToVRT=\"1\">real.tif", paste0("relativeToVRT=\"0\">", real),
                      readLines(file.path(dir, "view.vrt")), fixed = TRUE)
  writeLines(absolute_xml, file.path(sub, "absolute.xml"))
  nested <- terra::vrt(file.path(dir, "view.vrt"), file.path(sub, "nested.vrt"))
  cases <- list(list(input = relative, target = real),
                list(input = terra::rast(file.path(sub, "absolute.xml")), target = real),
                list(input = nested, target = real),
                list(input = nested, target = file.path(dir, "view.vrt")))
  drivers <- terra::gdal(drivers = TRUE)
  if ("netCDF" %in% drivers$name[grepl("write", drivers$can)]) {
    nc <- file.path(dir, "clim.nc")
    suppressWarnings(terra::writeRaster(from, nc, filetype = "netCDF"))
    cases[[length(cases) + 1L]] <- list(
      input = terra::rast(sprintf("NETCDF:\"%s\":%s", nc, names(terra::rast(nc))[1L])),
      target = nc)
  }
  gpkg <- file.path(dir, "clim.gpkg")
  terra::writeRaster(from, gpkg, filetype = "GPKG", datatype = "INT2S",
                     gdal = "RASTER_TABLE=t1")
  # A GeoPackage is no format results are written in, which is refused first.
  cases[[length(cases) + 1L]] <- list(input = terra::rast(paste0("GPKG:", gpkg, ":t1")),
                                      target = gpkg, error = "`filename` must end in")
  for (case in cases) {
    before <- tools::md5sum(case$target)
    error <- if (is.null(case$error)) {
      paste0("an input reads ", normalizePath(case$target),
             ", which cannot be the same file as the result")
    } else {
      case$error
    }
    expect_error(interp2raster(case$input, to, filename = case$target, overwrite = TRUE),
                 paste0("^interp2raster\\(\\): ", error),
                 label = terra::sources(case$input))
    expect_identical(tools::md5sum(case$target), before)
  }
  # The parts of a .vrt result, read through a VRT over one of them.
  out <- interp2raster(from, to, filename = file.path(dir, "out.vrt"))
  part <- list.files(file.path(dir, "out_parts"), pattern = "[.]tif$", full.names = TRUE)[1L]
  over_part <- terra::vrt(part, file.path(dir, "part.vrt"))
  expect_error(interp2raster(over_part, to, filename = file.path(dir, "out.vrt"),
                             overwrite = TRUE),
               "^interp2raster\\(\\): an input reads .*out_parts/part-1[.]tif, which cannot be the same")
  expect_true(file.exists(part))
  # A VRT that merely sits beside the result is no obstacle.
  expect_silent(interp2raster(relative, to, filename = file.path(sub, "elsewhere.tif")))
})

test_that("only a parts folder the package wrote, holding nothing else, is replaced", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0)
  path <- file.path(dir, "bio.vrt")
  run_bioclim(r, filename = path)
  parts <- file.path(dir, "bio_parts")
  expect_true(file.exists(file.path(parts, ".ombrelux-parts")))
  # Its own folder, with the sidecars GDAL may add, is replaced.
  file.create(file.path(parts, "part-1.tif.aux.xml"))
  expect_no_error(run_bioclim(r, filename = path, overwrite = TRUE))
  # Only the sidecar names GDAL and terra write count as the parts' own.
  foreign <- list(
    list(add = c("notes.txt", "sub/keep.csv"),
         error = "holds files ombrelux did not write \\(notes.txt, sub, sub/keep.csv\\)"),
    list(add = "part-1.tif.bak", error = "holds files ombrelux did not write \\(part-1.tif.bak\\)"),
    list(add = "part-1.tif.notes/keep.txt",
         error = "holds files ombrelux did not write \\(part-1.tif.notes, part-1.tif.notes/keep.txt\\)"),
    list(add = "part-1.tif.aux.xml/keep.txt",
         error = "holds files ombrelux did not write \\(part-1.tif.aux.xml, part-1.tif.aux.xml/keep.txt\\)"),
    list(add = ".ombrelux-parts", remove = TRUE, error = "was not written by ombrelux"))
  for (case in foreign) {
    run_bioclim(r, filename = path, overwrite = TRUE)
    if (isTRUE(case$remove)) unlink(file.path(parts, case$add)) else {
      for (f in file.path(parts, case$add)) {
        dir.create(dirname(f), showWarnings = FALSE)
        writeLines("mine", f)
      }
    }
    before <- written(dir)
    sums <- tools::md5sum(file.path(dir, before[!dir.exists(file.path(dir, before))]))
    expect_error(run_bioclim(r, filename = path, overwrite = TRUE),
                 paste0("^bioclim\\(\\): the folder ", parts, " ", case$error))
    expect_identical(written(dir), before)
    expect_identical(tools::md5sum(names(sums)), sums)
    unlink(parts, recursive = TRUE)
  }
  # A folder of that name alone, without its .vrt.
  dir.create(parts)
  writeLines("mine", file.path(parts, "notes.txt"))
  expect_error(run_bioclim(r, filename = path, overwrite = TRUE),
               "^bioclim\\(\\): the folder .* was not written by ombrelux")
  expect_identical(readLines(file.path(parts, "notes.txt")), "mine")
})

test_that("of two runs to one new name, the second fails and replaces nothing", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0, steps = 4)
  inputs <- r
  template <- terra::rast(r$tmin, nlyrs = 19)
  # The other run finishes while this one computes: it takes the names.
  other_run <- package_block(function(inputs, row, nrows, args) {
    if (row == 1L) {
      dir.create(dirname(args$taken), showWarnings = FALSE)
      writeLines("the other run", args$taken)
    }
    bioclim_block(inputs, row, nrows, args)
  })
  cases <- list(list(f = "bio.tif", taken = "bio.tif"),
                list(f = "bio.vrt", taken = "bio.vrt"),
                list(f = "bio.vrt", taken = "bio_parts"))
  for (workers in c(1, 2)) {
    for (case in cases) {
      local({
        if (workers > 1) local_workers(workers)
        taken <- file.path(dir, case$taken)
        args <- list(taken = if (case$taken == "bio_parts") file.path(taken, "x") else taken,
                     choices = ombrelux:::bioclim_choices("bioclim"))
        expect_error(ombrelux:::run_blocks(template, inputs, other_run, args, "bioclim",
                                           filename = file.path(dir, case$f)),
                     paste0("^bioclim\\(\\): ", taken, " exists; use overwrite = TRUE"),
                     label = paste(workers, case$f, case$taken))
        expect_identical(readLines(args$taken), "the other run")
        expect_identical(written(dir), sort(c(case$taken, if (case$taken == "bio_parts") "bio_parts/x")),
                         label = paste(workers, case$f, case$taken))
        unlink(taken, recursive = TRUE)
      })
    }
  }
})

test_that("temporary files carry one dot and one mark, and a temporary result is terra's to list", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0, steps = 4)
  template <- terra::rast(r$tmin, nlyrs = 19)
  names(template) <- paste0("bio", 1:19)
  log <- withr::local_tempdir()
  # Each block records what the result's folder holds as it runs.
  looking <- package_block(function(inputs, row, nrows, args) {
    found <- list.files(args$dir, all.files = TRUE, recursive = TRUE, no.. = TRUE)
    writeLines(found, tempfile("seen", args$log))
    bioclim_block(inputs, row, nrows, args)
  })
  for (workers in c(1, 2)) {
    for (f in c("bio.tif", "bio.vrt")) {
      local({
        if (workers > 1) local_workers(workers)
        ombrelux:::run_blocks(template, r, looking,
                              list(dir = dir, log = log, choices = ombrelux:::bioclim_choices("bioclim")),
                              "bioclim", filename = file.path(dir, paste0(workers, f)))
      })
    }
  }
  seen <- unique(unlist(lapply(list.files(log, full.names = TRUE), readLines)))
  hidden <- unlist(lapply(strsplit(seen, "/"), function(p) p[startsWith(p, ".")]))
  hidden <- setdiff(hidden, ".ombrelux-parts")
  expect_gt(length(hidden), 0)
  expect_true(all(grepl("^[.][^.]", hidden) & lengths(regmatches(hidden, gregexpr("-incomplete-", hidden))) == 1L),
              label = paste(unique(hidden), collapse = " "))

  # Too large for memory and no filename: files terra::tmpFiles() lists and
  # removes.
  terra_tmp <- withr::local_tempdir()
  local_terra_options(tempdir = terra_tmp, todisk = TRUE)
  for (workers in c(1, 2)) {
    local({
      if (workers > 1) local_workers(workers)
      out <- run_bioclim(r)
      expect_true(terra::sources(out)[1L] %in% terra::tmpFiles())
      expect_identical(sort(list.files(terra_tmp, all.files = TRUE, no.. = TRUE)),
                       sort(basename(terra::tmpFiles())))
      expect_identical(terra::values(out), terra::values(run_bioclim(r, wopt = list(todisk = FALSE))))
      terra::tmpFiles(remove = TRUE)
      expect_identical(list.files(terra_tmp, all.files = TRUE, no.. = TRUE), character(0))
    })
  }
})

test_that("moving the earlier parts aside may fail and leave the earlier result whole", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0)
  path <- file.path(dir, "bio.vrt")
  run_bioclim(r, filename = path)
  # A folder that is a mount point cannot be renamed.
  parts <- file.path(dir, "bio_parts")
  kept <- withr::local_tempdir()
  file.copy(list.files(parts, all.files = TRUE, full.names = TRUE, no.. = TRUE), kept)
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=10m", "tmpfs", parts),
                                      stdout = FALSE, stderr = FALSE))
  if (!identical(mounted, 0L)) skip("cannot mount a small file system here")
  withr::defer(system2("umount", c("-l", parts)))
  file.copy(list.files(kept, all.files = TRUE, full.names = TRUE, no.. = TRUE), parts)
  before <- terra::values(terra::rast(path))
  expect_error(run_bioclim(r, filename = path, overwrite = TRUE),
               "^bioclim\\(\\): cannot write .*bio.vrt: cannot move the earlier parts .*bio_parts aside")
  expect_identical(terra::values(terra::rast(path)), before)
  expect_setequal(list.files(parts, all.files = TRUE, no.. = TRUE),
                  list.files(kept, all.files = TRUE, no.. = TRUE))
})

test_that("errors about the destination's folder and disk name the user's file", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir, nrow = 40, ncol = 40)
  local_terra_options(progress = 0)
  expect_error(run_bioclim(r, filename = file.path(dir, "no", "bio.tif")),
               paste0("^bioclim\\(\\): the folder of `filename` does not exist: ", dir, "/no"))
  read_only <- local_mount("1m", "ro")
  expect_error(run_bioclim(r, filename = file.path(read_only, "bio.tif")),
               paste0("^bioclim\\(\\): cannot write ", read_only, "/bio.tif: no permission to write in its folder"))
  # Without a filename, terra's temporary folder is named, not its parent.
  local({
    local_terra_options(tempdir = read_only, todisk = TRUE)
    expect_error(run_bioclim(r),
                 paste0("^bioclim\\(\\): cannot write the temporary result: terra's temporary folder ",
                        read_only, " takes no new files .*terra::terraOptions\\(tempdir = \\)"))
  })
  # 40 x 40 cells of 19 doubles take more than 100 kB.
  small <- local_mount("100k")
  for (f in "bio.vrt") {
    expect_error(suppressWarnings(run_bioclim(r, filename = file.path(small, f),
                                              wopt = list(gdal = "COMPRESS=NONE"))),
                 paste0("^bioclim\\(\\): cannot write ", small, "/", f,
                        " \\(there is no space left on its disk\\)"),
                 label = f)
    expect_identical(list.files(small, all.files = TRUE, no.. = TRUE), character(0))
  }
  local_terra_options(tempdir = small, todisk = TRUE)
  expect_error(suppressWarnings(run_bioclim(r, wopt = list(gdal = "COMPRESS=NONE"))),
               paste0("^bioclim\\(\\): cannot write the temporary result in ", small,
                      ", terra's temporary folder, which terra::terraOptions\\(tempdir = \\) changes",
                      " \\(there is no space left on its disk\\)"))
})

test_that("a result replaces the sidecars of the file it replaces, and no other file", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0, steps = 4)
  want <- unname(terra::values(run_bioclim(r)))
  offset <- "<PAMDataset><PAMRasterBand band=\"1\"><Offset>1000</Offset></PAMRasterBand></PAMDataset>"
  read <- function(path) unname(terra::values(terra::rast(path)))
  for (workers in c(1, 2)) {
    for (f in c("b.tif", "b.vrt")) {
      local({
        if (workers > 1) local_workers(workers)
        label <- paste(workers, f)
        path <- file.path(dir, f)
        run_bioclim(r, filename = path)
        writeLines(offset, paste0(path, ".aux.xml"))
        writeLines("mine", paste0(path, ".bak"))
        # GDAL reads no offset of a VRT from beside it, only of a GeoTIFF.
        if (f == "b.tif") expect_identical(read(path)[, 1], want[, 1] + 1000)
        run_bioclim(r, filename = path, overwrite = TRUE)
        expect_identical(read(path), want, label = label)
        expect_identical(readLines(paste0(path, ".bak")), "mine", label = label)

        # A sidecar left without its file is taken as well.
        unlink(c(path, file.path(dir, "b_parts")), recursive = TRUE)
        writeLines(offset, paste0(path, ".aux.xml"))
        expect_error(run_bioclim(r, filename = path),
                     paste0("^bioclim\\(\\): ", path, "[.]aux[.]xml exists; use overwrite = TRUE"),
                     label = label)
        run_bioclim(r, filename = path, overwrite = TRUE)
        expect_identical(read(path), want, label = label)

        # Layer times kept beside the file by terra 1.7 go with it.
        timed <- ombrelux::bioclim_years(r$tmin, r$tmax, r$prec, years = 2001,
                                         filename = path, overwrite = TRUE)
        expect_identical(unique(terra::time(timed)), 2001L, label = label)
        run_bioclim(r, filename = path, overwrite = TRUE)
        expect_true(all(is.na(terra::time(terra::rast(path)))), label = label)
        expect_identical(read(path), want, label = label)
        expect_identical(grep("[.]aux[.]|-incomplete-", written(dir), value = TRUE),
                         character(0), label = label)
        unlink(c(path, paste0(path, ".bak"), file.path(dir, "b_parts")), recursive = TRUE)
      })
    }
  }
})

test_that("a failed move into place leaves the earlier file with its own sidecars", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "b.tif")
  for (f in c(path, paste0(path, c(".aux.xml", ".aux.json", ".ovr", ".msk")))) writeLines(f, f)
  before <- tools::md5sum(list.files(dir, full.names = TRUE))
  expect_error(ombrelux:::move_into_place(file.path(dir, ".gone.tif"), path, "bioclim"),
               "^bioclim\\(\\): cannot write .*b[.]tif: cannot move the finished result into place")
  expect_identical(tools::md5sum(list.files(dir, all.files = TRUE, no.. = TRUE,
                                            full.names = TRUE)), before)
})

test_that("two names differing only in case never share a folder of parts", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0)
  first <- run_bioclim(r, filename = file.path(dir, "a.vrt"))
  want <- terra::values(first)
  parts <- file.path(dir, "a_parts")
  kept <- tools::md5sum(list.files(parts, all.files = TRUE, full.names = TRUE, no.. = TRUE))
  other <- lapply(r, function(x) x + 1)
  for (overwrite in c(FALSE, TRUE)) {
    expect_error(run_bioclim(other, filename = file.path(dir, "a.VRT"), overwrite = overwrite),
                 paste0("^bioclim\\(\\): the folder ", parts, " holds the parts of a[.]vrt, not of a[.]VRT"),
                 label = overwrite)
  }
  expect_identical(terra::values(terra::rast(file.path(dir, "a.vrt"))), want)
  expect_identical(tools::md5sum(list.files(parts, all.files = TRUE, full.names = TRUE, no.. = TRUE)), kept)
  # Its own name again, in its own case, replaces it.
  again <- run_bioclim(other, filename = file.path(dir, "a.vrt"), overwrite = TRUE)
  expect_identical(terra::values(again), terra::values(run_bioclim(other)))
})

test_that("a destination that cannot be written is refused before computing, saying why", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0)
  template <- terra::rast(r$tmin, nlyrs = 19)
  never <- package_block(function(inputs, row, nrows, args) stop("computed"))
  dir.create(file.path(dir, "f.tif"))
  dir.create(file.path(dir, "folder"))
  file.create(file.path(dir, "g_parts"))
  long <- function(n, ext, char = "x") paste0(strrep(char, n - nchar(ext)), ext)
  too_long <- "the name of `filename` is too long for the file system: .* has %d bytes.* at most 218 bytes"
  cases <- data.frame(
    f = c("f.tif", "folder", "g.vrt", long(234, ".tif"), long(219, ".vrt"),
          # 224 bytes in 112 characters.
          long(114, ".tif", "\u00e9")),
    error = c(paste0("`filename` must name a file; ", dir, "/f.tif is a folder"),
              paste0("`filename` must name a file; ", dir, "/folder is a folder"),
              paste0(dir, "/g_parts, the folder the parts of g[.]vrt go to, is a file"),
              sprintf(too_long, 234), sprintf(too_long, 219), sprintf(too_long, 224)))
  for (i in seq_len(nrow(cases))) {
    for (overwrite in c(FALSE, TRUE)) {
      expect_error(ombrelux:::run_blocks(template, r, never, list(), "bioclim",
                                         filename = file.path(dir, cases$f[i]),
                                         overwrite = overwrite),
                   paste0("^bioclim\\(\\): ", cases$error[i]),
                   class = "ombrelux_error", label = paste(cases$f[i], overwrite))
    }
  }
  expect_setequal(written(dir), c("f.tif", "folder", "g_parts"))
})

test_that("the longest name that fits is written whole, by one session or by workers", {
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0, steps = 4)
  want <- terra::values(run_bioclim(r))
  for (workers in c(1, 2)) {
    for (ext in c(".tif", ".vrt")) {
      local({
        if (workers > 1) local_workers(workers)
        path <- file.path(dir, paste0(strrep("x", 218 - nchar(ext)), ext))
        out <- run_bioclim(r, filename = path)
        expect_identical(terra::values(out), want, label = paste(workers, ext))
        out <- run_bioclim(r, filename = path, overwrite = TRUE)
        expect_identical(terra::values(out), want, label = paste(workers, ext))
        unlink(c(path, sub("[.]vrt$", "_parts", path)), recursive = TRUE)
      })
    }
  }
  expect_identical(written(dir), character(0))
})

test_that("a temporary result needs only terra's temporary folder, not its parent, to take files", {
  dir <- withr::local_tempdir()
  r <- climate_files(dir)
  local_terra_options(progress = 0)
  want <- terra::values(run_bioclim(r))
  # A writable folder in a read-only one, as a job's own folder in a shared
  # scratch space.
  parent <- local_mount("1m")
  terra_tmp <- file.path(parent, "job")
  dir.create(terra_tmp)
  if (!identical(system2("mount", c("-o", "remount,ro", parent)), 0L)) {
    skip("cannot remount read-only here")
  }
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=1m", "tmpfs", terra_tmp))
  if (!identical(mounted, 0L)) skip("cannot mount a small file system here")
  withr::defer(system2("umount", c("-l", terra_tmp)))
  local_terra_options(tempdir = terra_tmp, todisk = TRUE)
  out <- run_bioclim(r)
  expect_identical(dirname(terra::sources(out)), terra_tmp)
  expect_identical(terra::values(out), want)
})
