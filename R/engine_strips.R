# Strips, each a run of consecutive blocks computed by one process: here, or
# on a worker that writes its own part. A strip's blocks, their status and
# the raster a part is written to; the inputs opened for reading.

# Computes the strips, each a run of consecutive blocks: here, one after the
# other, or on the workers, a strip per worker at a time. `to` says where
# they go: NULL returns the values; list(path, filetype) writes the one strip
# to that file; list(dir, parts) writes strip i to dir/parts[i]; either with
# `shown`, the user's name for the result in errors. The progress bar counts
# blocks of `bar_rows` rows.
run_strips <- function(template, inputs, block_fun, args, strips, workers, fn,
                       to, wopt, bar_rows) {
  geometry <- strip_geometry(template)
  targets <- lapply(seq_along(strips), function(i) strip_target(to, i))
  if (workers == 1L) {
    opened <- tryCatch(open_inputs(inputs), error = function(e) {
      stop_in(fn, "cannot read the inputs: ", conditionMessage(e))
    })
    bar <- progress_bar(nrow(template) / bar_rows, wopt)
    on.exit({
      stop_reading(opened)
      if (!is.null(bar)) close(bar)
    })
    done_rows <- 0
    tick <- function(nrows) {
      done_rows <<- done_rows + nrows
      if (!is.null(bar)) utils::setTxtProgressBar(bar, done_rows / bar_rows)
    }
    return(lapply(seq_along(strips), function(i) {
      compute_strip(inputs, block_fun, args, strips[[i]], geometry,
                    targets[[i]], wopt, fn, tick)
    }))
  }
  job <- worker_job(inputs, strip_on_worker,
                    list(block_fun = block_fun, args = args,
                         geometry = geometry, wopt = worker_options(wopt),
                         fn = fn))
  tasks <- lapply(seq_along(strips), function(i) {
    list(strip = strips[[i]], target = targets[[i]])
  })
  done <- vector("list", length(strips))
  run_on_workers(job, tasks, workers, fn,
                 what = vapply(strips, strip_rows, ""),
                 size = vapply(strips, function(s) s$nrows / bar_rows, 0),
                 keep = function(i, value) done[[i]] <<- value, wopt = wopt)
  done
}

# On a worker: one strip of the job, on inputs it has reopened.
strip_on_worker <- function(inputs, task, context) {
  compute_strip(inputs, context$block_fun, context$args, task$strip,
                context$geometry, task$target, context$wopt, context$fn)
}

# Workers already fill the cores, and a forked worker (future's multicore)
# that asks GDAL for its threads waits forever on the pool of the process it
# was forked from: each worker compresses with one thread. Nor would a
# progress bar per strip, relayed by future, say how far the run is: the
# session shows one for the whole run.
worker_options <- function(wopt) {
  gdal <- wopt[["gdal"]]
  wopt[["gdal"]] <- c(gdal[!grepl("^NUM_THREADS=", gdal, ignore.case = TRUE)],
                      "NUM_THREADS=1")
  wopt[["progress"]] <- 0
  wopt
}

strip_rows <- function(strip) {
  sprintf("rows %d to %d", strip$row, strip$row + strip$nrows - 1L)
}

# Where strip i goes: NULL (values back), or a file and its format. A part
# is written under a temporary name of its own and renamed when complete; the
# one file of a single session is itself the temporary name of the result.
strip_target <- function(to, i) {
  if (is.null(to)) return(NULL)
  if (!is.null(to$path)) {
    return(list(path = to$path, filetype = to$filetype, part = FALSE,
                shown = to$shown))
  }
  list(path = file.path(to$dir, to$parts[i]), filetype = "GTiff", part = TRUE,
       shown = to$shown)
}

