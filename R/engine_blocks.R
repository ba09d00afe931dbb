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
# - no filename, and the result fits in memory: in memory (doubles), here
#   or from the workers' blocks;
# - one session to a GeoTIFF `filename`: written directly under a temporary
#   name beside it, then renamed;
# - otherwise parts: GeoTIFF strips of whole rows, each written by the
#   process that computed it (one session writes them one after the other),
#   in a temporary folder beside the result; then a .vrt `filename` gets a
#   VRT over them (the parts kept in the folder "<name>_parts" beside it),
#   any other `filename` (GeoTIFF from workers, NetCDF) the parts merged into
#   it, and no filename a VRT over parts in terra's temporary folder.
#
# `copies` and `min_rows` size the blocks (see engine_sizing.R), and
# `strips_per_worker` the strips (see strip_count()). With
# `session`, every block is computed in this session whatever the plan: for
# grids small enough that sending strips out costs more than computing them.
#
# A .nc `filename` gets one NetCDF variable per layer, named as the layers,
# unless `netcdf` names the variable of each layer (with their long names,
# units and time: see netcdf_layout()); the layers of one variable lie along
# its time dimension. The template's layer times go into every file.

run_blocks <- function(template, inputs, block_fun, args = list(), fn,
                       filename = "", overwrite = FALSE, wopt = list(),
                       copies = 1, min_rows = 1, netcdf = NULL,
                       protect = inputs, session = FALSE,
                       strips_per_worker = 4L) {
  dest <- destination(filename, overwrite, protect, wopt, fn,
                      fits = fits_in_memory(template, copies))
  if (dest$format == "netCDF") {
    dest$netcdf <- netcdf_layout(template, netcdf, dest$wopt, fn)
    # Its parts are read back a variable at a time.
    dest$wopt[["gdal"]] <- "INTERLEAVE=BAND"
  }
  check_result_options(template, dest, fn)
  workers <- if (session) 1L else block_workers(inputs, nrow(template))
  blocks <- plan_blocks(template, block_rows(template, copies, workers,
                                             min_rows, dest$wopt))
  # Progress is counted in the blocks one session would take, so that the
  # bar's rule does not depend on how finely the workers' strips are cut.
  bar_rows <- block_rows(template, copies, 1L, min_rows, dest$wopt)
  strips <- group_blocks(blocks, strip_count(blocks, workers, strips_per_worker, fn))
  if (dest$in_memory) {
    done <- run_strips(template, inputs, block_fun, args, strips, workers, fn,
                       NULL, dest$wopt, bar_rows)
    return(list(raster = assemble_in_memory(template, done),
                status = sum_status(done)))
  }
  direct <- workers == 1L && dest$format == "GTiff" && !dest$temporary_result
  probe_destination(template, dest, parts = !direct, fn)
  if (direct) {
    return(write_direct(template, inputs, block_fun, args, blocks, fn, dest,
                        bar_rows))
  }
  write_parts(template, inputs, block_fun, args, strips, workers, fn, dest,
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
write_parts <- function(template, inputs, block_fun, args, strips, workers,
                        fn, dest, bar_rows) {
  paths <- start_parts(dest, length(strips), fn)
  kept <- FALSE
  on.exit(if (!kept) discard_parts(dest, paths))
  dir <- dest$parts_temporary
  parts <- basename(paths)
  done <- run_strips(template, inputs, block_fun, args, strips, workers, fn,
                     list(dir = dir, parts = parts, shown = shown_result(dest)),
                     parts_options(dest), bar_rows)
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
