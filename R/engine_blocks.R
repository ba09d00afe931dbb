# The block engine under the raster functions: cuts the output into blocks of
# whole rows, groups them into strips, computes them here or on future
# workers, and hands the result to its destination.
#
# A block function is called as
#
#   block_fun(inputs, row, nrows, args)
#
#   inputs  the named list of SpatRasters given to run_blocks(), open for
#           reading (terra::readValues()); on a worker, reopened from their
#           files there.
#   row, nrows
#           the block: output rows row .. row + nrows - 1, whole rows.
#   args    the list given to run_blocks(), unchanged (sent to each worker
#           once per run).
#
# and returns the block's cells as a double vector of length
# ncol(template) * nrows * nlyr(template): terra's cell order (along each row,
# rows from the top) within a layer, layer after layer. Or it returns
# list(values = that vector, status = <named numbers>): the engine adds up the
# status name by name over all blocks and workers (counts of suspect input,
# say) and hands the sums back once. A block function may run in another R
# process, so it uses only its arguments and functions of installed packages.
#
# `protect` lists the SpatRasters whose files the destination must not
# replace: the inputs, and those of the caller's inputs that the blocks do
# not read.
#
# run_blocks() returns list(raster = <SpatRaster with the template's geometry,
# layer count and names>, status = <summed status, a named numeric vector,
# empty when no block reported any>). Its errors start with "fn(): ", `fn`
# being the exported function's name.
#
# Routes to the result, all giving the same numbers for one data type:
# - no filename, and the result fits in memory: in memory (doubles);
# - one session to a file other than .vrt: written directly under a
#   temporary name beside `filename`, then renamed;
# - otherwise parts: GeoTIFF strips of whole rows, each written by the
#   process that computed it, in a temporary folder beside the result; then
#   a .vrt `filename` gets a VRT over them (the parts kept in the folder
#   "<name>_parts" beside it), any other `filename` the parts merged into it,
#   and no filename a VRT over parts in terra's temporary folder.
#
# A .nc `filename` gets one NetCDF variable per layer, named as the layers,
# unless `netcdf` names the variable of each layer (with their long names,
# units and time: see netcdf_layout()); the layers of one variable lie along
# its time dimension. The template's layer times go into every file.

run_blocks <- function(template, inputs, block_fun, args = list(), fn,
                       filename = "", overwrite = FALSE, wopt = list(),
                       copies = 1, min_rows = 1, netcdf = NULL,
                       protect = inputs) {
  dest <- destination(filename, overwrite, protect, wopt, fn,
                      fits = fits_in_memory(template, copies))
  if (dest$format == "netCDF") {
    dest$netcdf <- netcdf_layout(template, netcdf, dest$wopt, fn)
    # Its parts are read back a variable at a time.
    dest$wopt[["gdal"]] <- "INTERLEAVE=BAND"
  }
  workers <- block_workers(inputs, nrow(template))
  blocks <- plan_blocks(template, block_rows(template, copies, workers,
                                             min_rows, dest$wopt))
  # Progress is counted in the blocks one session would take, so that the
  # bar's rule does not depend on how finely the workers' strips are cut.
  bar_rows <- block_rows(template, copies, 1L, min_rows, dest$wopt)
  if (dest$in_memory) {
    done <- run_strips(template, inputs, block_fun, args,
                       group_blocks(blocks, strip_count(blocks, workers, fn)),
                       workers, fn, NULL, dest$wopt, bar_rows)
    return(list(raster = assemble_in_memory(template, done),
                status = sum_status(done)))
  }
  direct <- workers == 1L && dest$format == "GTiff" && !dest$temporary_result
  probe_destination(template, dest, parts = !direct, fn)
  if (direct) {
    return(write_direct(template, inputs, block_fun, args, blocks, fn, dest,
                        bar_rows))
  }
  write_parts(template, inputs, block_fun, args, blocks, workers, fn, dest,
              bar_rows)
}

# One session straight to the destination format, under its temporary name.
write_direct <- function(template, inputs, block_fun, args, blocks, fn, dest,
                         bar_rows) {
  strip <- list(row = 1L, nrows = nrow(template), blocks = blocks)
  on.exit(remove_with_sidecars(dest$temporary))
  done <- run_strips(template, inputs, block_fun, args, list(strip), 1L, fn,
                     list(path = dest$temporary, filetype = "GTiff",
                          shown = shown_result(dest)),
                     dest$wopt, bar_rows)
  move_into_place(dest$temporary, dest$path, fn, dest$overwrite)
  list(raster = open_result(dest$path, template), status = sum_status(done))
}