# Computes a strip's blocks, calling tick(nrows) after each; returns
# list(status, values) with the values only when there is no file to write
# them to, and with the layout of a part it wrote.
compute_strip <- function(inputs, block_fun, args, strip, geometry, target,
                          wopt, fn, tick = function(nrows) NULL) {
  status <- numeric(0)
  cells <- geometry$ncol * geometry$nlyr
  if (is.null(target)) {
    values <- vector("list", length(strip$blocks))
    for (b in seq_along(strip$blocks)) {
      out <- run_block(block_fun, inputs, strip$blocks[[b]], args, cells, fn)
      status <- add_status(status, out$status)
      values[[b]] <- out$values
      tick(strip$blocks[[b]][2L])
    }
    return(list(status = status, values = values))
  }

  out_strip <- strip_raster(geometry, strip$row, strip$nrows)
  path <- if (target$part) temporary_name(target$path) else target$path
  options <- wopt
  if (!is.null(target$filetype)) options$filetype <- target$filetype
  # terra would count its own blocks for a bar of its own: the run has one.
  options$progress <- 0
  writing <- FALSE
  on.exit({
    if (writing) try(terra::writeStop(out_strip), silent = TRUE)
    if (target$part) remove_with_sidecars(path)
  })
  strictly(do.call(terra::writeStart,
                   c(list(out_strip, filename = path, overwrite = TRUE), options)),
           target$shown, fn)
  writing <- TRUE
  for (block in strip$blocks) {
    out <- run_block(block_fun, inputs, block, args, cells, fn)
    status <- add_status(status, out$status)
    strictly(terra::writeValues(out_strip, out$values, block[1L] - strip$row + 1L,
                                block[2L]), target$shown, fn)
    tick(block[2L])
  }
  writing <- FALSE
  strictly(terra::writeStop(out_strip), target$shown, fn)
  if (!target$part) return(list(status = status))
  move_into_place(path, target$path, fn)
  # Read here, where the part is at hand, so that the session can join the
  # parts without opening any.
  list(status = status, layout = part_layout(target$path))
}

# One block, whose errors name its rows.
run_block <- function(block_fun, inputs, block, args, cells_per_row, fn) {
  last <- block[1L] + block[2L] - 1L
  # One handler: R nests tryCatch()'s handlers, so a stop() in a handler
  # for the package's own errors would be caught by one for all errors.
  out <- tryCatch(block_fun(inputs, block[1L], block[2L], args),
                  error = function(e) {
                    if (inherits(e, "ombrelux_error")) stop(e)
                    stop_in(fn, sprintf("computing rows %d to %d failed: %s",
                                        block[1L], last, conditionMessage(e)))
                  })
  if (!is.list(out)) out <- list(values = out)
  if (!is.double(out$values) || length(out$values) != cells_per_row * block[2L]) {
    stop_in(fn, sprintf("the block of rows %d to %d gave %d values instead of %s.",
                        block[1L], last, length(out$values),
                        format(cells_per_row * block[2L])))
  }
  out
}

add_status <- function(total, status) {
  if (length(status) == 0L) return(total)
  for (name in names(status)) {
    total[name] <- if (is.na(total[name])) status[[name]] else total[[name]] + status[[name]]
  }
  total
}

sum_status <- function(done) {
  Reduce(add_status, lapply(done, `[[`, "status"), numeric(0))
}

# The whole result from the values of its strips, each a list of blocks
# holding the block's cells layer after layer.
assemble_in_memory <- function(template, done) {
  nlyr <- terra::nlyr(template)
  blocks <- unlist(lapply(done, `[[`, "values"), recursive = FALSE)
  per_layer <- lapply(blocks, function(v) matrix(v, ncol = nlyr))
  m <- do.call(rbind, per_layer)
  out <- terra::rast(template)
  out <- terra::setValues(out, m)
  names(out) <- names(template)
  out
}

# What a worker needs to make the raster of its strip.
strip_geometry <- function(template) {
  list(ncol = ncol(template), nlyr = terra::nlyr(template),
       names = names(template), xmin = terra::xmin(template),
       xmax = terra::xmax(template), ymax = terra::ymax(template),
       yres = terra::yres(template), crs = terra::crs(template),
       time = file_times(layer_times(template)))
}

