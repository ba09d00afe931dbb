# The block engine under the raster functions: cuts the output into blocks of
# whole rows, computes them here or on future workers, and writes the result
# so that no file appears under the user's name until it is complete.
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

run_blocks <- function(template, inputs, block_fun, args = list(), fn,
                       filename = "", overwrite = FALSE, wopt = list(),
                       copies = 1, min_rows = 1) {
  check_filename(filename, fn)
  check_flag(overwrite, "overwrite", fn)
  wopt <- write_options(wopt, list(), fn)
  workers <- block_workers(inputs, nrow(template))
  blocks <- plan_blocks(template, block_rows(template, copies, workers,
                                             min_rows, wopt))
  in_memory <- filename == "" && !isTRUE(wopt[["todisk"]]) &&
    fits_in_memory(template, copies)
  if (filename != "") filename <- check_destination(filename, overwrite, inputs, fn)

  if (in_memory) {
    done <- run_strips(template, inputs, block_fun, args,
                       group_blocks(blocks, strip_count(blocks, workers)),
                       workers, fn, NULL, wopt)
    return(list(raster = assemble_in_memory(template, done),
                status = sum_status(done)))
  }
  if (workers == 1L && !is_vrt(filename) && filename != "") {
    return(write_direct(template, inputs, block_fun, args, blocks, fn,
                        filename, wopt))
  }
  write_parts(template, inputs, block_fun, args, blocks, workers, fn,
              filename, overwrite, wopt)
}

# One session straight to the destination format, under a temporary name.
write_direct <- function(template, inputs, block_fun, args, blocks, fn,
                         filename, wopt) {
  strip <- list(row = 1L, nrows = nrow(template), blocks = blocks)
  tmp <- temporary_name(filename)
  on.exit(remove_with_sidecars(tmp))
  done <- run_strips(template, inputs, block_fun, args, list(strip), 1L, fn,
                     list(path = tmp, filetype = wopt[["filetype"]]), wopt)
  move_into_place(tmp, filename, fn)
  list(raster = open_result(filename, template), status = sum_status(done))
}

write_parts <- function(template, inputs, block_fun, args, blocks, workers,
                        fn, filename, overwrite, wopt) {
  dir <- if (filename == "") {
    tempfile("blocks_", terra::terraOptions(print = FALSE)$tempdir)
  } else {
    temporary_name(filename, ".parts")
  }
  if (!dir.create(dir)) {
    engine_stop(fn, "cannot create the folder %s for the parts of the result.",
                dir)
  }
  kept <- FALSE
  on.exit(if (!kept) unlink(dir, recursive = TRUE))
  strips <- group_blocks(blocks, strip_count(blocks, workers))
  parts <- sprintf("part-%0*d.tif", nchar(length(strips)), seq_along(strips))
  done <- run_strips(template, inputs, block_fun, args, strips, workers, fn,
                     list(dir = dir, parts = parts), wopt)
  status <- sum_status(done)
  layouts <- lapply(done, `[[`, "layout")

  if (filename == "") {
    vrt <- file.path(dir, "result.vrt")
    write_vrt(file.path(dir, parts), vrt, template, strips, layouts, fn)
    kept <- TRUE
    return(list(raster = open_result(vrt, template), status = status))
  }
  if (is_vrt(filename)) {
    publish_vrt(dir, parts, filename, template, strips, layouts, fn)
    kept <- TRUE
    return(list(raster = open_result(filename, template), status = status))
  }
  vrt <- file.path(dir, "merged.vrt")
  write_vrt(file.path(dir, parts), vrt, template, strips, layouts, fn)
  tmp <- temporary_name(filename)
  on.exit(remove_with_sidecars(tmp), add = TRUE)
  merge_parts(vrt, tmp, wopt, fn)
  move_into_place(tmp, filename, fn)
  list(raster = open_result(filename, template), status = status)
}

