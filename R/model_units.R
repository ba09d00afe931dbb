# Climate-model files as they come: the unit of each layer turned into the
# package's (degrees Celsius, millimetres per month), the month and calendar
# of each layer read from its NetCDF file, and longitudes east of 180.
#
# The contract for the functions that read such rasters block by block:
#
#   plan <- unit_plan(x, fn)             once, before any block is read
#   values <- apply_unit_plan(values, plan, layers)
#                                        on each block, right after reading
#
# unit_plan() returns a data frame with one row per layer of `x`: `unit` (as
# terra::units() gives it), `scale`, `offset` and `to` (the unit after
# conversion, "" where nothing is known). apply_unit_plan() takes a block's
# values (a cells x layers matrix, or terra's block vector, layer after
# layer) for the layers `layers` of the plan, and gives, for each layer,
# value * scale and then + offset, each step taken only where it changes
# something (scale 1 or offset 0 are skipped, so that -0 and NaN payloads
# pass untouched). The plan is small and travels to workers in a block
# function's `args`; nothing of the size of the raster is written.
#
# Conversions, per layer:
#   K                -> degC: value - 273.15 (offset -273.15)
#   kg m-2 s-1       -> mm per month: value * (86400 * days), `days` the
#                       length of that layer's month in its file's calendar
#   mm/day           -> mm per month: value * days
#   degC, mm, ...    kept as they are
#   no unit          kept as they are (bioclim()'s unit warnings still apply)
#   any other unit   an error naming it
#
# The month and calendar of each layer (layer_dates()) come from the NetCDF
# file behind terra::sources() when there is one: its time coordinate (the
# middle of its bounds when it has them) decoded in the calendar of its
# `calendar` attribute, read with ncdf4, since terra has no accessor for the
# calendar and dates some calendars its own way. Other layers take their
# dates from terra::time(), on the standard calendar.
#
# Files on 0..360 longitudes keep that extent in terra, unless GDAL's NetCDF
# reader has moved a grid lying wholly east of 180 onto -180..180 already:
# east_of_180() tells them, and longitude_shift() the shift that lines one
# up with a grid on -180..180, where a shift will do.

# CF's calendar names and the arithmetic each stands for.
calendar_aliases <- c(standard = "standard", gregorian = "standard",
                      proleptic_gregorian = "proleptic_gregorian",
                      noleap = "noleap", `365_day` = "noleap",
                      all_leap = "all_leap", `366_day` = "all_leap",
                      `360_day` = "360_day", julian = "julian")

# The calendar `calendar` names, or an error naming it and where it was
# found (`where`).
canonical_calendar <- function(calendar, fn, where) {
  key <- tolower(trimws(calendar))
  known <- unname(calendar_aliases[key])
  if (anyNA(known)) {
    bad <- unique(calendar[is.na(known)])
    stop_in(fn, sprintf("%s is on the calendar %s, which is not one this package knows; it knows %s.",
                        where, paste0("\"", bad, "\"", collapse = ", "),
                        paste0("\"", names(calendar_aliases), "\"", collapse = ", ")))
  }
  known
}

# Julian day numbers of dates on the Gregorian and Julian calendars, and
# back: integer arithmetic on doubles, years counted astronomically.
gregorian_jdn <- function(y, m, d) {
  a <- (14 - m) %/% 12
  yy <- y + 4800 - a
  mm <- m + 12 * a - 3
  d + (153 * mm + 2) %/% 5 + 365 * yy + yy %/% 4 - yy %/% 100 + yy %/% 400 - 32045
}

julian_jdn <- function(y, m, d) {
  a <- (14 - m) %/% 12
  yy <- y + 4800 - a
  mm <- m + 12 * a - 3
  d + (153 * mm + 2) %/% 5 + 365 * yy + yy %/% 4 - 32083
}

jdn_date <- function(j, gregorian) {
  gregorian <- rep_len(gregorian, length(j))
  a <- j + 32044
  b <- ifelse(gregorian, (4 * a + 3) %/% 146097, 0)
  c <- ifelse(gregorian, a - (146097 * b) %/% 4, j + 32082)
  d <- (4 * c + 3) %/% 1461
  e <- c - (1461 * d) %/% 4
  m <- (5 * e + 2) %/% 153
  list(year = 100 * b + d - 4800 + m %/% 10,
       month = m + 3 - 12 * (m %/% 10),
       day = e - (153 * m + 2) %/% 5 + 1)
}

