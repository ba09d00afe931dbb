# The bioclimatic variables of rasters: bioclim() and bioclim_years() on
# SpatRasters, block by block of rows through the block engine, with one
# check of their inputs and one reckoning of a block's memory.

#' Bioclimatic variables of rasters, block by block
#'
#' The raster form of [bioclim()], which calls it for `SpatRaster` input:
#' reads the monthly layers of `tmin`, `tmax` and `prec` (and `tmean`) block
#' by block of rows, computes the 19 variables of every cell with the matrix
#' routines, and writes each block to the result, so rasters far larger
#' than memory work. The numbers are those of `bioclim()` on the cell values
#' as matrices, bit for bit, whatever the block size and the number of
#' workers.
#'
#' @section Blocks and memory:
#' A block holds at most 2^18 cells (whole rows of tiles for tiled input
#' files), fewer when terra's memory options ([terra::terraOptions()]:
#' `memfrac`, `memmax`, `steps`) say so, with about 150 doubles (1.2 kB)
#' counted per cell of a block for the inputs, intermediate columns and the
#' 19 results. Without `filename`, a result that fits in memory comes back
#' in memory; a larger one as a temporary VRT over temporary parts in
#' terra's temporary folder, named as terra names its own, so that
#' [terra::tmpFiles()] lists them and removes them.
#'
#' @section Files:
#' Every file is written under a temporary name (starting with a dot and the
#' name of the result) in the destination folder and renamed when complete,
#' so an interrupted or failed run leaves nothing under `filename`, removes
#' its temporary files, and leaves an earlier file of that name (with
#' `overwrite = TRUE`) as it was; without `overwrite`, a file another run
#' wrote under that name meanwhile is not replaced either. A relative
#' `filename` is taken from this session's working directory, for workers
#' too. The result never replaces a file an input reads, directly, through
#' a VRT or as a subdataset.
#'
#' The extension of `filename` says the format, and only these are written:
#' `.vrt` gets a GDAL VRT over GeoTIFF parts of whole rows kept in the
#' folder `<name>_parts` beside it, named relative to the VRT, so the two
#' move together (the package marks that folder as its own and replaces no
#' other); `.tif` or `.tiff` one GeoTIFF (through GDAL's translate, with all
#' its threads, when sf is installed), with any GDAL creation options in
#' `gdal`, which apply to the parts too; `.nc` a netCDF-4 file after the CF
#' conventions (see "NetCDF"). Any other extension, or a `filetype` that disagrees with it, is
#' an error: convert the result with [terra::writeRaster()]. Before any
#' computing, a few rows are written with the result's layers, data type
#' and options and read back, so an option GDAL refuses fails at once,
#' naming it; a warning from GDAL while writing is an error. Layer times,
#' such as the years of [bioclim_years()], are kept in every format. The
#' numbers are the same whatever the route, the blocks and the workers, for
#' one `datatype`.
#'
#' @section NetCDF:
#' A `.nc` result, written through ncdf4 (which it needs), holds one
#' variable per bioclimatic variable, `bio1` to `bio19` with their long
#' names and units, over the years of [bioclim_years()]. The temperatures
#' are in the unit of the temperature inputs after conversion (`"degC"`;
#' see Units), bio4 in hundredths of it (`"0.01 degC"`), bio3 and bio15 in
#' percent (`"\%"`), and the precipitation in that of `prec` (`"mm"`);
#' inputs without a unit give variables without one. The years lie along a CF time axis, which CDO,
#' xarray and terra decode: each year is stamped in its middle (2 July, at
#' noon in a common year), as `cdo yearmean` stamps its own, with bounds
#' from its 1 January to the next, in days since 1970-01-01 of the
#' proleptic Gregorian calendar. Years that are no such dates (labels other
#' than whole numbers from 1 to 9999, or years counted from 1) lie along a
#' dimension `year` that holds their numbers where they have them.
#'
#' The data types are `"FLT8S"` (the default, exact to the bit), `"FLT4S"`,
#' `"INT4S"` and `"INT2S"`, with no `gdal`, `scale` or `offset`; netCDF has
#' no unsigned byte for `"INT1U"`. Missing cells hold `NAflag`, or else
#' netCDF's default fill (9.96921e36 for the floating-point types,
#' -2147483647 for `"INT4S"`) or -32768 for `"INT2S"`. The layers' names
#' become the variables' names, so a name netCDF cannot take (empty, holding
#' `/`, not starting with a letter, digit or underscore, ending in a space,
#' or taken by the file's coordinates such as `lat`) is an error before any
#' computing.
#'
#' terra lists the variables of a NetCDF file in an order of its own
#' (releases from 1.8 sort them as text: bio1, bio10, bio11, ...) and names
#' the layers of a variable by their position, so take them by name:
#' `terra::rast(f)[[paste0("bio", 1:19)]]` reopens a `bioclim()` result in
#' its order, and `x <- terra::rast(f, subds = "bio12")` bio12 of every year
#' of a series, with the years in `terra::time(x, format = "years")` (the
#' layer of 2003 is `x[[terra::time(x, format = "years") == 2003]]`).
#' `terra::sds(f)` takes the time bounds for one more variable under some
#' releases.
#'
#' @section Units:
#' Inputs in climate-model units are converted block by block as they are
#' read, as [normals()] converts them: temperatures in K become degrees
#' Celsius (`x - 273.15`), precipitation fluxes in kg m-2 s-1 millimetres
#' per month (`x * (86400 * days)`, `days` the length of that layer's month
#' in its calendar: February has 28 days every year on `noleap`, every
#' month 30 on `360_day`), and mm/day likewise (`x * days`). The units are
#' terra's [terra::units()]; the month of each layer and its calendar those
#' of the time of the NetCDF file it comes from (read with ncdf4), else
#' terra's [terra::time()]. Inputs in degrees Celsius or millimetres, and
#' inputs without units, are taken as they are, the latter with the unit
#' warnings of [bioclim()]. Other units, calendars other than those
#' [normals()] lists, and temperatures in a unit of precipitation or the
#' reverse are errors before any computing.
#'
#' @section Workers:
#' With a [future][future::plan] plan of more than one worker, each worker
#' reads, computes and writes strips of whole rows of its own; only row
#' ranges and small counts travel between the workers and this session,
#' which then joins the parts. Plans that work: `future::multisession` and
#' `future::multicore` on one machine, `future::cluster` over machines that
#' see the input files and the destination folder under the same paths
#' (a shared file system), and `future.batchtools` for a scheduler such as
#' Slurm, from the job template `system.file("batchtools", "slurm.tmpl",
#' package = "ombrelux")`. Each strip of a batchtools plan is a job: a run
#' takes one strip per worker, never more, and `options(ombrelux.strips = n)`
#' asks for fewer (on other plans, for `n` strips). A worker that dies, or a
#' job the scheduler cancels, stops the run with an error naming its rows,
#' and the plan's workers are started afresh for the next call. Inputs
#' held in memory, wholly or in part, cannot be opened by workers: they
#' are processed in this session whatever the plan.
#'
#' @param tmin,tmax,prec 12-layer `SpatRaster`s (January to December) on one
#'   geometry: the same rows, columns, extent and coordinate reference
#'   system.
#' @param tmean `NULL` for the mean of `tmax` and `tmin`, or a 12-layer
#'   `SpatRaster` of monthly mean temperature on the same geometry.
#' @param filename File to write the result to (see Files); `""` keeps it
#'   in memory when it fits.
#' @param overwrite Whether an existing `filename` may be replaced.
#' @param wopt,... terra write options (see [terra::writeRaster()]), as a
#'   list or as named arguments: `datatype`, `filetype`, `gdal`, `NAflag`,
#'   `progress`, `steps`, `todisk`, `memfrac`, `memmax`, `verbose`, `scale`
#'   or `offset`. The data type defaults to `"FLT8S"`, which keeps the
#'   numbers exact; `datatype = "FLT4S"` halves the file and rounds them to
#'   single precision.
#' @inheritParams bioclim
#' @section Variables:
#' `vars`, `seasonality`, `prec_offset`, `quarter` and `period` are those of
#' [bioclim()]. Only the inputs the chosen variables need are read, here and
#' by the workers: `vars = 12:17` never opens `tmin` or `tmax`.
#' @section Warnings:
#' The suspect input [bioclim()] warns about for matrices (`tmin` above
#' `tmax`, negative precipitation, temperatures or precipitation in another
#' unit) is counted by place over all blocks and workers and warned about
#' once for each kind.
#' @return A `SpatRaster` with a layer per variable chosen (by default the
#'   19, named `bio1` to `bio19`) on the geometry of `tmin`, backed by
#'   `filename` when one is given.
#' @seealso [bioclim()] for the variables and their options,
#'   [bioclim_years()] for yearly series, [interp2raster()] and
#'   [downscale()], which write through the same engine.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   grid <- terra::rast(nrows = 20, ncols = 30, xmin = 5, xmax = 11,
#'                       ymin = 45, ymax = 49)
#'   lat <- terra::init(grid, "y")
#'   season <- -cos(2 * pi * (1:12) / 12)
#'   tmin <- terra::rast(lapply(season, function(s) 10 * s - 2 * (lat - 45)))
#'   tmax <- tmin + 9
#'   prec <- terra::rast(lapply(season, function(s) 60 + 30 * s + lat))
#'   bio <- bioclim(tmin, tmax, prec)
#'   bio
#'   terra::plot(bio[[c("bio1", "bio12")]])
#'
#'   # Straight to disk, in single precision:
#'   f <- tempfile(fileext = ".tif")
#'   bio <- bioclim(tmin, tmax, prec, filename = f, wopt = list(datatype = "FLT4S"))
#'   unlink(f)
#' }
#' @export
bioclim_raster <- function(tmin, tmax, prec, tmean = NULL, filename = "",
                           overwrite = FALSE, wopt = list(), ..., vars = 1:19,
                           seasonality = c("sample", "population"),
                           prec_offset = 0, quarter = c("moving", "calendar"),
                           period = 3) {
  choices <- bioclim_choices("bioclim_raster", vars, seasonality, prec_offset,
                             quarter, period)
  bioclim_rasters("bioclim_raster", tmin, tmax, prec, tmean, filename,
                  overwrite, wopt, list(...), choices)
}