# Computes the strips, each a run of consecutive blocks: here, one after the
# other, or on the workers, a strip per worker at a time. `to` says where
# they go: NULL returns the values; list(path, filetype) writes the one strip
# to that file; list(dir, parts) writes strip i to dir/parts[i].
run_strips <- function(template, inputs, block_fun, args, strips, workers, fn,
                       to, wopt) {
  geometry <- strip_geometry(template)
  if (workers == 1L) {
    opened <- tryCatch(open_inputs(inputs), error = function(e) {
      engine_stop(fn, "cannot read the inputs: %s", conditionMessage(e))
    })
    on.exit(for (x in opened) terra::readStop(x))
    return(lapply(seq_along(strips), function(i) {
      compute_strip(inputs, block_fun, args, strips[[i]], geometry,
                    strip_target(to, i), wopt, fn)
    }))
  }
  # Serialized once for all strips; a SpatRaster cannot travel, so the
  # inputs go packed as their file names and each worker reopens them.
  job <- serialize(list(packed = lapply(inputs, terra::wrap, proxy = TRUE),
                        block_fun = block_fun, args = args,
                        geometry = geometry, wopt = wopt, fn = fn), NULL)
  targets <- lapply(seq_along(strips), function(i) strip_target(to, i))
  run_on_workers(job, strips, targets, workers, fn, progress_bar(strips, wopt))
}

# The bar the session shows while workers compute (each worker's own is
# off): like terra's, only when the run takes more blocks than terra's
# `progress` option (or the `progress` write option) says. NULL for none.
progress_bar <- function(strips, wopt) {
  progress <- wopt[["progress"]]
  if (is.null(progress)) progress <- terra::terraOptions(print = FALSE)$progress
  blocks <- sum(vapply(strips, function(s) length(s$blocks), 0))
  if (!is.numeric(progress) || length(progress) != 1L || is.na(progress) ||
      progress <= 0 || blocks <= progress) {
    return(NULL)
  }
  utils::txtProgressBar(min = 0, max = blocks, style = 3)
}

# Where strip i goes: NULL (values back), or a file and its format.
strip_target <- function(to, i) {
  if (is.null(to)) return(NULL)
  if (!is.null(to$path)) return(list(path = to$path, filetype = to$filetype))
  list(path = file.path(to$dir, to$parts[i]), filetype = "GTiff")
}

# Keeps one strip under way per worker, taking each result as it comes, so
# the session only hands out row ranges and gathers small statuses.
run_on_workers <- function(job, strips, targets, workers, fn, bar = NULL) {
  # The call carries its function and arguments as values: a future given
  # its globals as a list takes tens of milliseconds to launch with older
  # future releases, one this way, and the session launches every strip.
  launch <- function(i) {
    future::future(as.call(list(compute_packed_strip, job, strips[[i]], targets[[i]])),
                   substitute = FALSE, globals = FALSE, packages = "ombrelux",
                   seed = NULL)
  }
  done <- vector("list", length(strips))
  under_way <- list()
  # After an error or an interrupt, wait for the strips under way, so that
  # no worker still writes into a folder about to be removed and the next
  # call finds the workers free.
  on.exit({
    for (u in under_way) {
      suppressWarnings(try(future::value(u$future), silent = TRUE))
    }
    if (!is.null(bar)) close(bar)
  })
  finished <- 0
  next_strip <- 1L
  while (next_strip <= length(strips) || length(under_way) > 0L) {
    while (next_strip <= length(strips) && length(under_way) < workers) {
      f <- tryCatch(launch(next_strip), FutureError = function(e) e)
      if (inherits(f, "FutureError")) {
        # A worker found dead on launch: name the strip it was computing.
        polled <- lapply(under_way, function(u) poll_strip(u$future))
        dead <- which(vapply(polled, `[[`, "", "state") == "died")
        if (length(dead) == 0L) {
          strip_failed(list(state = "died", error = f), strips[[next_strip]],
                       under_way, fn)
        }
        strip <- strips[[under_way[[dead[1L]]]$i]]
        under_way <- under_way[-dead]
        strip_failed(polled[[dead[1L]]], strip, under_way, fn)
      }
      under_way[[length(under_way) + 1L]] <- list(i = next_strip, future = f)
      next_strip <- next_strip + 1L
    }
    polled <- lapply(under_way, function(u) poll_strip(u$future))
    state <- vapply(polled, `[[`, "", "state")
    if (all(state == "running")) {
      Sys.sleep(0.005)
      next
    }
    failed <- which(state != "running" & state != "done")
    if (length(failed) > 0L) {
      k <- failed[1L]
      strip <- strips[[under_way[[k]]$i]]
      under_way <- under_way[-failed]
      strip_failed(polled[[k]], strip, under_way, fn)
    }
    for (k in which(state == "done")) {
      i <- under_way[[k]]$i
      done[[i]] <- polled[[k]]$value
      finished <- finished + length(strips[[i]]$blocks)
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, finished)
    under_way <- under_way[state == "running"]
  }
  done
}