# Layer times as the files are given them. terra 1.7 keeps years as
# seconds since 1970 in a 32-bit number: years after 2037 are unreadable
# in its own files and years before 1970 come back as 1970. Where terra
# cannot read such years back, they go to files as the raw numbers, and
# open_result() stamps the template's on the raster it returns.
file_times <- function(times) {
  if (is.null(times) || times$step != "years") return(times)
  years <- as.numeric(times$values)
  if (all(is.na(years) | (years >= 1970 & years <= 2037)) || years_round_trip()) {
    return(times)
  }
  list(values = years, step = "raw")
}

# Whether this terra reads back the years 1900 and 2100 it writes to a
# GeoTIFF; asked once a session.
years_round_trip <- function() {
  if (is.null(terra_years$ok)) {
    f <- tempfile(fileext = ".tif")
    on.exit(unlink(c(f, paste0(f, ".aux.json"), paste0(f, ".aux.xml"))))
    r <- terra::rast(nrows = 1, ncols = 1, nlyrs = 2, vals = 0)
    terra::time(r, tstep = "years") <- c(1900, 2100)
    terra_years$ok <- tryCatch({
      terra::writeRaster(r, f, datatype = "INT1U")
      identical(as.numeric(terra::time(terra::rast(f))), c(1900, 2100))
    }, warning = function(w) FALSE, error = function(e) FALSE)
  }
  terra_years$ok
}

terra_years <- new.env(parent = emptyenv())

# The layer times of a raster and their step, as terra keeps them in the
# files it writes; NULL when it has none.
layer_times <- function(x) {
  info <- terra::timeInfo(x)
  if (!isTRUE(info$time[1L])) return(NULL)
  list(values = terra::time(x), step = info$step[1L])
}

set_layer_times <- function(x, times) {
  if (!is.null(times)) terra::time(x, tstep = times$step) <- times$values
  x
}

strip_raster <- function(g, row, nrows) {
  top <- g$ymax - (row - 1) * g$yres
  r <- terra::rast(nrows = nrows, ncols = g$ncol, nlyrs = g$nlyr,
                   xmin = g$xmin, xmax = g$xmax, ymin = top - nrows * g$yres,
                   ymax = top, crs = g$crs)
  names(r) <- g$names
  set_layer_times(r, g$time)
}

# Strips to cut a run's blocks into: one for one session; on workers
# `per_worker` per worker (four for most runs, which even out land and sea;
# one where reading dominates and reopening the inputs costs much), but on
# a batchtools plan one per worker and never more, since each strip is a
# job and each job a round trip through the scheduler. Option
# `ombrelux.strips` asks for a number.
strip_count <- function(blocks, workers, per_worker, fn) {
  if (workers == 1L) return(1L)
  jobs <- on_batchtools()
  n <- if (jobs) workers else per_worker * workers
  wanted <- getOption("ombrelux.strips")
  if (!is.null(wanted)) {
    if (!(is.numeric(wanted) && length(wanted) == 1L && !is.na(wanted) &&
          wanted >= 1 && wanted == round(wanted))) {
      stop_in(fn, sprintf("option `ombrelux.strips` must be one whole number of at least 1 (the strips to cut a run on workers into); it is %s.",
                          show_value(wanted)))
    }
    n <- if (jobs) min(wanted, workers) else wanted
  }
  as.integer(min(length(blocks), n))
}

group_blocks <- function(blocks, n) {
  groups <- split(seq_along(blocks), ceiling(seq_along(blocks) * n / length(blocks)))
  lapply(unname(groups), function(g) {
    first <- blocks[[g[1L]]][1L]
    last <- blocks[[g[length(g)]]]
    list(row = first, nrows = last[1L] + last[2L] - first, blocks = blocks[g])
  })
}

# Starts reading each input once: the same raster may be given for two
# arguments, and terra warns when a source is opened twice. Only the same
# object counts as the same: two rasters opened from one file are read
# separately. Returns the rasters opened, for stop_reading().
open_inputs <- function(inputs) {
  opened <- list()
  for (x in inputs) {
    seen <- any(vapply(opened, function(o) identical(o, x), logical(1)))
    if (!seen) {
      start_rows(x)
      opened <- c(opened, list(x))
    }
  }
  opened
}

stop_reading <- function(opened) {
  for (x in opened) stop_rows(x)
}
