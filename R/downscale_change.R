# downscale_change(): change-factor downscaling. The change a coarse model
# gives between two sets of monthly normals is interpolated onto a fine
# baseline climatology, with coasts kept as downscale() keeps them, and
# added to it or multiplied into it.

#' Change-factor downscaling of monthly normals onto a fine climatology
#'
#' The standard way to fine-resolution future (or past) climate from a
#' coarse climate model: the model's monthly normals for a period
#' (`future`) and for its own reference period (`reference`) give a change
#' field on the model's grid, which is interpolated onto the fine grid of
#' an observed baseline climatology (WorldClim's, say) and applied to it:
#' \deqn{baseline + I[future - reference]} for `change = "difference"`
#' (temperatures), or \deqn{baseline \cdot I[future / reference]} for
#' `change = "ratio"` (precipitation), with \eqn{I} the interpolation of
#' [downscale()]: missing coarse cells filled first (`fill` passes), so
#' that the coasts of the fine grid keep a value, then `method`. Cells
#' where `baseline` is missing stay missing.
#'
#' @section Ratios:
#' A ratio is unstable where the reference is nearly dry. On the coarse
#' grid, month by month, the ratio is `future / reference` where the
#' reference is at least `floor` (1 mm a month by default), limited to at
#' most `cap`; where the reference is below `floor` the ratio is missing
#' (and filled from the cells around, as coasts are) and the coarse cell
#' keeps the difference instead. A fine cell lying in a coarse cell whose
#' reference is below `floor` takes `baseline + I[future - reference]`,
#' never less than 0; every other fine cell takes `baseline * I[ratio]`.
#' One warning counts the coarse cells (and months) below the floor and
#' above the cap, and the fine cells given the difference.
#'
#' @section What change factors cannot do:
#' The change is that of the coarse grid, interpolated: a change that
#' differs within one coarse cell (a snow line moving up a valley, a coast
#' warming less than the inland) is not in the model's normals and so not
#' in the result. The fine detail is the baseline's, unchanged in shape.
#'
#' @section Units:
#' Climate-model normals come in the models' units: `future`, `reference`
#' and `baseline` are converted where their [terra::units()] say so, K to
#' degrees C and kg m-2 s-1 (or mm/day) to mm per month by the days of
#' each month in the file's own calendar, as [normals()] converts them,
#' block by block as they are read. After conversion the three must be in
#' one unit, and the result carries it; rasters without units are taken as
#' they are, but not beside normals that are converted: `future` in K (or
#' a flux) with `reference` without units is an error, since the change
#' between them would mix the two. A regional model grid on longitudes 0 to 360 that lies over
#' the baseline only once moved west by 360 degrees is moved so
#' (terra::shift()); a global one is read across its seam as it is.
#'
#' @section One pass to the bioclimatic variables:
#' Species models want the bioclimatic variables of the future climate,
#' not its 36 fine monthly layers. With `lazy = TRUE`, `downscale_change()`
#' computes only the coarse change fields and returns a change climate;
#' [bioclim()] given change climates for `tmin`, `tmax` and `prec` (any of
#' them; the others SpatRasters on the baseline's grid) makes each block's
#' fine months in memory and computes the variables from them, so that no
#' fine month is written or read back. The variables are those of
#' [bioclim()] on the change climates written out in double precision, bit
#' for bit. The coarse fields are kept in terra's temporary folder until
#' the change climate is garbage collected.
#'
#' @section Files and workers:
#' The change fields are computed once on the coarse grid, as
#' double-precision files in terra's temporary folder, or beside `filename`
#' when one is given, so that workers and cluster jobs reopen them; the
#' fine result then runs block by block of rows of `baseline`, with the
#' files, formats and future workers of [bioclim_raster()], and does not
#' depend on the blocks or the number of workers. The coarse files are
#' removed when the call ends.
#'
#' @param future,reference `SpatRaster`s of 12 layers, the monthly normals
#'   of the model for the period wanted and for its reference period, on
#'   one grid.
#' @param baseline The fine monthly climatology, a `SpatRaster` of 12
#'   layers in the coordinate reference system of `future`, whose grid is
#'   the result's; or points with their baseline values: a data frame with
#'   x and y (or lon and lat) columns and 12 numeric columns of monthly
#'   values, or a `SpatVector` of points with 12 numeric attributes.
#' @param change `"difference"` (the default, for temperatures) or
#'   `"ratio"` (for precipitation).
#' @param method `"bilinear"` (the default for change fields), `"bicubic"`
#'   or `"cubic"`, as in [interp2raster()].
#' @param fill Passes of gap filling, as in [downscale()].
#' @param floor,cap For `change = "ratio"`: the reference below which the
#'   difference is used (in the unit of the normals; 1 mm a month), and the
#'   largest ratio (5).
#' @param edge `"extend"` (the default) or `"na"`, as in [interp2raster()].
#' @param lazy `TRUE` to compute only the coarse change fields and return
#'   the change climate unmade, for [bioclim()] to make block by block (see
#'   One pass to the bioclimatic variables); for a raster `baseline` only.
#' @param ... For a raster `baseline`: `filename`, `overwrite`, `wopt` and
#'   terra write options, as in [bioclim_raster()].
#' @return For a raster `baseline`, a `SpatRaster` with its geometry and
#'   layer names; with `lazy = TRUE` a change climate (class
#'   `ombrelux_change`) that [bioclim()] takes for `tmin`, `tmax` or `prec`.
#'   For points, a numeric matrix of one row per point and 12 columns,
#'   named as the baseline's value columns.
#' @seealso [downscale()] for the interpolation, [normals()] for the
#'   normals of a monthly series, [bioclim_raster()] for the files and
#'   workers.
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   coarse <- terra::rast(nrows = 6, ncols = 8, nlyrs = 12, xmin = 0, xmax = 8,
#'                         ymin = 40, ymax = 46, crs = "EPSG:4326")
#'   lat <- terra::init(coarse[[1]], "y")
#'   season <- -cos(2 * pi * ((1:12) - 0.5) / 12)
#'   reference <- terra::rast(lapply(season, function(s) 30 - 0.5 * lat + 8 * s))
#'   future <- reference + 2 + 0.05 * (terra::init(coarse[[1]], "x"))
#'   names(reference) <- names(future) <- month.abb
#'
#'   baseline <- terra::disagg(reference, 5) - 1
#'   warmer <- downscale_change(future, reference, baseline)
#'   terra::plot(warmer[[c(1, 7)]])
#'
#'   # Precipitation as a ratio, at two sites with their baseline values.
#'   sites <- data.frame(lon = c(1.3, 6.2), lat = c(41.1, 44.9),
#'                       matrix(c(40, 55), 2, 12, dimnames = list(NULL, month.abb)))
#'   downscale_change(future / 10, reference / 10, sites, change = "ratio")
#'
#'   # The bioclimatic variables of the changed climate in one pass.
#'   rain <- terra::rast(lapply(season, function(s) 60 + 30 * s + lat))
#'   bio <- bioclim(downscale_change(future - 4, reference - 4, baseline - 4, lazy = TRUE),
#'                  downscale_change(future, reference, baseline, lazy = TRUE),
#'                  downscale_change(rain * 1.1, rain, terra::disagg(rain, 5),
#'                                   change = "ratio", lazy = TRUE))
#'   terra::plot(bio[[c("bio1", "bio12")]])
#' }
#' @export
downscale_change <- function(future, reference, baseline,
                             change = c("difference", "ratio"),
                             method = "bilinear", fill = 3, floor = 1, cap = 5,
                             edge = "extend", lazy = FALSE, ...) {
  fn <- "downscale_change"
  need_package("terra", fn)
  if (missing(future)) stop_in(fn, "`future` is missing: give a SpatRaster of 12 monthly normals.")
  if (missing(reference)) stop_in(fn, "`reference` is missing: give a SpatRaster of 12 monthly normals.")
  if (missing(baseline)) stop_in(fn, "`baseline` is missing: give a SpatRaster of 12 layers or points with 12 values.")
  change <- one_of(fn, change, c("difference", "ratio"), "change")
  for (arg in c("future", "reference")) {
    x <- get(arg)
    check_spatraster(x, arg, fn)
    check_monthly_layers(x, arg, fn)
  }
  check_same_grid(reference, future, "reference", "future", fn)
  code <- interp_method_code(fn, method)
  edge <- edge_rule(edge, fn)
  fill <- min(check_fill(fill, fn), nrow(future) + ncol(future))
  limits <- if (change == "ratio") ratio_limits(floor, cap, fn)
  if (!isTRUE(lazy) && !isFALSE(lazy)) {
    stop_in(fn, sprintf("`lazy` must be TRUE or FALSE; it is %s.", show_value(lazy)))
  }
  targets <- change_targets(baseline, future, fn)
  dx <- coarse_shift(future, targets_extent(targets, baseline), fn)
  if (dx != 0) {
    future <- terra::shift(future, dx = dx)
    reference <- terra::shift(reference, dx = dx)
  }
  plans <- change_unit_plans(future, reference, if (targets$raster) baseline, fn)
  if (!targets$raster) {
    if (lazy) stop_in(fn, "`lazy` is for a raster `baseline`; points come back as a matrix.")
    no_raster_options(fn, ..., takes = "a SpatRaster `baseline`",
                      given = "points, whose values come back as a matrix")
  }
  if (lazy && ...length() > 0L) {
    stop_in(fn, "a lazy change climate is written by the function that reads it: ",
            "give `filename` and the write options to bioclim().")
  }
  dots <- list(...)
  folder <- if (is.character(dots$filename) && length(dots$filename) == 1L &&
                nzchar(dots$filename)) dirname(absolute_path(dots$filename))
  fields <- change_fields(future, reference, change, c(limits, plans), folder, fn)
  settings <- list(code = code, fill = fill, edge = edge)
  if (lazy) {
    return(change_climate(fields, baseline, change, settings, plans, limits,
                          protect = list(future, reference)))
  }
  on.exit(remove_with_sidecars(fields$path))
  if (!targets$raster) {
    result <- change_points(fields, targets, change, settings, fn)
    if (change == "ratio") warn_ratio_limits(fields$status, result$status, limits, fn)
    return(result$values)
  }
  x <- change_climate(fields, baseline, change, settings, plans, limits,
                      protect = list(future, reference), remove = FALSE)
  change_raster(x, fn, ...)
}

# The unit conversions of the rasters (climate-model units such as K and
# kg m-2 s-1 to degrees C and mm a month), checked to leave them in one
# unit: a change between normals in different units means nothing.
change_unit_plans <- function(future, reference, baseline, fn) {
  plans <- list(future = unit_plan(future, fn, "future"),
                reference = unit_plan(reference, fn, "reference"))
  if (!is.null(baseline)) plans$baseline <- unit_plan(baseline, fn, "baseline")
  # Normals of one model converted on one side only would give a change of
  # 273.15 or a factor of seconds: the side without units is not taken as
  # it is then.
  converted <- vapply(plans[1:2], function(p) any(p$scale != 1 | p$offset != 0), TRUE)
  unitless <- vapply(plans[1:2], function(p) all(!nzchar(p$unit)), TRUE)
  if (any(converted & rev(unitless))) {
    from <- names(plans)[which(converted & rev(unitless))[1L]]
    bare <- setdiff(c("future", "reference"), from)
    unit <- plans[[from]]$unit[plans[[from]]$scale != 1 | plans[[from]]$offset != 0][1L]
    stop_in(fn, sprintf(paste("`%s` is converted from \"%s\", but `%s` has no units, so its values",
                              "would be taken as they are and the change would mix the two. Give",
                              "`%s` its units (terra::units(%s) <- \"%s\" if it is in them too),",
                              "or drop those of `%s`."),
                        from, unit, bare, bare, bare, unit, from))
  }
  to <- lapply(plans, function(p) unique(p$to[nzchar(p$to)]))
  known <- unique(unlist(to))
  if (length(known) > 1L) {
    shown <- vapply(names(to)[lengths(to) > 0L], function(arg) {
      sprintf("`%s` in %s", arg, paste(to[[arg]], collapse = " and "))
    }, "")
    stop_in(fn, sprintf("the normals and the baseline must be of one quantity; after conversion %s.",
                        paste(shown, collapse = ", ")))
  }
  # Plans that change nothing are dropped, so that blocks skip them.
  plans <- lapply(plans, function(p) if (all(p$scale == 1 & p$offset == 0)) NULL else p)
  c(plans, list(unit = if (length(known) == 1L) known else ""))
}

ratio_limits <- function(floor, cap, fn) {
  if (!is.numeric(floor) || length(floor) != 1L || !is.finite(floor) || floor <= 0) {
    stop_in(fn, sprintf("`floor` must be one positive number (1 mm a month, say); it is %s.",
                        show_value(floor)))
  }
  if (!is.numeric(cap) || length(cap) != 1L || is.na(cap) || cap <= 1) {
    stop_in(fn, sprintf("`cap` must be one number above 1 (5, say; Inf for none); it is %s.",
                        show_value(cap)))
  }
  list(floor = as.double(floor), cap = as.double(cap))
}

# The fine targets: a raster of 12 layers, or points with their 12 baseline
# values (a matrix of one row per point).
change_targets <- function(baseline, future, fn) {
  if (inherits(baseline, "SpatRaster")) {
    check_spatraster(baseline, "baseline", fn)
    check_monthly_layers(baseline, "baseline", fn)
    if (!terra::compareGeom(baseline, future, lyrs = FALSE, crs = TRUE, ext = FALSE,
                            rowcol = FALSE, res = FALSE, stopOnError = FALSE)) {
      stop_in(fn, "`baseline` must use the coordinate reference system of `future`; ",
              "project one of them first (terra::project()).")
    }
    return(list(raster = TRUE))
  }
  if (inherits(baseline, "SpatVector")) {
    xy <- vector_coordinates(baseline, future, fn, "baseline")
    values <- as.data.frame(baseline)
  } else if (is.data.frame(baseline)) {
    at <- coordinate_columns(names(baseline))
    if (length(at) != 2L) {
      stop_in(fn, "points given as a data frame for `baseline` need columns x and y ",
              "(or lon and lat) beside their 12 monthly values; it has columns ",
              paste0("`", names(baseline), "`", collapse = ", "), ".")
    }
    xy <- list(x = baseline[[at[1L]]], y = baseline[[at[2L]]])
    if (!is.numeric(xy$x) || !is.numeric(xy$y)) {
      stop_in(fn, "the x and y columns of `baseline` must be numeric.")
    }
    xy <- list(x = as.double(xy$x), y = as.double(xy$y))
    values <- baseline[-at]
  } else {
    stop_in(fn, sprintf("`baseline` must be a SpatRaster of 12 layers, or points with 12 monthly values (a data frame or a SpatVector); it is %s.",
                        show_value(baseline)))
  }
  numeric <- vapply(values, is.numeric, logical(1))
  if (length(values) != 12L || !all(numeric)) {
    stop_in(fn, sprintf("points given for `baseline` must carry 12 numeric columns of monthly values besides their coordinates; they carry %d%s.",
                        length(values),
                        if (all(numeric)) "" else sprintf(", %d of them not numeric", sum(!numeric))))
  }
  m <- matrix(as.double(unlist(values, use.names = FALSE)), ncol = 12L,
              dimnames = list(NULL, names(values)))
  if (.row_names_info(baseline) > 0L) rownames(m) <- row.names(baseline)
  list(raster = FALSE, x = xy$x, y = xy$y, values = m)
}

targets_extent <- function(targets, baseline) {
  if (targets$raster) return(as.vector(terra::ext(baseline)))
  known <- !is.na(targets$x) & !is.na(targets$y)
  if (!any(known)) return(NULL)
  c(xmin = min(targets$x[known]), xmax = max(targets$x[known]),
    ymin = min(targets$y[known]), ymax = max(targets$y[known]))
}

# The shift in longitude that puts the coarse grid over its targets: 0 where
# it overlaps them; -360 for a model grid on 0..360 longitudes that does so
# only once moved (terra::shift() moves the extent alone). A grid that
# overlaps nothing would give NA everywhere, which is an error.
coarse_shift <- function(coarse, target, fn) {
  if (is.null(target)) return(0)
  e <- as.vector(terra::ext(coarse))
  overlaps <- function(dx) {
    e[["xmin"]] + dx <= target[["xmax"]] && e[["xmax"]] + dx >= target[["xmin"]] &&
      e[["ymin"]] <= target[["ymax"]] && e[["ymax"]] >= target[["ymin"]]
  }
  if (overlaps(0)) return(0)
  if (east_of_180(coarse) && overlaps(-360)) return(-360)
  shown <- function(v) paste(format(signif(v, 6)), collapse = ", ")
  stop_in(fn, sprintf("`future` and `reference` (extent %s) do not overlap the targets of `baseline` (%s); give normals of a model grid that covers them, in the coordinates of `baseline`.",
                      shown(e), shown(target)))
}

# Positions of the x and y (or lon and lat) columns among `names`.
coordinate_columns <- function(names) {
  lower <- tolower(names)
  x <- which(lower %in% c("x", "lon", "long", "longitude"))
  y <- which(lower %in% c("y", "lat", "latitude"))
  if (length(x) == 1L && length(y) == 1L) c(x, y) else integer(0)
}

# The change fields on the coarse grid, written once as double-precision
# GeoTIFF layers: the difference (12 layers), and for ratios the limited
# ratio and the months below the floor (1 where so) after it. Returns the
# file, the rasters of each field and the counts of the coarse cells below
# the floor and above the cap.
change_fields <- function(future, reference, change, limits, folder, fn) {
  if (is.null(folder)) folder <- terra::terraOptions(print = FALSE)$tempdir
  path <- tempfile(".change-fields-", folder, ".tif")
  fields <- if (change == "ratio") c("difference", "ratio", "low") else "difference"
  template <- terra::rast(future, nlyrs = 12L * length(fields))
  names(template) <- paste(rep(fields, each = 12L), rep(month.abb, length(fields)), sep = "_")
  done <- run_blocks(template, list(future = future, reference = reference),
                     coarse_change_block, c(list(change = change), limits), fn,
                     filename = path, wopt = list(datatype = "FLT8S", progress = 0),
                     copies = 4, session = small_grid(template))
  out <- list(path = path, status = done$status)
  for (k in seq_along(fields)) out[[fields[k]]] <- done$raster[[(k - 1L) * 12L + 1:12]]
  out
}

# A model grid whose fields cost less to compute here than to send to
# workers in strips and merge: a few blocks of cells (a 0.25 degree global
# grid holds four).
small_grid <- function(r) terra::ncell(r) <= 16 * block_cells

coarse_change_block <- function(inputs, row, nrows, args) {
  future <- apply_unit_plan(terra::readValues(inputs$future, row = row, nrows = nrows),
                            args$future)
  reference <- apply_unit_plan(terra::readValues(inputs$reference, row = row, nrows = nrows),
                               args$reference)
  difference <- future - reference
  if (args$change == "difference") return(difference)
  ratio <- future / reference
  low <- !is.na(reference) & reference < args$floor
  capped <- !low & !is.na(ratio) & ratio > args$cap
  ratio[capped] <- args$cap
  ratio[low] <- NA_real_
  list(values = c(difference, ratio, as.double(low)),
       status = c(low = sum(low), capped = sum(capped)))
}

# A change climate: the coarse fields and the fine baseline, with what
# change_block() needs to make any rows of the fine result, held until a
# raster function reads them. Its rasters go to run_blocks() as inputs
# (`inputs`, all in files or in this session), its `args` to the blocks.
# Unless `remove` is FALSE, the coarse fields' file goes with the object.
change_climate <- function(fields, baseline, change, settings, plans, limits,
                           protect, remove = TRUE) {
  inputs <- list(baseline = baseline, difference = fields$difference)
  args <- list(change = change, plan = plans$baseline,
               difference = change_interpolation(fields$difference, baseline, settings))
  if (change == "ratio") {
    inputs$ratio <- fields$ratio
    inputs$low <- fields$low
    args$ratio <- change_interpolation(fields$ratio, baseline, settings)
    args$low_cols <- coarse_cell_of(terra::xFromCol(baseline, seq_len(ncol(baseline))),
                                    fields$low, "x")
    args$low_rows <- coarse_cell_of(terra::yFromRow(baseline, seq_len(nrow(baseline))),
                                    fields$low, "y")
  }
  files <- new.env(parent = emptyenv())
  files$path <- fields$path
  if (remove) reg.finalizer(files, function(e) remove_with_sidecars(e$path), onexit = TRUE)
  fields_read <- if (change == "ratio") 3 else 1
  structure(list(inputs = inputs, args = args, protect = protect,
                 coarse_status = fields$status, limits = limits, unit = plans$unit,
                 # Working doubles per fine cell and month while a block is
                 # made, beyond the baseline as read and the result: the
                 # interpolated layers and their concatenation, and for a
                 # ratio at worst the difference on every row and the terms
                 # of its dry cells; and the coarse rows read, held three
                 # times (as read, padded, filled).
                 copies = (if (change == "ratio") 5 else 2) + 3 * fields_read *
                   cells_read_per_target(fields$difference, baseline),
                 files = files),
            class = "ombrelux_change")
}

#' @export
print.ombrelux_change <- function(x, ...) {
  b <- x$inputs$baseline
  cat(sprintf("<change climate by %s: %d x %d cells, 12 months, made as it is read>\n",
              x$args$change, nrow(b), ncol(b)))
  invisible(x)
}

# The fine raster of a change climate, block by block of rows of its
# baseline, with one warning of the ratio's limits.
change_raster <- function(x, fn, filename = "", overwrite = FALSE, wopt = list(), ...) {
  wopt <- write_options(wopt, list(...), fn)
  baseline <- x$inputs$baseline
  out <- terra::rast(baseline)
  names(out) <- names(baseline)
  done <- run_blocks(out, x$inputs, change_block, x$args, fn, filename, overwrite,
                     wopt, block_copies(12, read = 12, work = 12 * x$copies),
                     protect = c(x$inputs, x$protect))
  if (x$args$change == "ratio") warn_ratio_limits(x$coarse_status, done$status, x$limits, fn)
  if (nzchar(x$unit)) terra::units(done$raster) <- x$unit
  done$raster
}

# One block of rows of the fine grid: the baseline's rows with the
# interpolated change applied, cells layer after layer. Interpolated rows
# are the same numbers in any block, so the difference of a ratio is made
# only on the rows that take it.
change_block <- function(inputs, row, nrows, args) {
  base <- apply_unit_plan(terra::readValues(inputs$baseline, row = row, nrows = nrows),
                          args$plan)
  # Unbound, the interpolated values take the sum in place.
  if (args$change == "difference") {
    return(base + interpolated_rows(inputs$difference, row, nrows, args$difference))
  }
  out <- base * interpolated_rows(inputs$ratio, row, nrows, args$ratio)
  low <- low_reference(inputs$low, row, nrows, args)
  if (length(low$cells) == 0L) return(list(values = out, status = c(difference = 0)))
  cells <- low$cells
  taken <- low$rows
  span <- taken[2L] - taken[1L] + 1L
  difference <- interpolated_rows(inputs$difference, row + taken[1L] - 1L, span,
                                  args$difference)
  # The positions of the dry cells among the rows taken, month by month.
  at <- if (span == nrows) cells else {
    ncol <- length(args$low_cols)
    cells - (taken[1L] - 1L) * ncol - (cells - 1L) %/% (ncol * nrows) * ((nrows - span) * ncol)
  }
  value <- pmax(base[cells] + difference[at], 0)
  out[cells] <- value
  list(values = out, status = c(difference = sum(!is.na(value))))
}

# The fine cells of the block whose coarse cell has a reference below the
# floor in that month: `cells`, positions in the block's cells, layer after
# layer, ascending, and `rows`, the first and last of the block's rows
# (from 1) that hold any. Found from the coarse cells: few are dry, and a
# fine grid holds many cells under each.
low_reference <- function(low, row, nrows, args) {
  none <- list(cells = integer(0), rows = integer(0))
  rows <- args$low_rows[row:(row + nrows - 1L)]
  cols <- args$low_cols
  if (all(is.na(rows)) || all(is.na(cols))) return(none)
  first <- min(rows, na.rm = TRUE)
  span <- max(rows, na.rm = TRUE) - first + 1L
  v <- terra::readValues(low, row = first, nrows = span)
  dry <- which(v == 1)
  if (length(dry) == 0L) return(none)
  nc <- ncol(low)
  coarse_cells <- span * nc
  month <- (dry - 1L) %/% coarse_cells
  coarse_row <- (dry - 1L) %% coarse_cells %/% nc
  coarse_col <- (dry - 1L) %% nc + 1L
  fine_cols <- split(seq_along(cols), factor(cols, levels = seq_len(nc)))
  fine_rows <- split(seq_len(nrows), factor(rows - first, levels = seq_len(span) - 1L))
  layer_cells <- length(cols) * nrows
  # The dry cells come month by month, row by row, west to east; so do the
  # fine cells under each coarse row of a month.
  key <- month * span + coarse_row
  cells <- lapply(split(seq_along(dry), key), function(k) {
    on_rows <- fine_rows[[coarse_row[k[1L]] + 1L]]
    if (length(on_rows) == 0L) return(integer(0))
    on_cols <- unlist(fine_cols[coarse_col[k]], use.names = FALSE)
    as.vector(outer(on_cols, (on_rows - 1L) * length(cols) + month[k[1L]] * layer_cells, "+"))
  })
  cells <- as.integer(unlist(cells, use.names = FALSE))
  if (length(cells) == 0L) return(none)
  on_rows <- unlist(fine_rows[unique(coarse_row) + 1L], use.names = FALSE)
  list(cells = cells, rows = range(on_rows))
}

# The coarse column (along "x") or row ("y") holding each coordinate, NA
# off the grid; a cell's eastern and southern edges belong to the next.
coarse_cell_of <- function(coords, r, axis) {
  k <- if (axis == "x") {
    floor((coords - terra::xmin(r)) / terra::xres(r)) + 1
  } else {
    floor((terra::ymax(r) - coords) / terra::yres(r)) + 1
  }
  n <- if (axis == "x") ncol(r) else nrow(r)
  k[!is.na(k) & k == n + 1 & coords == (if (axis == "x") terra::xmax(r) else terra::ymin(r))] <- n
  k[!is.na(k) & (k < 1 | k > n)] <- NA
  as.integer(k)
}

# The points, in this session.
change_points <- function(fields, targets, change, settings, fn) {
  base <- targets$values
  at <- function(field) {
    interpolated_points(field, targets$x, targets$y, settings)
  }
  difference <- at(fields$difference)
  status <- numeric(0)
  if (change == "difference") {
    out <- base + difference
  } else {
    out <- base * at(fields$ratio)
    cells <- terra::cellFromXY(fields$low, cbind(targets$x, targets$y))
    low <- matrix(FALSE, nrow(base), 12L)
    inside <- which(!is.na(cells))
    if (length(inside) > 0L) {
      found <- as.matrix(terra::extract(fields$low, cells[inside]))
      low[inside, ] <- !is.na(found) & found == 1
    }
    out[low] <- pmax(base[low] + difference[low], 0)
    status <- c(difference = sum(!is.na(out[low])))
  }
  dimnames(out) <- dimnames(base)
  list(values = out, status = status)
}

warn_ratio_limits <- function(coarse, fine, limits, fn) {
  count <- function(s, name) if (name %in% names(s)) s[[name]] else 0
  low <- count(coarse, "low")
  capped <- count(coarse, "capped")
  if (low == 0 && capped == 0) return(invisible())
  cells <- function(k, what) sprintf("%s %s%s", format(k, big.mark = ","), what,
                                     if (k == 1) "" else "s")
  parts <- character(0)
  if (low > 0) {
    parts <- c(parts, sprintf("the reference is below `floor` (%s) in %s, so %s took the difference instead of the ratio",
                              show_value(limits$floor), cells(low, "coarse cell-month"),
                              cells(count(fine, "difference"), "fine cell-month")))
  }
  if (capped > 0) {
    parts <- c(parts, sprintf("the ratio was limited to `cap` (%s) in %s",
                              show_value(limits$cap), cells(capped, "coarse cell-month")))
  }
  warning(sprintf("%s(): %s.", fn, paste(parts, collapse = "; ")), call. = FALSE)
}

# The interpolation of downscale(), without lapse rates, of a coarse field
# onto the rows of a fine grid or at points.
change_interpolation <- function(field, to, settings) {
  grid <- edge_grid(field, settings$edge)
  targets <- grid_targets(grid, to)
  list(grid = grid, code = settings$code, fill = settings$fill,
       lapse = list(kind = "none"), nlyr = terra::nlyr(field),
       held = new.env(parent = emptyenv()), xout = targets$x, yout = targets$y)
}

interpolated_rows <- function(field, row, nrows, args) {
  downscale_block(list(from = field), row, nrows, args)
}

interpolated_points <- function(field, x, y, settings) {
  args <- change_interpolation(field, field, settings)
  downscale_points(list(from = field), args, list(x = x, y = y), NULL)
}