# The standard calendar is Julian until 1582-10-04 and Gregorian from
# 1582-10-15, the day after it.
gregorian_start <- 2299161

fixed_year_days <- c(noleap = 365, all_leap = 366, `360_day` = 360)

fixed_month_days <- list(
  noleap = c(31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31),
  all_leap = c(31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31),
  `360_day` = rep(30, 12)
)

# The day number of each date on one (canonical) calendar: consecutive days
# have consecutive numbers, from an origin of the calendar's own.
calendar_day <- function(y, m, d, calendar) {
  switch(calendar,
         proleptic_gregorian = gregorian_jdn(y, m, d),
         julian = julian_jdn(y, m, d),
         standard = {
           after <- y * 10000 + m * 100 + d >= 15821015
           ifelse(after, gregorian_jdn(y, m, d), julian_jdn(y, m, d))
         },
         {
           before <- cumsum(c(0, fixed_month_days[[calendar]]))[m]
           fixed_year_days[[calendar]] * y + before + d - 1
         })
}

# The dates of day numbers on one (canonical) calendar, as list(year, month,
# day).
calendar_date <- function(n, calendar) {
  n <- floor(n)
  switch(calendar,
         proleptic_gregorian = jdn_date(n, TRUE),
         julian = jdn_date(n, FALSE),
         standard = jdn_date(n, n >= gregorian_start),
         {
           y <- n %/% fixed_year_days[[calendar]]
           r <- n - fixed_year_days[[calendar]] * y
           starts <- cumsum(c(0, fixed_month_days[[calendar]]))[1:12]
           m <- findInterval(r, starts)
           list(year = y, month = m, day = r - starts[m] + 1)
         })
}

# Days in each month `m` of year `y` on each layer's calendar.
month_days <- function(y, m, calendar) {
  out <- numeric(length(y))
  for (cal in unique(calendar)) {
    at <- which(calendar == cal)
    next_y <- y[at] + (m[at] == 12)
    next_m <- m[at] %% 12 + 1
    out[at] <- calendar_day(next_y, next_m, 1, cal) - calendar_day(y[at], m[at], 1, cal)
  }
  out
}

time_unit_days <- c(day = 1, days = 1, d = 1, hour = 1 / 24, hours = 1 / 24,
                    hr = 1 / 24, h = 1 / 24, minute = 1 / 1440,
                    minutes = 1 / 1440, min = 1 / 1440, second = 1 / 86400,
                    seconds = 1 / 86400, sec = 1 / 86400, s = 1 / 86400)

# The year and month of CF time values ("days since 1850-01-01", hours,
# minutes or seconds) on one (canonical) calendar.
decode_cf_time <- function(values, units, calendar, fn, where) {
  pattern <- paste0("^\\s*([A-Za-z]+)\\s+since\\s+(-?[0-9]+)-([0-9]{1,2})-([0-9]{1,2})",
                    "(?:[T ]+([0-9]{1,2}):([0-9]{1,2})(?::([0-9.]+))?)?")
  parts <- regmatches(units, regexec(pattern, units, perl = TRUE))[[1L]]
  step <- if (length(parts) > 0L) unname(time_unit_days[tolower(parts[2L])]) else NA
  if (length(parts) == 0L || is.na(step)) {
    stop_in(fn, sprintf("the time of %s is in \"%s\"; only days, hours, minutes or seconds since a date are read.",
                        where, units))
  }
  num <- function(i) if (nzchar(parts[i])) as.numeric(parts[i]) else 0
  origin <- calendar_day(num(3), num(4), num(5), calendar) +
    (num(6) * 3600 + num(7) * 60 + num(8)) / 86400
  date <- calendar_date(origin + values * step, calendar)
  list(year = date$year, month = as.integer(date$month))
}