# A strip's state without waiting: "running", "done" (with its value),
# "failed" (with the error) or "died" (its worker is gone).
poll_strip <- function(f) {
  tryCatch({
    if (!future::resolved(f)) return(list(state = "running"))
    list(state = "done", value = future::value(f))
  }, FutureError = function(e) {
    list(state = "died", error = e)
  }, error = function(e) {
    list(state = "failed", error = e)
  })
}

# Stops with an error from the package that names the strip's rows. A worker
# that died leaves the plan's workers broken: once the other strips under way
# are finished they are started afresh, so that the next call works.
strip_failed <- function(polled, strip, under_way, fn) {
  rows <- sprintf("rows %d to %d", strip$row, strip$row + strip$nrows - 1L)
  e <- polled$error
  if (polled$state == "failed") {
    if (inherits(e, "ombrelux_raster_error")) stop(e)
    engine_stop(fn, "computing %s on a worker failed: %s", rows,
                conditionMessage(e))
  }
  for (u in under_way) suppressWarnings(try(future::value(u$future), silent = TRUE))
  restarted <- tryCatch({
    # Set again, the plan replaces its workers; evaluated first, since
    # plan() reads an unevaluated argument as the strategy itself.
    strategies <- future::plan("list")
    future::plan(strategies)
    TRUE
  }, error = function(e) FALSE)
  then <- if (restarted) {
    "The workers of the future plan have been started afresh."
  } else {
    "Start the workers afresh with `p <- future::plan(\"list\"); future::plan(p)` before the next call."
  }
  # future's first line says which worker; the rest is its troubleshooting.
  engine_stop(fn, "a worker died while computing %s (%s). %s", rows,
              sub("[.]?\\s*(Post-mortem|\n).*", "", conditionMessage(e)), then)
}