# bioclim() on rasters, its errors naming `fn`; `dots` holds the terra write
# options given as arguments, `choices` the checked bioclim_choices().
bioclim_rasters <- function(fn, tmin, tmax, prec, tmean, filename, overwrite,
                            wopt, dots, choices) {
  inputs <- bioclim_raster_inputs(fn, tmin, tmax, prec, tmean, per_year = FALSE)
  wopt <- write_options(wopt, dots, fn)
  out <- terra::rast(tmin, nlyrs = length(choices$vars))
  names(out) <- bioclim_columns[choices$vars]
  run_bioclim_blocks(fn, out, inputs, bioclim_block, list(choices = choices),
                     filename, overwrite, wopt, years = 1L)$raster
}

# bioclim()'s `...` for rasters, matched as bioclim_raster() matches them.
bioclim_raster_options <- function(filename = "", overwrite = FALSE,
                                   wopt = list(), ...) {
  list(filename = filename, overwrite = overwrite, wopt = wopt,
       dots = list(...))
}

# Raster path of bioclim_years(): one pass over the inputs, every block of
# rows giving all k years of its cells, layer bio1 to bio19 of the first
# year, then the next.
bioclim_years_raster <- function(tmin, tmax, prec, tmean = NULL, years = NULL,
                                 filename = "", overwrite = FALSE,
                                 wopt = list(), ..., choices) {
  fn <- "bioclim_years"
  inputs <- bioclim_raster_inputs(fn, tmin, tmax, prec, tmean, per_year = TRUE)
  wopt <- band_interleaved(write_options(wopt, list(...), fn), filename)
  k <- terra::nlyr(tmin) %/% 12L
  from_time <- if (is.null(years)) layer_years(tmin, fn)
  labels <- year_labels(years, k, from_time, "times")

  v <- length(choices$vars)
  out <- terra::rast(tmin, nlyrs = v * k)
  names(out) <- paste0(bioclim_columns[choices$vars], "_", rep(labels, each = v))
  # Stamped on the template, the years go into every file the engine
  # writes. Counted years 1 .. k are no dates.
  known <- !is.null(years) || !is.null(from_time)
  stamp <- suppressWarnings(as.numeric(labels))
  if (known && !anyNA(stamp) && all(stamp == round(stamp))) {
    terra::time(out, tstep = "years") <- rep(stamp, each = v)
  }
  run_bioclim_blocks(fn, out, inputs, bioclim_years_block,
                     list(k = k, choices = choices), filename, overwrite, wopt,
                     years = k)$raster
}

