# NetCDF results: one file after the CF conventions, written through ncdf4
# from the VRT over the parts, so that CDO, xarray and GDAL read its
# variables, units and time alike; and the result read back by name.

# netCDF types of terra's data types. netCDF's byte is signed, and an
# unsigned one marked as such is read wrongly by GDAL and CDO, so INT1U
# has none.
netcdf_precisions <- c(FLT8S = "double", FLT4S = "float", INT4S = "integer",
                       INT2S = "short")

# Missing values: netCDF's default fill, but for INT2S terra's own NA flag,
# which the parts hold missing cells as (INT4S's is R's NA_integer_, which
# ncdf4 cannot write).
netcdf_fills <- c(double = 9.969209968386869e36, float = 9.969209968386869e36,
                  integer = -2147483647, short = -32768)

# A NetCDF result takes a data type netCDF holds and a missing value, and
# none of GDAL's options.
check_netcdf_options <- function(wopt, fn) {
  need_package("ncdf4", fn)
  type <- wopt[["datatype"]]
  if (!(type %in% names(netcdf_precisions))) {
    stop_in(fn, sprintf("a NetCDF result takes `datatype` %s; it is \"%s\"%s.",
                        paste0("\"", names(netcdf_precisions), "\"", collapse = ", "),
                        type,
                        if (identical(type, "INT1U")) ", which netCDF has no type for: \"INT2S\" holds 0 to 255" else ""))
  }
  given <- intersect(names(wopt), c("gdal", "scale", "offset"))
  if (length(given) > 0L) {
    stop_in(fn, sprintf("a NetCDF result takes no %s option; write a .tif for GDAL options, or convert it with terra::writeRaster().",
                        paste0("`", given, "`", collapse = " or ")))
  }
}

# The NetCDF variables of a result, checked before anything is computed.
# `netcdf` may name the variable of each layer (`variable`; by default one
# per layer, named as the layers), their long names and units, the
# dimension along which the layers of one variable lie when they carry no
# time (`along`), and their time (`time`, from cf_time(); by default from
# the template's layer times). Every variable of several layers holds as
# many, in layer order.
netcdf_layout <- function(template, netcdf, wopt, fn) {
  variable <- netcdf$variable
  if (is.null(variable)) variable <- make.unique(names(template))
  vars <- unique(variable)
  first <- match(vars, variable)
  per_variable <- function(x) {
    if (is.null(x)) return(rep("", length(vars)))
    x <- as.character(x[first])
    x[is.na(x)] <- ""
    x
  }
  layers <- lapply(vars, function(v) which(variable == v))
  nlyr <- max(lengths(layers))
  shared <- shared_times(template, layers)
  time <- netcdf$time
  if (is.null(time)) time <- cf_time_of(shared)
  along <- NULL
  if (is.null(time) && nlyr > 1L) {
    # Years that are no dates still number the layers.
    along <- list(name = if (is.null(netcdf$along)) "layer" else netcdf$along,
                  values = if (identical(shared$step, "years")) shared$values else seq_len(nlyr))
  }
  layout <- list(variable = variable, longname = per_variable(netcdf$longname),
                 units = per_variable(netcdf$units),
                 prec = unname(netcdf_precisions[wopt[["datatype"]]]),
                 missval = wopt[["NAflag"]], time = time, along = along,
                 lonlat = terra::is.lonlat(template, perhaps = TRUE, warn = FALSE))
  if (is.null(layout$missval)) layout$missval <- netcdf_fills[[layout$prec]]
  check_netcdf_names(vars, netcdf_reserved(layout), fn)
  layout
}