# On a worker: reopens the inputs from their files and computes one strip.
compute_packed_strip <- function(job, strip, target) {
  job <- unserialize(job)
  inputs <- lapply(job$packed, terra::unwrap)
  opened <- open_inputs(inputs)
  on.exit(for (x in opened) terra::readStop(x))
  compute_strip(inputs, job$block_fun, job$args, strip, job$geometry, target,
                worker_options(job$wopt), job$fn)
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

# Computes a strip's blocks; returns list(status, values) with the values
# only when there is no file to write them to. A file is written under a
# temporary name and renamed when complete.
compute_strip <- function(inputs, block_fun, args, strip, geometry, target,
                          wopt, fn) {
  status <- numeric(0)
  cells <- geometry$ncol * geometry$nlyr
  if (is.null(target)) {
    values <- vector("list", length(strip$blocks))
    for (b in seq_along(strip$blocks)) {
      out <- run_block(block_fun, inputs, strip$blocks[[b]], args, cells, fn)
      status <- add_status(status, out$status)
      values[[b]] <- out$values
    }
    return(list(status = status, values = values))
  }

  out_strip <- strip_raster(geometry, strip$row, strip$nrows)
  tmp <- temporary_name(target$path)
  options <- wopt
  if (!is.null(target$filetype)) options$filetype <- target$filetype
  writing <- FALSE
  on.exit({
    if (writing) try(terra::writeStop(out_strip), silent = TRUE)
    remove_with_sidecars(tmp)
  })
  tryCatch(do.call(terra::writeStart,
                   c(list(out_strip, filename = tmp, overwrite = TRUE), options)),
           error = function(e) {
             engine_stop(fn, "cannot write %s: %s", target$path,
                         conditionMessage(e))
           })
  writing <- TRUE
  for (block in strip$blocks) {
    out <- run_block(block_fun, inputs, block, args, cells, fn)
    status <- add_status(status, out$status)
    terra::writeValues(out_strip, out$values, block[1L] - strip$row + 1L,
                       block[2L])
  }
  writing <- FALSE
  terra::writeStop(out_strip)
  move_into_place(tmp, target$path, fn)
  # Read here, where the part is at hand, so that the session can join the
  # parts without opening any.
  list(status = status, layout = part_layout(target$path))
}

# One block, whose errors name its rows.
run_block <- function(block_fun, inputs, block, args, cells_per_row, fn) {
  last <- block[1L] + block[2L] - 1L
  out <- tryCatch(block_fun(inputs, block[1L], block[2L], args),
                  ombrelux_raster_error = function(e) stop(e),
                  error = function(e) {
                    engine_stop(fn, "computing rows %d to %d failed: %s", block[1L],
                                last, conditionMessage(e))
                  })
  if (!is.list(out)) out <- list(values = out)
  if (!is.double(out$values) || length(out$values) != cells_per_row * block[2L]) {
    engine_stop(fn, "the block of rows %d to %d gave %d values instead of %s.",
                block[1L], last, length(out$values),
                format(cells_per_row * block[2L]))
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
       yres = terra::yres(template), crs = terra::crs(template))
}

strip_raster <- function(g, row, nrows) {
  top <- g$ymax - (row - 1) * g$yres
  r <- terra::rast(nrows = nrows, ncols = g$ncol, nlyrs = g$nlyr,
                   xmin = g$xmin, xmax = g$xmax, ymin = top - nrows * g$yres,
                   ymax = top, crs = g$crs)
  names(r) <- g$names
  r
}

# Blocks as c(first row, number of rows).
plan_blocks <- function(template, rows) {
  n <- nrow(template)
  starts <- seq(1L, n, by = rows)
  lapply(starts, function(s) c(s, min(rows, n - s + 1L)))
}

# Several strips per worker even out land and sea; one strip for one session.
strip_count <- function(blocks, workers) {
  if (workers == 1L) 1L else min(length(blocks), 4L * workers)
}

group_blocks <- function(blocks, n) {
  groups <- split(seq_along(blocks), ceiling(seq_along(blocks) * n / length(blocks)))
  lapply(unname(groups), function(g) {
    first <- blocks[[g[1L]]][1L]
    last <- blocks[[g[length(g)]]]
    list(row = first, nrows = last[1L] + last[2L] - first, blocks = blocks[g])
  })
}

# Rows per block: blocks of about 2^18 cells (larger ones read and compute
# more slowly, touching fresh memory) spanning whole tiles of tiled inputs,
# fewer where terra's memory options or `steps` ask for it. `copies` is the
# doubles held per cell and output layer while a block is worked on.
block_rows <- function(template, copies, workers, min_rows, wopt) {
  ncol <- ncol(template)
  rows <- max(1, floor(max(2^18, min_rows * ncol) / ncol))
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

# Workers to spread blocks over: those of the future plan when there are
# several and every input lives in files the workers can open, else 1.
block_workers <- function(inputs, nrows) {
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  n <- future::nbrOfWorkers()
  if (n <= 1) return(1L)
  on_files <- vapply(inputs, function(x) all(terra::sources(x) != ""), logical(1))
  if (!all(on_files)) return(1L)
  as.integer(min(n, nrows, 256))
}

# Starts reading each input once: the same raster may be given for two
# arguments, and terra warns when a source is opened twice. Only the same
# object counts as the same: two rasters opened from one file are read
# separately.
open_inputs <- function(inputs) {
  opened <- list()
  for (x in inputs) {
    seen <- any(vapply(opened, function(o) identical(o, x), logical(1)))
    if (!seen) {
      terra::readStart(x)
      opened <- c(opened, x)
    }
  }
  opened
}

is_vrt <- function(filename) grepl("\\.vrt$", filename, ignore.case = TRUE)

# Where the parts of a .vrt result live: a folder beside it, named after it.
parts_folder <- function(filename) {
  paste0(sub("\\.vrt$", "", filename, ignore.case = TRUE), "_parts")
}

# A fresh name in the folder of `path`, hidden, keeping its extension so
# that GDAL picks the same format.
temporary_name <- function(path, ext = NULL) {
  base <- basename(path)
  if (is.null(ext)) {
    ext <- tools::file_ext(base)
    ext <- if (nzchar(ext)) paste0(".", ext) else ""
  }
  stem <- if (nzchar(tools::file_ext(base))) tools::file_path_sans_ext(base) else base
  tempfile(paste0(".", stem, "-incomplete-"), dirname(path), ext)
}

# terra and GDAL may write sidecar files (".aux.xml", ".aux.json") beside a
# raster: they go wherever the raster goes.
sidecars <- function(path) {
  found <- list.files(dirname(path), all.files = TRUE, full.names = TRUE)
  found[startsWith(basename(found), paste0(basename(path), "."))]
}

remove_with_sidecars <- function(path) {
  unlink(c(path, sidecars(path)), recursive = TRUE)
}

move_into_place <- function(tmp, path, fn) {
  for (s in sidecars(tmp)) {
    file.rename(s, paste0(path, substring(s, nchar(tmp) + 1L)))
  }
  if (!file.rename(tmp, path)) {
    engine_stop(fn, "cannot move the finished result to %s.", path)
  }
}

# A VRT over the parts, with the layer names, written under a temporary name
# and renamed. The XML is written here from what the processes that wrote
# the parts read of them (part_layout()): terra::vrt() would open every part
# again, which takes longer than computing a small grid on the workers. When
# a layout is missing, terra::vrt() does it. GDAL names the parts relative to
# the VRT's folder.
write_vrt <- function(parts, vrt, template, strips, layouts, fn) {
  tmp <- temporary_name(vrt)
  on.exit(unlink(tmp))
  layer_names <- names(template)
  known <- length(layouts) == length(parts) &&
    all(vapply(layouts, function(l) !is.null(l) && length(l$type) == length(layer_names),
               logical(1)))
  xml <- if (known) {
    vrt_xml(parts, dirname(vrt), template, strips, layouts)
  } else {
    terra_vrt_xml(parts, tmp, layer_names, fn)
  }
  written <- tryCatch({
    writeLines(xml, tmp)
    TRUE
  }, error = function(e) e, warning = function(w) w)
  if (!isTRUE(written)) {
    engine_stop(fn, "cannot write %s: %s", vrt, conditionMessage(written))
  }
  move_into_place(tmp, vrt, fn)
}

# A VRTDataset of one VRTRasterBand per layer, each taking its rows from the
# parts in turn through a SimpleSource; a part's no-data value is its
# band's, so NA stays NA whatever the data type.
vrt_xml <- function(parts, folder, template, strips, layouts) {
  ncol <- ncol(template)
  nlyr <- terra::nlyr(template)
  num <- function(x) sprintf("%.17g", x)
  wkt <- terra::crs(template)
  transform <- paste(num(c(terra::xmin(template), terra::xres(template), 0,
                           terra::ymax(template), 0, -terra::yres(template))),
                     collapse = ", ")
  first <- layouts[[1L]]
  element <- function(tag, values) {
    ifelse(is.na(values), NA_character_,
           sprintf("    <%s>%s</%s>", tag, values, tag))
  }
  # The range of each layer over the parts, as terra recorded it in each:
  # without it, opening the VRT opens every part to ask.
  range_of <- function(what, f) {
    out <- do.call(f, c(lapply(layouts, function(l) {
      if (is.null(l[[what]])) rep(NA_real_, nlyr) else l[[what]]
    }), na.rm = TRUE))
    ifelse(is.na(out), NA_character_, num(out))
  }
  low <- range_of("minimum", pmin)
  high <- range_of("maximum", pmax)
  statistics <- ifelse(is.na(low) | is.na(high), NA_character_,
                       sprintf("    <Metadata><MDI key=\"STATISTICS_MINIMUM\">%s</MDI><MDI key=\"STATISTICS_MAXIMUM\">%s</MDI></Metadata>",
                               low, high))
  band_head <- rbind(
    sprintf("  <VRTRasterBand dataType=\"%s\" band=\"%d\">", first$type, seq_len(nlyr)),
    element("Description", escape_xml(names(template))),
    element("NoDataValue", first$nodata),
    element("Offset", first$offset),
    element("Scale", first$scale),
    statistics)
  relative <- ifelse(dirname(parts) == folder, basename(parts),
                     file.path(basename(dirname(parts)), basename(parts)))
  rows <- as.integer(vapply(strips, `[[`, 0, "nrows"))
  tops <- as.integer(vapply(strips, `[[`, 0, "row")) - 1L
  block <- vapply(layouts, `[[`, c(0, 0), "block")
  # One source per part and layer, parts varying fastest.
  part <- rep(seq_along(parts), times = nlyr)
  band <- rep(seq_len(nlyr), each = length(parts))
  type <- vapply(layouts, `[[`, character(nlyr), "type")[cbind(band, part)]
  sources <- rbind(
    "    <SimpleSource>",
    sprintf("      <SourceFilename relativeToVRT=\"1\">%s</SourceFilename>",
            escape_xml(relative[part])),
    sprintf("      <SourceBand>%d</SourceBand>", band),
    sprintf("      <SourceProperties RasterXSize=\"%d\" RasterYSize=\"%d\" DataType=\"%s\" BlockXSize=\"%d\" BlockYSize=\"%d\" />",
            ncol, rows[part], type, as.integer(block[1L, part]), as.integer(block[2L, part])),
    sprintf("      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"%d\" ySize=\"%d\" />",
            ncol, rows[part]),
    sprintf("      <DstRect xOff=\"0\" yOff=\"%d\" xSize=\"%d\" ySize=\"%d\" />",
            tops[part], ncol, rows[part]),
    "    </SimpleSource>")
  # A column per band: its head, its sources, its end.
  bands <- rbind(band_head, matrix(sources, ncol = nlyr), "  </VRTRasterBand>")
  xml <- c(sprintf("<VRTDataset rasterXSize=\"%d\" rasterYSize=\"%d\">", ncol,
                   nrow(template)),
           if (nzchar(wkt)) sprintf("  <SRS>%s</SRS>", escape_xml(wkt)),
           sprintf("  <GeoTransform>%s</GeoTransform>", transform),
           as.vector(bands),
           "</VRTDataset>")
  xml[!is.na(xml)]
}

# What a part's bands say the VRT must repeat, read with gdalinfo (terra's
# describe()): data type, block size, no-data value, offset and scale of
# each band; NULL when its report is not understood.
part_layout <- function(path) {
  info <- tryCatch(terra::describe(path), error = function(e) character(0))
  head_pattern <- "^Band ([0-9]+) Block=([0-9]+)x([0-9]+) Type=([A-Za-z0-9]+).*$"
  at <- grep(head_pattern, info, perl = TRUE)
  if (length(at) == 0L) return(NULL)
  head <- function(group) sub(head_pattern, group, info[at], perl = TRUE)
  if (!identical(as.integer(head("\\1")), seq_along(at))) return(NULL)
  info <- sub("^\\s+", "", info, perl = TRUE)
  # The band each line belongs to.
  owner <- findInterval(seq_along(info), at)
  field <- function(prefix, value = function(x) substring(x, nchar(prefix) + 1L)) {
    lines <- which(owner > 0L & startsWith(info, prefix))
    lines <- lines[!duplicated(owner[lines])]
    out <- rep(NA_character_, length(at))
    out[owner[lines]] <- value(info[lines])
    out
  }
  offset_scale <- "^Offset: ([^,]+),\\s+Scale:(.+)$"
  statistic <- function(key) suppressWarnings(as.numeric(field(key)))
  list(type = head("\\4"),
       block = as.numeric(c(head("\\2")[1L], head("\\3")[1L])),
       nodata = field("NoData Value="),
       offset = field("Offset: ", function(x) sub(offset_scale, "\\1", x, perl = TRUE)),
       scale = field("Offset: ", function(x) sub(offset_scale, "\\2", x, perl = TRUE)),
       minimum = statistic("STATISTICS_MINIMUM="),
       maximum = statistic("STATISTICS_MAXIMUM="))
}

# The XML terra::vrt() writes over the parts, with the layer names added.
terra_vrt_xml <- function(parts, tmp, layer_names, fn) {
  tryCatch(terra::vrt(parts, tmp, overwrite = TRUE),
           error = function(e) {
             engine_stop(fn, "cannot write %s: %s", tmp, conditionMessage(e))
           })
  xml <- readLines(tmp)
  bands <- grep("<VRTRasterBand", xml)
  described <- vector("list", 2L * length(bands) + 1L)
  from <- 1L
  for (b in seq_along(bands)) {
    described[[2L * b - 1L]] <- xml[from:bands[b]]
    described[[2L * b]] <- sprintf("    <Description>%s</Description>",
                                   escape_xml(layer_names[b]))
    from <- bands[b] + 1L
  }
  described[[2L * length(bands) + 1L]] <- xml[from:length(xml)]
  unlist(described)
}

escape_xml <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  gsub(">", "&gt;", x, fixed = TRUE)
}

# The finished parts take the folder beside the .vrt, the VRT its name; an
# earlier result under these names stays whole until both are in place.
publish_vrt <- function(dir, parts, filename, template, strips, layouts, fn) {
  folder <- parts_folder(filename)
  old <- NULL
  if (dir.exists(folder)) {
    old <- temporary_name(folder, ".old")
    file.rename(folder, old)
  }
  ok <- FALSE
  on.exit(if (!ok) {
    unlink(folder, recursive = TRUE)
    if (!is.null(old)) file.rename(old, folder)
  })
  if (!file.rename(dir, folder)) {
    engine_stop(fn, "cannot move the parts of the result to %s.", folder)
  }
  write_vrt(file.path(folder, parts), filename, template, strips, layouts, fn)
  ok <- TRUE
  if (!is.null(old)) unlink(old, recursive = TRUE)
}

# One file from the VRT over the parts, in the destination's format and
# with the user's write options. A GeoTIFF goes through GDAL's translate
# (sf) where it is installed: it compresses on all of GDAL's threads and
# takes a fraction of the time terra's writeRaster() does (bench/raster.R).
merge_parts <- function(vrt, tmp, wopt, fn) {
  filetype <- wopt[["filetype"]]
  is_gtiff <- if (is.null(filetype)) {
    grepl("\\.tiff?$", tmp, ignore.case = TRUE)
  } else {
    identical(toupper(filetype), "GTIFF")
  }
  if (is_gtiff && requireNamespace("sf", quietly = TRUE)) {
    gdal <- wopt[["gdal"]]
    has <- function(key) any(grepl(paste0("^", key, "="), gdal, ignore.case = TRUE))
    # terra's defaults for a GeoTIFF, so that either route writes alike.
    if (!has("COMPRESS")) gdal <- c(gdal, "COMPRESS=LZW")
    if (!has("NUM_THREADS")) gdal <- c(gdal, "NUM_THREADS=ALL_CPUS")
    options <- c("-of", "GTiff", as.vector(rbind("-co", gdal)))
    tryCatch(sf::gdal_utils("translate", vrt, tmp, options = options,
                            quiet = TRUE),
             error = function(e) {
               engine_stop(fn, "cannot write %s: %s", tmp, conditionMessage(e))
             })
    return(invisible())
  }
  options <- wopt[intersect(names(wopt), c("datatype", "gdal", "NAflag", "filetype"))]
  tryCatch(do.call(terra::writeRaster,
                   c(list(terra::rast(vrt), filename = tmp, overwrite = TRUE),
                     options)),
           error = function(e) {
             engine_stop(fn, "cannot write %s: %s", tmp, conditionMessage(e))
           })
}

open_result <- function(path, template) {
  r <- terra::rast(path)
  names(r) <- names(template)
  r
}

check_filename <- function(filename, fn) {
  if (!is.character(filename) || length(filename) != 1L || is.na(filename)) {
    engine_stop(fn, "`filename` must be one file name, or \"\" for none; it is %s.",
                describe(filename))
  }
}

check_flag <- function(x, arg, fn) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    engine_stop(fn, "`%s` must be TRUE or FALSE.", arg)
  }
}