# The NetCDF file and variable behind a source name: NETCDF:"path":var, or a
# file whose first bytes say NetCDF (classic, 64-bit, CDF5, or HDF5 for
# netCDF-4). NULL for any other source.
netcdf_source <- function(source) {
  parts <- regmatches(source, regexec("^NETCDF:\"?(.*?)\"?:([^:]+)$", source))[[1L]]
  if (length(parts) == 3L) return(list(path = parts[2L], variable = parts[3L]))
  if (!file.exists(source) || dir.exists(source)) return(NULL)
  magic <- tryCatch(readBin(source, "raw", 4L), error = function(e) raw(0))
  cdf <- length(magic) == 4L && identical(magic[1:3], charToRaw("CDF"))
  hdf <- length(magic) == 4L && identical(magic, as.raw(c(0x89, 0x48, 0x44, 0x46)))
  if (cdf || hdf) list(path = source, variable = NA_character_) else NULL
}

# The year, month and calendar of the time steps `steps` of a NetCDF
# variable (its only dimensions besides the grid and time have one step),
# read with ncdf4; NULL when the file holds no such variable with a time.
netcdf_dates <- function(file, variable, steps, fn, arg) {
  need_package("ncdf4", fn)
  nc <- tryCatch(ncdf4::nc_open(file$path), error = function(e) NULL)
  if (is.null(nc)) return(NULL)
  on.exit(ncdf4::nc_close(nc))
  name <- if (!is.na(file$variable)) file$variable else variable
  if (is.na(name) || is.null(nc$var[[name]])) {
    gridded <- names(nc$var)[vapply(nc$var, function(v) v$ndims >= 3L, logical(1))]
    if (length(gridded) != 1L) return(NULL)
    name <- gridded
  }
  dims <- nc$var[[name]]$dim
  dim_names <- vapply(dims, `[[`, "", "name")
  dim_units <- vapply(dims, function(d) as.character(d$units), "")
  at <- which(grepl(" since ", dim_units) | tolower(dim_names) == "time")
  if (length(at) != 1L || at <= 2L) return(NULL)
  where <- sprintf("`%s` (variable %s of %s)", arg, name, basename(file$path))
  others <- vapply(dims[-c(1L, 2L, at)], `[[`, 1, "len")
  if (any(others > 1)) {
    stop_in(fn, sprintf("cannot tell the month of each layer of %s: it has dimensions besides the grid and time; take one level first.",
                        where))
  }
  time_name <- dim_names[at]
  values <- dims[[at]]$vals
  bounds <- ncdf4::ncatt_get(nc, time_name, "bounds")
  if (isTRUE(bounds$hasatt) && !is.null(nc$var[[bounds$value]])) {
    b <- ncdf4::ncvar_get(nc, bounds$value)
    if (is.matrix(b) && nrow(b) == 2L && ncol(b) == length(values)) {
      values <- (b[1L, ] + b[2L, ]) / 2
    }
  }
  found <- ncdf4::ncatt_get(nc, time_name, "calendar")
  calendar <- if (isTRUE(found$hasatt)) as.character(found$value) else "standard"
  calendar <- canonical_calendar(calendar, fn, where)
  if (any(steps > length(values))) return(NULL)
  date <- decode_cf_time(values[steps], dims[[at]]$units, calendar, fn, where)
  data.frame(year = date$year, month = date$month, calendar = calendar,
             stringsAsFactors = FALSE)
}

# The year, month and calendar of every layer of `x` (NA where unknown): from
# the NetCDF files behind it, else from terra::time() on the standard
# calendar. Whole-number times that repeat in runs of 12 are years, their
# runs January to December, as bioclim_years() takes them.
layer_dates <- function(x, fn, arg = "x") {
  n <- terra::nlyr(x)
  out <- data.frame(year = rep(NA_real_, n), month = rep(NA_integer_, n),
                    calendar = rep(NA_character_, n), stringsAsFactors = FALSE)
  layers <- terra::sources(x, nlyr = TRUE, bands = TRUE)
  variables <- terra::varnames(x)
  for (sid in unique(layers$sid)) {
    at <- which(layers$sid == sid)
    file <- netcdf_source(layers$source[at[1L]])
    if (is.null(file)) next
    found <- netcdf_dates(file, variables[sid], layers$bands[at], fn, arg)
    if (!is.null(found)) out[at, ] <- found
  }
  rest <- which(is.na(out$calendar))
  if (length(rest) > 0L) {
    timed <- time_dates(x)
    out$year[rest] <- timed$year[rest]
    out$month[rest] <- timed$month[rest]
    out$calendar[rest] <- "standard"
  }
  out
}