# A CF time axis: `values` in `units` of `calendar`, and where each value
# stands for a period, `bounds`, a two-column matrix of its start and end;
# `climatology` says the bounds are those of a climatological time (the
# years and the part of the year a normal spans) rather than of a period.
# `cell_methods`, when given, says of every variable how its values come
# from the time within the bounds.
cf_time <- function(values, bounds = NULL, units = "days since 1970-01-01",
                    calendar = "proleptic_gregorian", climatology = FALSE,
                    cell_methods = NULL) {
  list(values = as.numeric(values),
       bounds = if (!is.null(bounds)) matrix(as.numeric(bounds), ncol = 2L),
       units = units, calendar = calendar, climatology = climatology,
       cell_methods = cell_methods)
}

# Whole years as CF time: each stands for its year, from 1 January to the
# next, and is stamped in its middle, as CDO stamps its yearly statistics;
# days count in the proleptic Gregorian calendar that R's dates keep. Years
# beyond four digits are no dates CF readers agree on: NULL.
year_periods <- function(years) {
  if (!is.numeric(years) || anyNA(years) || any(years != round(years)) ||
      any(years < 1 | years > 9999)) {
    return(NULL)
  }
  start <- as.numeric(as.Date(sprintf("%04d-01-01", as.integer(years))))
  leap <- (years %% 4 == 0 & years %% 100 != 0) | years %% 400 == 0
  end <- start + 365 + leap
  cf_time((start + end) / 2, bounds = cbind(start, end))
}

# The layer times of a result whose variables' layers (`layers`, their
# indices) lie at the same times: list(values, step), or NULL when there
# are none, or they differ between variables.
shared_times <- function(template, layers) {
  times <- layer_times(template)
  if (is.null(times)) return(NULL)
  at <- lapply(layers, function(i) as.numeric(times$values[i]))
  if (anyNA(at[[1L]]) || !all(vapply(at, identical, logical(1), at[[1L]]))) {
    return(NULL)
  }
  list(values = at[[1L]], step = times$step)
}

# CF time of layer times: years stand for their year, dates and times for
# their instant; other steps are no CF time.
cf_time_of <- function(times) {
  if (is.null(times)) return(NULL)
  switch(times$step,
         years = year_periods(times$values),
         days = cf_time(times$values),
         seconds = cf_time(times$values, units = "seconds since 1970-01-01 00:00:00"),
         NULL)
}

# Names of the file's own dimensions and variables, which no layer's
# variable may take.
netcdf_reserved <- function(layout) {
  c(if (layout$lonlat) c("lon", "lat") else c("x", "y"), "crs",
    if (!is.null(layout$time)) c("time", "bnds", time_bounds_name(layout$time)),
    layout$along$name)
}

time_bounds_name <- function(time) {
  if (is.null(time$bounds)) NULL else if (time$climatology) "climatology_bnds" else "time_bnds"
}

# netCDF's rules for names: a letter, digit, underscore or any non-ASCII
# character first, no "/" nor control character, no trailing space.
check_netcdf_names <- function(vars, reserved, fn) {
  bad <- !nzchar(vars) | grepl("/", vars, fixed = TRUE) |
    grepl("[[:cntrl:]]", vars) | grepl("[[:space:]]$", vars) |
    !grepl("^([A-Za-z0-9_]|[^\001-\177])", vars)
  if (any(bad)) {
    stop_in(fn, sprintf("a NetCDF result names its variables after the layers, and %s cannot name one: a name starts with a letter, digit or underscore and holds no \"/\"; rename the layers (names(x) <- ...).",
                        paste0("\"", vars[bad], "\"", collapse = ", ")))
  }
  taken <- vars %in% reserved
  if (any(taken)) {
    stop_in(fn, sprintf("a NetCDF result names its variables after the layers, and %s %s taken by the file's coordinates (%s); rename the layers (names(x) <- ...).",
                        paste0("\"", vars[taken], "\"", collapse = ", "),
                        if (sum(taken) == 1L) "is" else "are",
                        paste(reserved, collapse = ", ")))
  }
}