# The inputs as a named list, checked for `fn`: SpatRasters on the geometry
# of `tmin`, of 12 monthly layers each, or with `per_year` of 12 layers per
# year, as many as `tmin` has.
bioclim_raster_inputs <- function(fn, tmin, tmax, prec, tmean, per_year) {
  need_package("terra", fn)
  inputs <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) inputs$tmean <- tmean
  for (arg in names(inputs)) check_spatraster(inputs[[arg]], arg, fn, TRUE)
  if (per_year) {
    check_yearly_layers(inputs, fn)
  } else {
    for (arg in names(inputs)) check_monthly_layers(inputs[[arg]], arg, fn)
  }
  for (arg in names(inputs)[-1L]) {
    check_same_grid(inputs[[arg]], tmin, arg, "tmin", fn)
  }
  inputs
}

check_yearly_layers <- function(inputs, fn) {
  months <- terra::nlyr(inputs$tmin)
  if (months %% 12L != 0L) {
    stop_in(fn, sprintf("`tmin` must have 12 layers per year, January to December; it has %d, which is not a multiple of 12.",
                        months))
  }
  for (arg in names(inputs)[-1L]) {
    if (terra::nlyr(inputs[[arg]]) != months) {
      stop_in(fn, sprintf("`%s` must have the layers of `tmin` (%d months); it has %d.",
                          arg, months, terra::nlyr(inputs[[arg]])))
    }
  }
}