# Years and months from terra::time(), NA where it says neither.
time_dates <- function(x) {
  n <- terra::nlyr(x)
  none <- list(year = rep(NA_real_, n), month = rep(NA_integer_, n))
  info <- terra::timeInfo(x)
  if (!isTRUE(info$time[1L])) return(none)
  step <- info$step[1L]
  got <- tryCatch({
    if (step %in% c("days", "seconds", "yearmonths")) {
      list(year = as.numeric(terra::time(x, format = "years")),
           month = as.integer(terra::time(x, format = "months")))
    } else if (step == "months") {
      list(year = rep(NA_real_, n), month = as.integer(terra::time(x)))
    } else {
      years <- as.numeric(terra::time(x))
      runs <- n %% 12L == 0L && !anyNA(years) && all(years == round(years)) &&
        all(matrix(years, 12L) == rep(years[seq(1L, n, by = 12L)], each = 12L))
      if (runs) list(year = years, month = rep(1:12, n %/% 12L)) else none
    }
  }, error = function(e) none)
  if (length(got$year) != n || length(got$month) != n) return(none)
  got
}

# Units as terra::units() and NetCDF files spell them, whitespace squeezed
# and powers written without ^ or **.
unit_key <- function(units) {
  units <- gsub("[[:space:]]+", " ", trimws(enc2utf8(as.character(units))))
  gsub("\\^|\\*\\*", "", units)
}

unit_table <- local({
  unit <- function(keys, kind) stats::setNames(rep(kind, length(keys)), keys)
  c(unit(c("K", "Kelvin", "kelvin", "degK", "deg_K", "degree_K", "degrees_K",
           "degreeK", "degreesK", "degree_Kelvin", "degrees_Kelvin"), "kelvin"),
    unit(c("degC", "deg_C", "degree_C", "degrees_C", "degreeC", "degreesC",
           "deg C", "degree C", "degrees C", "degree_Celsius",
           "degrees_Celsius", "Celsius", "celsius", "\u00b0C", "\u00baC", "C"),
         "celsius"),
    unit(c("kg m-2 s-1", "kg/m2/s", "kg m-2s-1", "kg.m-2.s-1", "kg/m2 s",
           "mm s-1", "mm/s"), "flux"),
    unit(c("mm/day", "mm day-1", "mm d-1", "mm/d", "kg m-2 d-1",
           "kg m-2 day-1", "kg/m2/day", "kg/m2/d"), "daily"),
    unit(c("mm", "mm/month", "mm month-1", "mm/mon", "mm mon-1", "kg m-2",
           "kg/m2", "millimetres", "millimeters"), "mm"))
})

unit_results <- c(kelvin = "degC", celsius = "degC", flux = "mm",
                  daily = "mm", mm = "mm")

# The conversion of each layer of the SpatRaster `x` (see the file header);
# `dates`, as layer_dates() gives them, are read only when a layer is a
# flux.
unit_plan <- function(x, fn, arg = "x", dates = NULL) {
  units <- terra::units(x)
  if (length(units) != terra::nlyr(x)) units <- rep("", terra::nlyr(x))
  unit_plan_for(units, if (is.null(dates)) function() layer_dates(x, fn, arg) else dates,
                fn, arg)
}