# The full path of the result, after checking that it may be written: its
# folder exists, it replaces nothing without `overwrite`, and no input is
# read from it.
check_destination <- function(filename, overwrite, inputs, fn) {
  path <- normalizePath(filename, mustWork = FALSE)
  if (!dir.exists(dirname(path))) {
    engine_stop(fn, "the folder of `filename` does not exist: %s.",
                dirname(path))
  }
  taken <- c(path, if (is_vrt(path)) parts_folder(path))
  taken <- taken[file.exists(taken)]
  if (!overwrite && length(taken) > 0L) {
    engine_stop(fn, "%s exists; use overwrite = TRUE to replace it.",
                paste(taken, collapse = " and "))
  }
  sources <- unlist(lapply(inputs, terra::sources))
  sources <- normalizePath(sources[sources != ""], mustWork = FALSE)
  inside <- sources == path |
    (is_vrt(path) & startsWith(sources, paste0(parts_folder(path), "/")))
  if (any(inside)) {
    engine_stop(fn, "the input %s cannot be the same file as the result.",
                sources[inside][1L])
  }
  path
}

# Errors of the raster functions, marked so that those raised on a worker
# come back unchanged rather than wrapped once more.
engine_stop <- function(fn, fmt, ...) {
  msg <- sprintf(paste0("%s(): ", fmt), fn, ...)
  stop(structure(class = c("ombrelux_raster_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

terra_datatypes <- c("INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S",
                     "INT8U", "INT8S", "FLT4S", "FLT8S")

terra_write_options <- c("datatype", "filetype", "gdal", "NAflag", "progress",
                         "steps", "todisk", "memfrac", "memmax", "verbose",
                         "scale", "offset")

# terra write options from a list and named arguments, with doubles as the
# default data type, so that the numbers written are the computed ones.
write_options <- function(wopt, dots, fn) {
  if (!is.list(wopt)) {
    engine_stop(fn, "`wopt` must be a list of terra write options; it is %s.",
                describe(wopt))
  }
  wopt <- c(dots, wopt)
  if (length(wopt) > 0L &&
      (is.null(names(wopt)) || any(is.na(names(wopt)) | names(wopt) == ""))) {
    engine_stop(fn, "terra write options must be named, as in `datatype = \"FLT4S\"`.")
  }
  unknown <- setdiff(names(wopt), terra_write_options)
  if (length(unknown) > 0L) {
    engine_stop(fn, "unknown option(s) %s; terra's write options are %s.",
                paste0("`", unknown, "`", collapse = ", "),
                paste(terra_write_options, collapse = ", "))
  }
  if (is.null(wopt[["datatype"]])) wopt[["datatype"]] <- "FLT8S"
  type <- wopt[["datatype"]]
  if (!is.character(type) || length(type) != 1L || !(type %in% terra_datatypes)) {
    shown <- if (is.character(type) && length(type) == 1L) {
      paste0("\"", type, "\"")
    } else {
      describe(type)
    }
    engine_stop(fn, "`datatype` must be one of %s; it is %s.",
                paste0("\"", terra_datatypes, "\"", collapse = ", "), shown)
  }
  wopt
}