# Runs the blocks of a bioclimatic result of `years` years and warns once
# of suspect input over all of them. Only the inputs the chosen variables
# read go to the blocks, so that neither this session nor a worker opens
# the others; all of them are kept from being replaced by the result.
run_bioclim_blocks <- function(fn, out, inputs, block_fun, args, filename,
                               overwrite, wopt, years) {
  choices <- args$choices
  with_tmean <- !is.null(inputs$tmean)
  read <- inputs[names(which(inputs_read(choices, with_tmean)))]
  rows <- max(vapply(read, file_block_rows, numeric(1)))
  v <- length(choices$vars)
  if (years == 1L) {
    # The 12 months of each input read; tmean when computed, the quarter
    # columns and the variables worked on.
    computes_tmean <- !with_tmean && any(choices$vars %in% tmean_vars)
    quarters <- any(choices$vars %in% c(8:11, 16:19))
    copies <- block_copies(v, read = 12 * length(read),
                           work = 12 * computes_tmean + 8 * quarters + v)
  } else {
    # A cell here costs `years` times a cell of bioclim(): blocks of about
    # block_cells cell-years keep a block's memory and time those of
    # bioclim()'s blocks. A block per worker keeps them all busy on small
    # grids, and no more than that: each block costs opening the 12k-layer
    # inputs and a part of 19k layers, more than the rows of a small grid
    # cost to compute.
    workers <- block_workers(read, nrow(out))
    if (is.null(wopt[["steps"]])) {
      wopt[["steps"]] <- max(ceiling(terra::ncell(out) * years / block_cells),
                             workers)
    }
    if (workers > 1L) rows <- max(rows, ceiling(nrow(out) / workers))
    # The 12 months of each input and year read.
    copies <- block_copies(v * years, read = 12 * years * length(read))
  }
  # A NetCDF result holds one variable per bioclimatic variable, over the
  # years of a series.
  variables <- sub("_.*$", "", names(out))
  plans <- bioclim_unit_plans(fn, read)
  netcdf <- list(variable = variables,
                 longname = unname(bioclim_long_names[variables]),
                 units = bioclim_units(variables, lapply(plans, `[[`, "to")),
                 along = "year")
  # A converted block is copied once on the way, one input at a time,
  # which the two copies counted of every input read cover.
  args$plans <- lapply(plans, drop_idle_plan)
  done <- run_blocks(out, read, block_fun, args, fn, filename, overwrite,
                     wopt, copies, rows, netcdf = netcdf, protect = inputs)
  if (length(done$status) > 0L) warn_suspect_inputs(done$status, fn)
  done
}