# The plan from plain vectors: `units` per layer ("" or NA for none), and
# `dates` a data frame of year, month and calendar per layer, or a function
# that gives it, called only when needed.
unit_plan_for <- function(units, dates, fn, arg = "x") {
  units <- as.character(units)
  units[is.na(units)] <- ""
  key <- unit_key(units)
  kind <- unname(unit_table[key])
  kind[key == ""] <- "none"
  if (anyNA(kind)) {
    bad <- unique(units[is.na(kind)])
    stop_in(fn, sprintf(paste("`%s` has layers in %s, which it cannot convert: it turns K into",
                              "degrees Celsius and kg m-2 s-1 or mm/day into mm per month, and",
                              "takes degC and mm as they are. To use the values as they are, drop",
                              "the units first (terra::units(%s) <- \"\")."),
                        arg, paste0("\"", bad, "\"", collapse = ", "), arg))
  }
  n <- length(units)
  scale <- rep(1, n)
  offset <- rep(0, n)
  offset[kind == "kelvin"] <- -273.15
  per_time <- which(kind %in% c("flux", "daily"))
  if (length(per_time) > 0L) {
    if (is.function(dates)) dates <- dates()
    d <- dates[per_time, , drop = FALSE]
    undated <- which(is.na(d$year) | is.na(d$month))
    if (length(undated) > 0L) {
      stop_in(fn, sprintf(paste("`%s` holds precipitation in \"%s\", whose monthly total needs",
                                "the month and year of each layer; layer %d has none. Give the",
                                "layers a monthly terra::time(), or read them from their NetCDF file."),
                          arg, units[per_time[undated[1L]]], per_time[undated[1L]]))
    }
    calendar <- canonical_calendar(d$calendar, fn, sprintf("`%s`", arg))
    days <- month_days(d$year, d$month, calendar)
    scale[per_time] <- ifelse(kind[per_time] == "flux", 86400 * days, days)
  }
  data.frame(unit = units, scale = scale, offset = offset,
             to = ifelse(kind == "none", "", unname(unit_results[kind])),
             stringsAsFactors = FALSE)
}

# A block's values converted by the plan's rows `layers`: value * scale,
# then + offset, skipping the steps that would change nothing.
apply_unit_plan <- function(values, plan, layers = seq_len(nrow(plan))) {
  if (is.null(plan)) return(values)
  scale <- plan$scale[layers]
  offset <- plan$offset[layers]
  if (all(scale == 1 & offset == 0)) return(values)
  shape <- dim(values)
  dim(values) <- c(length(values) %/% length(layers), length(layers))
  for (j in which(scale != 1)) values[, j] <- values[, j] * scale[j]
  for (j in which(offset != 0)) values[, j] <- values[, j] + offset[j]
  dim(values) <- shape
  values
}

# Whether `x` is a longitude-latitude raster reaching east of 180 degrees,
# as climate-model files on 0..360 longitudes do (terra keeps their extent
# as it is). Such a raster lines up with -180..180 data only once moved:
# terra::shift(x, dx = -360) when it lies wholly east of 180, or
# terra::rotate(x) when it spans 0..360. A raster without a coordinate
# reference system counts as longitude-latitude when its extent lies within
# -180..360 and -90..90.
east_of_180 <- function(x) {
  e <- as.vector(terra::ext(x))
  # terra warns of a raster without one, whatever it is asked; and from
  # 1.9 of longitudes past 360, unless told not to.
  lonlat <- if (terra::crs(x) == "") {
    e[["xmin"]] >= -180 && e[["xmax"]] <= 360 && e[["ymin"]] >= -90 && e[["ymax"]] <= 90
  } else {
    terra::is.lonlat(x, perhaps = FALSE, warn = FALSE)
  }
  # A global grid of cells centred on -180 .. 180 reaches half a cell past.
  isTRUE(lonlat) && e[["xmax"]] > 180 + terra::xres(x) / 2 + 1e-9
}

# The shift in longitude, 0 or -360, that brings the longitude-latitude
# raster `coarse` over the extent of `fine` and `margin` degrees beyond it
# on either side (the neighbours an interpolation reads); NA when neither
# does, as for a 0..360 grid under a region that straddles longitude 0,
# which then needs terra::rotate() (a full copy) or reading across the seam.
# terra::shift() moves the extent alone, and workers reopen it as moved.
longitude_shift <- function(coarse, fine, margin = 0) {
  c_ext <- as.vector(terra::ext(coarse))
  f_ext <- as.vector(terra::ext(fine))
  for (dx in c(0, -360)) {
    if (c_ext[["xmin"]] + dx <= f_ext[["xmin"]] - margin &&
        c_ext[["xmax"]] + dx >= f_ext[["xmax"]] + margin) {
      return(dx)
    }
  }
  NA_real_
}
