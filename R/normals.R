# Monthly normals of a monthly series over chosen years, for matrices and for
# rasters block by block, and the climatological time of the 12 normals.

#' Monthly climate normals of a monthly series
#'
#' The mean, over the chosen years, of each calendar month of a monthly
#' series: the 12 monthly normals of a reference period such as 1961-1990
#' or 1991-2020, or of a later period of a climate-model run.
#'
#' @section Arithmetic:
#' The years are taken in increasing order, whatever the order of `years`.
#' For each place and month, the sum starts at 0 and each year's value is
#' added in turn, in double precision, unless it is missing (`NA` or
#' `NaN`); the sum is then divided by the number of years added. So the
#' numbers are reproducible bit for bit, on any machine and whatever the
#' blocks or workers of a raster. A month with fewer than `min_years` valid
#' years is `NA`.
#'
#' The default `min_years` follows the WMO's guidelines on climatological
#' normals, which ask for values in at least 80 % of the years: it is the
#' smallest whole number at least 80 % of `length(years)`,
#' `ceiling(4 * length(years) / 5)` (24 of 30 years). The further WMO
#' criterion of no more than three consecutive years missing is not
#' applied.
#'
#' @section Years:
#' For matrices and data frames the years are labelled as in
#' [bioclim_years()]: 12 columns per year, January to December, the year of
#' each read from the column names when every name carries one as its first
#' four digits (`"1990-01"`, `"X1990.01.16"`), else counted from 1. For
#' `SpatRaster`s, the year and month of each layer are those of its time:
#' for layers read from a NetCDF file, the file's time coordinate in the
#' file's calendar (`noleap`, `360_day` and the others; see Units); for
#' others, terra's [terra::time()] (dates, or whole-number years repeated in
#' runs of 12, January to December). A raster series may start in any month
#' and need not be in order, but every month of every year in `years` must
#' be in it once.
#'
#' @section Units:
#' `SpatRaster` layers are converted as climate-model files need, when
#' `convert` is `TRUE`, before their means are taken: temperatures in K
#' become degrees Celsius (`x - 273.15`); precipitation fluxes in
#' kg m-2 s-1 become millimetres per month (`x * (86400 * days)`, `days` the
#' length of that layer's month in its calendar: February has 28 days every
#' year on `noleap`, every month 30 on `360_day`, leap years are those of
#' the calendar), and mm/day likewise (`x * days`). Layers in degrees
#' Celsius or millimetres, and layers without units, are taken as they
#' are. The units are terra's [terra::units()]; the calendar that of the
#' time variable of the NetCDF file the layers come from (read with the
#' ncdf4 package: terra reads no calendar), else the standard one. Other
#' units, and calendars other than `standard` (`gregorian`),
#' `proleptic_gregorian`, `noleap` (`365_day`), `all_leap` (`366_day`),
#' `360_day` and `julian`, are errors naming them.
#'
#' @section Rasters:
#' Only the layers of the chosen years are read, block by block of rows
#' (each block once, all its years at once), so series larger than memory
#' work, with the memory handling, future workers and file writing of
#' [bioclim_raster()]. The result has 12 layers named `Jan` to `Dec`, with
#' the months 1 to 12 as their [terra::time()] (terra's `"months"` step),
#' and the units of the values when all layers read have one: `"degC"` or
#' `"mm"` after conversion. A `.nc` `filename` holds them as one variable
#' over CF climatological time, as CDO and xarray read it: each month
#' stamped in its middle in the first year, with `climatology` bounds from
#' its start in the first year to its end in the last, on the series' own
#' calendar, and `cell_methods` `"time: mean within years time: mean over
#' years"`.
#'
#' @param x Monthly series: a numeric matrix or data frame of numbers with
#'   one row per place and 12 columns per year (see Years), or a
#'   `SpatRaster` of monthly layers.
#' @param years The years to average: distinct whole numbers, all in `x`.
#' @param min_years The fewest valid years a month needs for a normal: a
#'   whole number from 1 to `length(years)`, or `NULL` (the default) for
#'   80 % of the years (see Arithmetic).
#' @param convert For `SpatRaster`s, whether layers in model units (K,
#'   kg m-2 s-1) are converted to degrees Celsius and millimetres per month
#'   (see Units); `FALSE` takes the values as they are.
#' @param ... Options for `SpatRaster` input only, as in [bioclim_raster()]
#'   (`filename`, `overwrite`, `wopt` or terra write options); none are
#'   accepted for matrices.
#' @return For matrices and data frames, a double matrix with a row per
#'   place (named as the rows of `x`) and 12 columns `Jan` to `Dec`. For
#'   `SpatRaster`s, a `SpatRaster` of 12 layers on the geometry of `x`.
#' @seealso [bioclim()] and [bioclim_years()], which take the normals and
#'   the series.
#' @examples
#' # Two places, 1961 to 1990, one missing July.
#' set.seed(1)
#' season <- -cos(2 * pi * (1:12) / 12)
#' series <- rbind(alps = rep(10 * season, 30) + rnorm(360),
#'                 coast = rep(5 * season + 10, 30) + rnorm(360))
#' colnames(series) <- sprintf("%d-%02d", rep(1961:1990, each = 12), 1:12)
#' series["coast", "1975-07"] <- NA
#' round(normals(series, 1961:1990), 2)
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # A raster series in Kelvin, as climate models write it.
#'   r <- terra::rast(nrows = 2, ncols = 3, nlyrs = 360)
#'   terra::values(r) <- rep(273.15 + 10 * rep(season, 30), each = 6)
#'   terra::time(r) <- seq(as.Date("1961-01-16"), by = "month", length.out = 360)
#'   terra::units(r) <- "K"
#'   n <- normals(r, 1971:1990)
#'   print(n)
#'   terra::units(n)
#' }
#' @export
normals <- function(x, years, min_years = NULL, convert = TRUE, ...) {
  fn <- "normals"
  years <- check_years(years, fn)
  min_years <- check_min_years(min_years, length(years), fn)
  check_flag(convert, "convert", fn)
  if (inherits(x, "SpatRaster")) {
    return(normals_raster(x, years, min_years, convert, ...))
  }
  no_raster_options(fn, ...)
  x <- as_numeric_matrix(fn, x, "x")
  if (ncol(x) %% 12L != 0L) {
    stop_in(fn, sprintf("`x` must have 12 columns per year, January to December; it has %d, which is not a multiple of 12.",
                        ncol(x)))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  k <- ncol(x) %/% 12L
  labels <- column_years(colnames(x), k, fn)
  columns <- chosen_layers(rep(labels, each = 12L), rep(1:12, k), years, "columns", fn)
  out <- normals_of(x, nrow(x), columns, min_years)
  dimnames(out) <- list(rownames(x), month.abb)
  out
}

# Distinct whole numbers, in increasing order.
check_years <- function(years, fn) {
  ok <- is.numeric(years) && !is.object(years) && length(years) > 0L &&
    !anyNA(years) && all(is.finite(years)) && all(years == round(years))
  if (!ok) {
    stop_in(fn, sprintf("`years` must be whole numbers, the years to average; it is %s.",
                        show_value(years)))
  }
  if (anyDuplicated(years)) {
    twice <- unique(years[duplicated(years)])
    stop_in(fn, sprintf("`years` must be distinct; %s %s more than once.",
                        paste(twice, collapse = ", "),
                        if (length(twice) == 1L) "appears" else "appear"))
  }
  sort(as.numeric(years))
}

check_min_years <- function(min_years, n, fn) {
  if (is.null(min_years)) return((4L * n + 4L) %/% 5L)
  ok <- is.numeric(min_years) && length(min_years) == 1L && !is.na(min_years) &&
    is.finite(min_years) && min_years == round(min_years) && min_years >= 1
  if (!ok) {
    stop_in(fn, sprintf("`min_years` must be one whole number of at least 1; it is %s.",
                        show_value(min_years)))
  }
  if (min_years > n) {
    stop_in(fn, sprintf("`min_years` (%s) must be at most the number of `years` (%d).",
                        show_value(min_years), n))
  }
  min_years
}

# The year of each run of 12 columns, from their names as bioclim_years()
# reads them, else 1 .. k.
column_years <- function(names, k, fn) {
  found <- years_in_names(names)
  if (is.null(found) || k == 0L) return(seq_len(k))
  by_year <- matrix(found, 12L)
  mixed <- which(colSums(by_year != rep(by_year[1L, ], each = 12L)) > 0L)
  if (length(mixed) > 0L) {
    y <- mixed[1L]
    stop_in(fn, sprintf("the names of columns %d to %d say years %s; each run of 12 columns must be January to December of one year.",
                        12L * y - 11L, 12L * y, paste(unique(by_year[, y]), collapse = " and ")))
  }
  by_year[1L, ]
}

# The layers (or columns) of each chosen year's months: a 12 x length(years)
# matrix, from the year and month of every layer. Years not wholly in the
# series, and a month of them found twice, are errors.
chosen_layers <- function(year, month, years, what, fn) {
  key <- year * 12 + (month - 1)
  chosen <- which(!is.na(key) & year %in% years)
  twice <- chosen[duplicated(key[chosen])]
  if (length(twice) > 0L) {
    at <- twice[1L]
    same <- which(key == key[at])
    # A daily series would list a month's every day.
    shown <- if (length(same) > 3L) {
      sprintf("%d %s (%s, ...)", length(same), what, paste(same[1:3], collapse = ", "))
    } else {
      paste(what, paste(same, collapse = " and "))
    }
    stop_in(fn, sprintf("`x` is not a monthly series: %s fall in %s %s.",
                        shown, month.name[month[at]], format(year[at])))
  }
  wanted <- rep(years, each = 12L) * 12 + rep(0:11, length(years))
  at <- matrix(match(wanted, key), 12L)
  missing <- colSums(is.na(at)) > 0L
  if (any(missing)) {
    held <- sort(unique(year[!is.na(key)]))
    partial <- missing & colSums(is.na(at)) < 12L
    stop_in(fn, sprintf("`years` %s %s not in `x`%s, which holds %s.",
                        paste(format(years[missing]), collapse = ", "),
                        if (sum(missing) == 1L) "is" else "are",
                        if (any(partial)) " with all 12 months" else "",
                        describe_years(held)))
  }
  at
}

describe_years <- function(held) {
  if (length(held) == 0L) return("no dated months")
  if (length(held) > 1L && all(diff(held) == 1)) {
    return(sprintf("the years %s to %s", format(held[1L]), format(held[length(held)])))
  }
  shown <- format(utils::head(held, 10L))
  sprintf("the years %s%s", paste(shown, collapse = ", "),
          if (length(held) > 10L) ", ..." else "")
}

# The normals of the n places of `cells`, the values of n rows by 12k
# columns (a matrix, or the plain vector of one), whose columns at[, j] hold
# the 12 months of the j-th year, years in increasing order; `plan`, when
# given, converts those columns first. The months of each place are summed
# over the years by the native row sums, on the values seen as place-months
# by years: a matrix made by structure() shares the values, where dim<-
# would copy them. Those sums start at the first year rather than at 0,
# which differs only in giving -0 for all -0 years: adding 0 makes that +0.
# Only place-months missing some years are summed again, with 0 for each
# missing value, which leaves the sum as skipping it would.
normals_of <- function(cells, n, at, min_years, plan = NULL) {
  years <- ncol(at)
  rows <- n * 12L
  if (n == 0L) return(matrix(numeric(0), 0L, 12L))
  columns <- as.vector(at)
  if (!identical(columns, seq_len(length(cells) %/% n))) {
    cells <- matrix(cells, n)[, columns, drop = FALSE]
  }
  cells <- apply_unit_plan(cells, plan, columns)
  total <- native("rowSum", structure(cells, dim = c(rows, years))) + 0
  if (!anyNA(total)) return(matrix(total / years, n, 12L))
  count <- years_held(cells, rows, years, total)
  out <- total / count
  gaps <- which(count < years & count >= min_years)
  if (length(gaps) > 0L) {
    part <- cells[place_month_index(gaps, rows, years)]
    part[is.na(part)] <- 0
    part <- structure(part, dim = c(length(gaps), years))
    out[gaps] <- (native("rowSum", part) + 0) / count[gaps]
  }
  out[count < min_years] <- NA_real_
  dim(out) <- c(n, 12L)
  out
}

# The valid years of each place-month of `cells` (rows by years), counted
# only where the sum `total` says a year is missing. Where no value is near
# overflow, a mean over the valid values alone is NaN only where there are
# none, which finds the place-months wholly missing (the sea) in one pass;
# the others are counted exactly.
years_held <- function(cells, rows, years, total) {
  count <- rep(years, rows)
  suspect <- which(is.na(total))
  low <- suppressWarnings(min(cells, na.rm = TRUE))
  high <- suppressWarnings(max(cells, na.rm = TRUE))
  if (low > -1e300 && high < 1e300) {
    none <- is.nan(.rowMeans(cells, rows, years, na.rm = TRUE))
    count[none] <- 0L
    suspect <- suspect[!none[suspect]]
  }
  if (length(suspect) > 0L) {
    missing <- is.na(cells[place_month_index(suspect, rows, years)])
    count[suspect] <- years - .rowSums(missing, length(suspect), years)
  }
  count
}

# Where the years of the place-months `which` lie in values of rows by
# years, place-month after place-month within each year.
place_month_index <- function(which, rows, years) {
  as.vector(outer(which, rows * (seq_len(years) - 1), `+`))
}

# The raster path: the chosen layers only, block by block.
normals_raster <- function(x, years, min_years, convert, filename = "",
                           overwrite = FALSE, wopt = list(), ...) {
  fn <- "normals"
  need_package("terra", fn)
  check_spatraster(x, "x", fn)
  wopt <- write_options(wopt, list(...), fn)
  dates <- layer_dates(x, fn)
  if (all(is.na(dates$year) | is.na(dates$month))) {
    stop_in(fn, "`x` must be a monthly series whose layers have dates: a monthly terra::time(), or the time of their NetCDF file.")
  }
  at <- chosen_layers(dates$year, dates$month, years, "layers", fn)
  read <- x[[as.vector(at)]]
  plan <- if (convert) unit_plan(read, fn, dates = dates[as.vector(at), , drop = FALSE])
  unit <- unique(if (convert) plan$to else terra::units(read))
  if (!is.null(plan) && all(plan$scale == 1 & plan$offset == 0)) plan <- NULL
  k <- length(years)

  out <- terra::rast(x, nlyrs = 12L)
  names(out) <- month.abb
  terra::time(out, tstep = "months") <- 1:12
  inputs <- list(x = read)
  # Blocks of about 4 * block_cells values read, and no fewer blocks than
  # workers: the sums are light, so larger blocks spend their time touching
  # fresh memory and in R's garbage collector.
  workers <- block_workers(inputs, nrow(out))
  if (is.null(wopt[["steps"]])) {
    wopt[["steps"]] <- max(ceiling(terra::ncell(out) * 12 * k / (4 * block_cells)), workers)
  }
  rows <- file_block_rows(read)
  if (workers > 1L) rows <- max(rows, ceiling(nrow(out) / workers))
  # Doubles held per cell, in units of the 12 result layers: the 12k layers
  # as terra reads them and as R holds them, the sums, means, counts and
  # normals, the copy written, and a margin for the place-months counted
  # one by one.
  copies <- 2 * k + 7
  variable <- terra::varnames(x)[1L]
  if (is.na(variable) || !nzchar(variable)) variable <- "normal"
  args <- list(at = matrix(seq_len(12L * k), 12L), min_years = min_years,
               plan = plan)
  # In a NetCDF file, the months as CF climatological time.
  calendar <- unique(dates$calendar[as.vector(at)])
  time <- normals_time(years, if (length(calendar) == 1L) calendar else "standard", fn)
  netcdf <- list(variable = rep(variable, 12L),
                 units = rep(if (length(unit) == 1L) unit else "", 12L),
                 time = cf_time(time$time, time$bounds, time$units, time$calendar,
                                climatology = TRUE, cell_methods = time$cell_methods))
  # One strip per worker: a strip's sums take about as long as the worker
  # takes to reopen the series and check its sampled cells.
  done <- run_blocks(out, inputs, normals_block, args, fn, filename, overwrite,
                     wopt, copies, rows, netcdf = netcdf, protect = list(x = x),
                     strips_per_worker = 1L)
  result <- done$raster
  if (length(unit) == 1L && !is.na(unit) && nzchar(unit)) terra::units(result) <- unit
  result
}

# One block of rows: every chosen layer of its cells read once.
normals_block <- function(inputs, row, nrows, args) {
  x <- inputs$x
  cells <- terra::readValues(x, row = row, nrows = nrows)
  out <- normals_of(cells, length(cells) %/% terra::nlyr(x), args$at,
                    args$min_years, args$plan)
  attributes(out) <- NULL
  out
}

# The time coordinate of the 12 normals of `years` on a calendar, for a
# NetCDF writer, as CF describes climatological time: each month's time is
# the middle of that month in the first year, its climatology bounds run
# from the start of the month in the first year to the end of it in the
# last, in days since the first of January of the first year.
normals_time <- function(years, calendar = "standard", fn = "normals") {
  years <- check_years(years, fn)
  calendar <- canonical_calendar(calendar, fn, "the normals")
  first <- years[1L]
  last <- years[length(years)]
  origin <- calendar_day(first, 1, 1, calendar)
  start <- calendar_day(first, 1:12, 1, calendar) - origin
  end <- calendar_day(last + (1:12 == 12L), c(2:12, 1), 1, calendar) - origin
  days <- month_days(rep(first, 12L), 1:12, rep(calendar, 12L))
  list(time = start + days / 2,
       bounds = cbind(start, end, deparse.level = 0),
       units = sprintf("days since %04d-01-01 00:00:00", as.integer(first)),
       calendar = calendar,
       cell_methods = "time: mean within years time: mean over years")
}