# Parts in a temporary folder, then a VRT over them or one merged file.
write_parts <- function(template, inputs, block_fun, args, blocks, workers,
                        fn, dest, bar_rows) {
  strips <- group_blocks(blocks, strip_count(blocks, workers, fn))
  paths <- start_parts(dest, length(strips), fn)
  kept <- FALSE
  on.exit(if (!kept) discard_parts(dest, paths))
  dir <- dest$parts_temporary
  parts <- basename(paths)
  done <- run_strips(template, inputs, block_fun, args, strips, workers, fn,
                     list(dir = dir, parts = parts, shown = shown_result(dest)),
                     dest$wopt, bar_rows)
  status <- sum_status(done)
  layouts <- lapply(done, `[[`, "layout")

  if (dest$temporary_result) {
    write_vrt(paths, dest$temporary, template, strips, layouts, fn)
    kept <- TRUE
    return(list(raster = open_result(dest$temporary, template), status = status))
  }
  if (dest$vrt) {
    publish_vrt(dir, parts, dest, template, strips, layouts, fn)
    kept <- TRUE
    return(list(raster = open_result(dest$path, template), status = status))
  }
  vrt <- file.path(dir, "merged.vrt")
  write_vrt(paths, vrt, template, strips, layouts, fn, shown = dest$path)
  on.exit(remove_with_sidecars(dest$temporary), add = TRUE)
  merge_parts(vrt, dest, template, fn)
  move_into_place(dest$temporary, dest$path, fn, dest$overwrite)
  list(raster = open_result(dest$path, template, dest$netcdf), status = status)
}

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
       time = layer_times(template))
}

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

# Blocks as c(first row, number of rows).
plan_blocks <- function(template, rows) {
  n <- nrow(template)
  starts <- seq(1L, n, by = rows)
  lapply(starts, function(s) c(s, min(rows, n - s + 1L)))
}

# Strips to cut a run's blocks into: one for one session; on workers four
# per worker, which even out land and sea, but on a batchtools plan one per
# worker and never more, since each strip is a job and each job a round
# trip through the scheduler. Option `ombrelux.strips` asks for a number.
strip_count <- function(blocks, workers, fn) {
  if (workers == 1L) return(1L)
  jobs <- on_batchtools()
  n <- if (jobs) workers else 4L * workers
  wanted <- getOption("ombrelux.strips")
  if (!is.null(wanted)) {
    if (!(is.numeric(wanted) && length(wanted) == 1L && !is.na(wanted) &&
          wanted >= 1 && wanted == round(wanted))) {
      stop_in(fn, sprintf("option `ombrelux.strips` must be one whole number of at least 1; it is %s.",
                          describe(wanted)))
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

# Cells of one layer a block holds at most: larger blocks read and compute
# more slowly, touching fresh memory.
block_cells <- 2^18

# Rows of `ncol` columns that make a block of at most block_cells cells.
rows_per_block <- function(ncol) {
  max(1, floor(block_cells / ncol), na.rm = TRUE)
}

# Rows per block: blocks of about block_cells cells spanning whole tiles of
# tiled inputs, fewer where terra's memory options or `steps` ask for it.
# `copies` is the doubles held per cell and output layer while a block is
# worked on.
block_rows <- function(template, copies, workers, min_rows, wopt) {
  ncol <- ncol(template)
  rows <- max(rows_per_block(ncol), min_rows)
  if (rows >= min_rows) rows <- floor(rows / min_rows) * min_rows
  per_row <- workers * copies * terra::nlyr(template) * 8 * ncol
  rows <- min(rows, max(1, floor(memory_for_terra() / per_row)))
  # Four strips or more per worker, so that none waits long for the last.
  if (workers > 1L) {
    rows <- min(rows, max(min_rows, ceiling(nrow(template) / (4 * workers))))
  }
  steps <- max(wopt[["steps"]], terra::terraOptions(print = FALSE)$steps)
  if (steps > 0) rows <- min(rows, ceiling(nrow(template) / steps))
  as.integer(max(1, min(rows, nrow(template))))
}

# Bytes terra's memory options allow this session.
memory_for_terra <- function() {
  opt <- terra::terraOptions(print = FALSE)
  free <- terra::free_RAM() * 1024 * opt$memfrac
  if (is.numeric(opt$memmax) && opt$memmax > 0) free <- min(free, opt$memmax * 2^30)
  free
}

# The result, its block values and the raster made from them, held at once.
fits_in_memory <- function(template, copies) {
  if (isTRUE(terra::terraOptions(print = FALSE)$todisk)) return(FALSE)
  bytes <- terra::ncell(template) * terra::nlyr(template) * 8
  bytes * (3 + copies / 4) <= memory_for_terra()
}