bioclim_long_names <- stats::setNames(c(
  "annual mean temperature", "mean diurnal range", "isothermality",
  "temperature seasonality", "maximum temperature of the warmest month",
  "minimum temperature of the coldest month", "temperature annual range",
  "mean temperature of the wettest quarter",
  "mean temperature of the driest quarter",
  "mean temperature of the warmest quarter",
  "mean temperature of the coldest quarter", "annual precipitation",
  "precipitation of the wettest month", "precipitation of the driest month",
  "precipitation seasonality", "precipitation of the wettest quarter",
  "precipitation of the driest quarter",
  "precipitation of the warmest quarter",
  "precipitation of the coldest quarter"), bioclim_columns)

# The unit of each variable, from the units of the inputs read (`units`, a
# list of each input's units by layer, "" for none): the temperatures in the
# one unit of tmin, tmax and tmean, bio4 in hundredths of it, bio3 and bio15
# in percent whatever the inputs, and the precipitation in that of prec.
bioclim_units <- function(variables, units) {
  unit_of <- function(u) {
    u <- unique(unlist(u))
    u <- u[!is.na(u) & nzchar(u)]
    if (length(u) == 1L) u else ""
  }
  temperature <- unit_of(units[intersect(names(units), c("tmin", "tmax", "tmean"))])
  units <- ifelse(variables %in% bioclim_columns[c(12:14, 16:19)],
                  unit_of(units["prec"]), temperature)
  units[variables %in% c("bio3", "bio15")] <- "%"
  # A scaled unit as udunits writes it: "0.01 degC".
  units[variables == "bio4"] <- if (!nzchar(temperature)) "" else
    if (grepl(" ", temperature, fixed = TRUE)) sprintf("0.01 (%s)", temperature) else
      paste("0.01", temperature)
  units
}

# The unit conversion of each SpatRaster input (see model_units.R), by
# name; change climates come converted and give their own unit as `to`.
# Temperatures must end in degrees Celsius and precipitation in mm: a
# temperature in a precipitation unit, or the reverse, is an error.
bioclim_unit_plans <- function(fn, inputs) {
  plans <- lapply(names(inputs), function(arg) {
    x <- inputs[[arg]]
    if (is_change_climate(x)) return(list(to = x$unit))
    plan <- unit_plan(x, fn, arg)
    want <- if (arg == "prec") "mm" else "degC"
    wrong <- nzchar(plan$to) & plan$to != want
    if (any(wrong)) {
      stop_in(fn, sprintf("`%s` must hold %s; it has layers in %s.", arg,
                          if (arg == "prec") "precipitation (mm, kg m-2 s-1 or mm/day)"
                          else "temperatures (degC or K)",
                          paste0("\"", unique(plan$unit[wrong]), "\"", collapse = ", ")))
    }
    plan
  })
  stats::setNames(plans, names(inputs))
}