# The merge of a NetCDF result: the VRT over the parts copied into the
# destination's temporary file; errors name the user's file, and a warning
# is one of them. What ncdf4 prints on a failure goes into the error.
write_netcdf <- function(vrt, dest, template, fn) {
  said <- character(0)
  failed <- function(e) {
    stop_writing(fn, dest$path, paste(c(conditionMessage(e), said), collapse = " "))
  }
  said <- utils::capture.output(
    tryCatch(withCallingHandlers(write_cf_netcdf(terra::rast(vrt), dest$temporary,
                                                 dest$netcdf),
                                 warning = failed),
             error = function(e) {
               if (inherits(e, "ombrelux_error")) stop(e)
               failed(e)
             }))
  invisible()
}

# Writes the layers of `r` as the variables of `layout` to a new netCDF-4
# file at `path`: no limit on a variable's size, as the classic format has.
write_cf_netcdf <- function(r, path, layout) {
  vars <- unique(layout$variable)
  layers <- lapply(vars, function(v) which(layout$variable == v))
  xy <- if (layout$lonlat) {
    list(x = c("lon", "longitude", "degrees_east", "X"),
         y = c("lat", "latitude", "degrees_north", "Y"))
  } else {
    list(x = c("x", "projection_x_coordinate", projected_units(r), "X"),
         y = c("y", "projection_y_coordinate", projected_units(r), "Y"))
  }
  xdim <- ncdf4::ncdim_def(xy$x[1L], xy$x[3L], terra::xFromCol(r, seq_len(ncol(r))),
                           longname = xy$x[2L])
  ydim <- ncdf4::ncdim_def(xy$y[1L], xy$y[3L], terra::yFromRow(r, seq_len(nrow(r))),
                           longname = xy$y[2L])
  time <- layout$time
  third <- if (!is.null(time)) {
    ncdf4::ncdim_def("time", time$units, time$values, calendar = time$calendar,
                     longname = "time")
  } else if (!is.null(layout$along)) {
    ncdf4::ncdim_def(layout$along$name, "", layout$along$values,
                     longname = layout$along$name)
  }
  has_crs <- nzchar(terra::crs(r))
  defs <- lapply(seq_along(vars), function(i) {
    dims <- if (!is.null(third) && (!is.null(time) || length(layers[[i]]) > 1L)) {
      list(xdim, ydim, third)
    } else {
      list(xdim, ydim)
    }
    ncdf4::ncvar_def(vars[i], layout$units[i], dims, missval = layout$missval,
                     longname = if (nzchar(layout$longname[i])) layout$longname[i] else vars[i],
                     prec = layout$prec)
  })
  bounds <- time_bounds_name(time)
  extra <- list()
  if (!is.null(bounds)) {
    nv <- ncdf4::ncdim_def("bnds", "", 1:2, create_dimvar = FALSE)
    extra$bounds <- ncdf4::ncvar_def(bounds, "", list(nv, third), missval = NULL,
                                     prec = "double")
  }
  if (has_crs) extra$crs <- ncdf4::ncvar_def("crs", "", list(), missval = NULL,
                                             prec = "integer")
  nc <- ncdf4::nc_create(path, c(defs, unname(extra)), force_v4 = TRUE)
  on.exit(ncdf4::nc_close(nc))

  put <- function(var, name, value) ncdf4::ncatt_put(nc, var, name, value, prec = "text")
  for (d in list(xy$x, xy$y)) {
    put(d[1L], "standard_name", d[2L])
    put(d[1L], "axis", d[4L])
  }
  # GDAL notes on every read a dimension it takes for neither time nor
  # height; one marked as time without dates confuses terra's time.
  if (!is.null(layout$along)) put(layout$along$name, "axis", "Z")
  if (!is.null(time)) {
    put("time", "standard_name", "time")
    put("time", "axis", "T")
    if (!is.null(bounds)) {
      put("time", if (time$climatology) "climatology" else "bounds", bounds)
      ncdf4::ncvar_put(nc, bounds, t(time$bounds))
    }
  }
  if (has_crs) {
    wkt <- terra::crs(r)
    if (layout$lonlat) put("crs", "grid_mapping_name", "latitude_longitude")
    put("crs", "crs_wkt", wkt)
    # GDAL's own names for the CRS and the exact grid.
    put("crs", "spatial_ref", wkt)
    e <- as.vector(terra::ext(r))
    put("crs", "GeoTransform", paste(sprintf("%.17g", c(e[["xmin"]], terra::xres(r), 0,
                                                        e[["ymax"]], 0, -terra::yres(r))),
                                     collapse = " "))
  }
  for (v in defs) {
    if (has_crs) put(v$name, "grid_mapping", "crs")
    if (!is.null(time$cell_methods)) put(v$name, "cell_methods", time$cell_methods)
  }
  ncdf4::ncatt_put(nc, 0, "Conventions", "CF-1.8", prec = "text")
  ncdf4::ncatt_put(nc, 0, "history", paste("written by the R package ombrelux",
                                           utils::packageVersion("ombrelux")),
                   prec = "text")

  # Blocks of whole rows, a variable at a time, of at most block_cells
  # cells over all its layers.
  for (i in seq_along(vars)) {
    x <- r[[layers[[i]]]]
    n <- terra::nlyr(x)
    rows <- max(1L, floor(block_cells / (ncol(x) * n)))
    terra::readStart(x)
    for (row in seq(1L, nrow(x), by = rows)) {
      nrows <- min(rows, nrow(x) - row + 1L)
      values <- terra::readValues(x, row, nrows)
      values[is.na(values)] <- layout$missval
      if (defs[[i]]$ndims == 3L) {
        put_block(nc, defs[[i]], values, c(1L, row, 1L), c(ncol(x), nrows, n))
      } else {
        put_block(nc, defs[[i]], values, c(1L, row), c(ncol(x), nrows))
      }
    }
    terra::readStop(x)
  }
  invisible()
}