# NULL for a plan that changes nothing, so that blocks skip it.
drop_idle_plan <- function(plan) {
  if (is.null(plan$scale) || all(plan$scale == 1 & plan$offset == 0)) NULL else plan
}

# One block of rows: the inputs' cells as matrices, one column per month,
# and the counts of suspect places among them.
bioclim_block <- function(inputs, row, nrows, args) {
  v <- read_converted(inputs, row, nrows, args$plans)
  bio <- bioclim_matrix(v$tmin, v$tmax, v$prec, v$tmean, args$choices, check = TRUE)
  status <- lengths(attr(bio, "suspect"))
  attributes(bio) <- NULL # in place, as cells_by_layer() would copy `bio`
  list(values = bio, status = status)
}

# One block of rows: every month of its cells, all years at once.
bioclim_years_block <- function(inputs, row, nrows, args) {
  v <- read_converted(inputs, row, nrows, args$plans)
  out <- bioclim_series(v, nrow(v[[1L]]), args$k, args$choices)
  status <- attr(out, "suspect")
  # In place: the block's values are bound to this name alone.
  attributes(out) <- NULL
  list(values = out, status = status)
}

# A block's rows of every input, each converted by its plan (NULL or absent
# for none) as soon as it is read.
read_converted <- function(inputs, row, nrows, plans) {
  out <- vector("list", length(inputs))
  names(out) <- names(inputs)
  for (arg in names(inputs)) {
    out[[arg]] <- apply_unit_plan(read_rows(inputs[[arg]], row, nrows), plans[[arg]])
  }
  out
}

# GeoTIFFs store a pixel's layers together unless told otherwise, and then
# every layer read (by terra, or by GDAL joining the workers' parts into one
# file) decodes all 19k of them: minutes instead of seconds for 30 years.
band_interleaved <- function(wopt, filename) {
  gtiff <- is.null(wopt[["filetype"]]) || identical(toupper(wopt[["filetype"]]), "GTIFF")
  to_tiff <- length(filename) == 1L &&
    isTRUE(filename == "" | grepl("\\.(tif|tiff|vrt)$", filename, ignore.case = TRUE))
  chosen <- any(startsWith(toupper(as.character(wopt[["gdal"]])), "INTERLEAVE="))
  if (gtiff && to_tiff && !chosen) wopt[["gdal"]] <- c(wopt[["gdal"]], "INTERLEAVE=BAND")
  wopt
}

# The year of each layer, or NULL where it has none: from the NetCDF file
# the layers come from, in its own calendar (terra::time() misdates some,
# such as all_leap), else from terra's time(), where raw numbers are the
# years themselves, as terra means them. Dates carry their months as the
# attribute "months", for the check that the series is monthly. A time of
# months alone says no year. Without ncdf4, files are dated by terra alone.
layer_years <- function(x, fn) {
  if (requireNamespace("ncdf4", quietly = TRUE)) {
    dates <- layer_dates(x, fn, "tmin")
    if (!anyNA(dates$year) && !anyNA(dates$month)) {
      return(structure(dates$year, months = dates$month))
    }
  }
  info <- terra::timeInfo(x)
  step <- info$step[1L]
  if (!isTRUE(info$time[1L]) || step == "months") return(NULL)
  years <- tryCatch(if (step == "raw") terra::time(x) else terra::time(x, format = "years"),
                    error = function(e) NULL)
  if (!is.numeric(years) || length(years) != terra::nlyr(x) || anyNA(years)) {
    return(NULL)
  }
  if (step %in% c("days", "seconds", "yearmonths")) {
    attr(years, "months") <- terra::time(x, format = "months")
  }
  years
}