# netCDF reports an infinity written to a float variable as out of range,
# and writes it all the same: such a block is read back rather than taken
# as failed.
put_block <- function(nc, var, values, start, count) {
  if (var$prec != "float" || !any(is.infinite(values))) {
    return(ncdf4::ncvar_put(nc, var, values, start = start, count = count))
  }
  tryCatch(ncdf4::ncvar_put(nc, var, values, start = start, count = count),
           error = function(e) NULL)
  back <- as.vector(ncdf4::ncvar_get(nc, var, start = start, count = count,
                                     collapse_degen = FALSE))
  missing <- values == var$missval
  if (!identical(is.na(back), missing) || any(back[!missing] != values[!missing])) {
    stop("netCDF did not take the infinite values of a float variable.")
  }
}

# The unit of projected coordinates, from the CRS's linear unit.
projected_units <- function(r) {
  metres <- terra::linearUnits(r)
  if (is.na(metres) || metres == 0) "" else if (metres == 1) "m" else paste(metres, "m")
}

# A NetCDF result with its layers named and ordered as the template's, and
# its layer times: terra lists the variables of a file in an order of its
# own (some releases sort them as text: bio1, bio10, bio11, ...) and names
# the layers of a variable by their index, so each variable is taken by
# name. Not through sds(), which takes the time bounds for a raster too.
open_netcdf <- function(path, template, layout) {
  vars <- unique(layout$variable)
  r <- terra::rast(lapply(vars, function(v) terra::rast(path, subds = v)))
  # Layer i of the template is layer `within[i]` of its variable.
  within <- stats::ave(seq_along(layout$variable), layout$variable,
                       FUN = seq_along)
  at <- match(paste(layout$variable, within),
              paste(rep(vars, table(layout$variable)[vars]),
                    sequence(table(layout$variable)[vars])))
  r <- r[[at]]
  names(r) <- names(template)
  set_layer_times(r, layer_times(template))
}
