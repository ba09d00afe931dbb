# The 19 bioclimatic variables of every year of a monthly series, one year of
# 12 columns (or layers) at a time through bioclim()'s own computation.

#' The 19 bioclimatic variables of every year of a monthly series
#'
#' Computes [bioclim()] for each year of a monthly time series at once: the
#' inputs hold 12 × k months, January to December of the first year, then
#' of the next, and so on, as CRU TS, TerraClimate or ERA5-Land series come.
#' Each year's variables are exactly those `bioclim()` gives for that year's
#' 12 months, bit for bit, with the same choice of variables (`vars`) and
#' conventions (`seasonality`, `prec_offset`, `quarter`, `period`).
#'
#' Quarters wrap within each year, as in `bioclim()`: the December to
#' February quarter of a year is its own December, January and February.
#' A wrap along the whole series would instead take December from the year
#' before (and leave the first year without one); to get that, shift the
#' series by hand.
#'
#' @section Year labels:
#' `years` labels the years in order. By default they are read from the
#' column names of `tmin` when every name carries a year as its first run of
#' four digits (`"1990-01"`, `"tmin_1990_01"`, `"X1990.01.16"`) and the 12
#' columns of each year carry the same one; for `SpatRaster`s, from the
#' time of `tmin`'s layers when they have one: that of their NetCDF file in
#' its calendar (see Climate-model files), else terra's [terra::time()], the
#' year of dated layers or raw numbers as they are
#' (`terra::time(x) <- rep(2001:2003, each = 12)`). Otherwise they are `1` to `k`. Names or times whose year
#' changes within a run of 12 months mean the series does not start in
#' January, dates whose months are not January to December of each year
#' that it is not monthly, and two runs of one year that it repeats a year:
#' each is an error.
#'
#' @section Climate-model files:
#' `SpatRaster`s in climate-model units are converted block by block as
#' they are read, as by [bioclim_raster()] (see Units there) and
#' [normals()]: K to degrees Celsius (`x - 273.15`), kg m-2 s-1 to
#' millimetres per month (`x * (86400 * days)`) and mm/day likewise
#' (`x * days`), `days` the length of each layer's own month of its own
#' year in its file's calendar (February 2000 has 28 days on `noleap`, 29
#' on `standard`, 30 on `360_day`). The year and month of layers read from
#' a NetCDF file are those of its time coordinate in its calendar, read
#' with ncdf4 (terra dates some calendars, such as `all_leap`, its own
#' way); other layers take terra's [terra::time()]. Units and calendars
#' the conversion does not know are errors naming them.
#'
#' @section Rasters:
#' `SpatRaster`s of 12 × k layers give one raster of 19 × k layers, named
#' `bio1_<year>` to `bio19_<year>`, year after year. When the years are
#' known (from the layers' time, or given as whole numbers), the result's
#' [terra::time()] is the year of each layer, kept in its file whatever the
#' format: in a NetCDF file as CF time, the middle of each year with the
#' year as its bounds (see "NetCDF" in [bioclim_raster()]). The work runs block by block
#' of rows in one pass over the input files, every block giving all years of
#' its cells, with the memory handling, future workers and file writing of
#' [bioclim_raster()].
#'
#' @inheritSection bioclim Missing months
#' @param tmin,tmax,prec Monthly minimum temperature, maximum temperature
#'   and precipitation: numeric matrices or data frames of numbers with one
#'   row per place and 12 × k columns, January to December of each year in
#'   turn, all of the same shape. Or `SpatRaster`s of 12 × k layers on one
#'   geometry.
#' @param tmean Monthly mean temperature in the same shape, or `NULL` (the
#'   default) for the mean of `tmax` and `tmin`.
#' @inheritParams bioclim
#' @param years Labels of the k years: a vector of k distinct numbers or
#'   strings, or `NULL` for the default (see "Year labels").
#' @param ... Options for `SpatRaster` input only, as in [bioclim_raster()]
#'   (`filename`, `overwrite`, `wopt` or terra write options); none are
#'   accepted for matrices.
#' @return For matrices and data frames, a double array of n × v × k, v the
#'   number of variables chosen (19 by default), with dimnames: the row
#'   names of `tmin`, the variables' names, and the years.
#'   For `SpatRaster`s, a `SpatRaster` of 19 × k layers.
#' @seealso [bioclim()] for the variables and their options,
#'   [bioclim_raster()] for the files, formats and workers of rasters.
#' @examples
#' # Two places, three years of monthly values.
#' season <- rep(c(-6, -5, -3, 0, 3, 5, 6, 5, 3, 0, -3, -5), 3)
#' warming <- rep(c(0, 0.25, 0.5), each = 12)
#' tmin <- rbind(alps = 2 * season + warming - 5,
#'               coast = season + warming + 4)
#' tmax <- tmin + 9
#' prec <- rbind(80 + 5 * season, 50 - 8 * season)
#' colnames(tmin) <- sprintf("%d-%02d", rep(2001:2003, each = 12), 1:12)
#' bio <- bioclim_years(tmin, tmax, prec)
#' dim(bio)
#' bio[, "bio1", ]
#'
#' # Each year is bioclim() of its 12 months.
#' identical(bio[, , "2002"], bioclim(tmin[, 13:24], tmax[, 13:24], prec[, 13:24]))
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # The same on a raster of 36 monthly layers, dated.
#'   layers <- function(m) {
#'     r <- terra::rast(nrows = 1, ncols = 2, nlyrs = 36, xmin = 0, xmax = 2,
#'                      ymin = 0, ymax = 1)
#'     terra::values(r) <- unname(m)
#'     terra::time(r) <- seq(as.Date("2001-01-15"), by = "month", length.out = 36)
#'     r
#'   }
#'   bio_r <- bioclim_years(layers(tmin), layers(tmax), layers(prec))
#'   print(names(bio_r)[c(1, 20, 57)])
#'   terra::time(bio_r)[c(1, 20, 57)]
#' }
#' @md
#' @export
bioclim_years <- function(tmin, tmax, prec, tmean = NULL, years = NULL,
                          vars = 1:19, seasonality = c("sample", "population"),
                          prec_offset = 0, quarter = c("moving", "calendar"),
                          period = 3, ...) {
  choices <- bioclim_choices("bioclim_years", vars, seasonality, prec_offset,
                             quarter, period)
  if (inherits(tmin, "SpatRaster") || inherits(tmax, "SpatRaster") ||
      inherits(prec, "SpatRaster") || inherits(tmean, "SpatRaster")) {
    return(bioclim_years_raster(tmin, tmax, prec, tmean, years, ..., choices = choices))
  }
  no_raster_options("bioclim_years", ..., takes = "SpatRasters", given = "matrices")
  inputs <- list(tmin = tmin, tmax = tmax, prec = prec)
  if (!is.null(tmean)) inputs$tmean <- tmean
  inputs <- lapply(stats::setNames(nm = names(inputs)), function(arg) {
    series_doubles(inputs[[arg]], arg)
  })
  for (arg in names(inputs)[-1L]) check_same_shape(inputs[[arg]], inputs$tmin, arg)
  n <- nrow(inputs$tmin)
  k <- ncol(inputs$tmin) %/% 12L
  years <- year_labels(years, k, years_in_names(colnames(inputs$tmin)), "names")
  # Bound to one name only, the result takes its dimensions in place.
  out <- bioclim_series(inputs, n, k, choices)
  counts <- attr(out, "suspect")
  attr(out, "suspect") <- NULL
  dim(out) <- c(n, length(choices$vars), k)
  dimnames(out) <- list(rownames(inputs$tmin), bioclim_columns[choices$vars], years)
  # Over the whole series at once: one warning, counting places, not years.
  if (k > 0L) warn_suspect_inputs(counts, "bioclim_years")
  out
}

# Rows per block: the 12 months of the inputs, tmean, the intermediate
# columns and the 19 results of a block stay in cache.
series_block_rows <- 8192L

# The n x vk matrix of every year's v chosen variables, with the counts of
# suspect input over the whole series (places, not years) as its attribute
# "suspect". The routines take whole matrices, so each block of rows of each
# year is cut out of the inputs, goes through bioclim()'s computation and
# checks while it is still in cache, and is written into the one result
# allocated up front; nothing of the size of a whole year is allocated and
# let go again.
bioclim_series <- function(inputs, n, k, choices, block_rows = series_block_rows) {
  v <- length(choices$vars)
  out <- numeric(n * v * k)
  dim(out) <- c(n, v * k)
  suspect <- list()
  starts <- seq.int(1L, by = block_rows, length.out = ceiling(n / block_rows))
  for (year in seq_len(k)) {
    months <- 12L * (year - 1L) + 1:12
    columns <- v * (year - 1L) + seq_len(v)
    for (first in starts) {
      rows <- first:min(n, first + block_rows - 1L)
      cut <- function(x) if (!is.null(x)) x[rows, months, drop = FALSE]
      x <- lapply(inputs, cut)
      bio <- bioclim_matrix(x$tmin, x$tmax, x$prec, x$tmean, choices, check = TRUE)
      found <- attr(bio, "suspect")
      out[rows, columns] <- bio
      for (kind in names(found)) {
        if (is.null(suspect[[kind]])) suspect[[kind]] <- logical(n)
        suspect[[kind]][rows[found[[kind]]]] <- TRUE
      }
    }
  }
  attr(out, "suspect") <- vapply(suspect, sum, integer(1))
  out
}

# A double matrix of 12 x k monthly columns.
series_doubles <- function(x, arg) {
  x <- as_numeric_matrix("bioclim_years", x, arg)
  if (ncol(x) %% 12L != 0L) {
    stop_in("bioclim_years", sprintf("`%s` must have 12 columns per year, January to December; it has %d, which is not a multiple of 12.",
                                     arg, ncol(x)))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_same_shape <- function(x, ref, arg) {
  if (!identical(dim(x), dim(ref))) {
    stop_in("bioclim_years", sprintf("`%s` must have the shape of `tmin` (%d places x %d months); it has %d x %d.",
                                     arg, nrow(ref), ncol(ref), nrow(x), ncol(x)))
  }
}

# The k year labels as strings: given, found per month (from month names or
# layer times, `found_in` saying where), or 1 .. k.
year_labels <- function(years, k, found = NULL, found_in = NULL) {
  if (is.null(years)) {
    years <- years_of_runs(found, k, found_in)
    return(as.character(if (is.null(years)) seq_len(k) else years))
  }
  if (!(is.numeric(years) || is.character(years)) || is.object(years)) {
    stop_in("bioclim_years", sprintf("`years` must be numbers or strings, one per year; it is %s.",
                                     show_value(years)))
  }
  if (length(years) != k) {
    stop_in("bioclim_years", sprintf("`years` must have one label per year of 12 months (%d); it has %d.",
                                     k, length(years)))
  }
  labels <- as.character(years)
  if (anyNA(years) || anyDuplicated(labels) || (is.numeric(years) && any(is.infinite(years)))) {
    stop_in("bioclim_years", distinct_years)
  }
  labels
}

distinct_years <- "`years` must be distinct labels, none missing or infinite."


# The years in month names such as "1990-01" or "X1990.01.16" (the first
# four digits); NULL when not every name has one.
years_in_names <- function(month_names) {
  if (is.null(month_names)) return(NULL)
  found <- regmatches(month_names, regexpr("[0-9]{4}", month_names))
  if (length(found) != length(month_names)) return(NULL)
  as.integer(found)
}

# The year of each run of 12 months; a run whose months carry different
# years means the series does not start in January, dates whose months are
# not January to December of each run that it is not monthly, and two runs
# of one year that the series repeats a year: errors all three.
years_of_runs <- function(found, k, found_in) {
  if (is.null(found) || k == 0L) return(NULL)
  by_year <- matrix(found, 12L)
  first <- by_year[1L, ]
  mixed <- which(colSums(by_year != rep(first, each = 12L)) > 0L)
  if (length(mixed) > 0L) {
    y <- mixed[1L]
    stop_in("bioclim_years", sprintf(paste("the %s of months %d to %d say years %s;",
                                           "each run of 12 months must be January to December of one year",
                                           "(or give `years`)."),
                                     found_in, 12L * y - 11L, 12L * y,
                                     paste(unique(by_year[, y]), collapse = " and ")))
  }
  months <- attr(found, "months")
  if (!is.null(months) && !identical(as.integer(months), rep(1:12, k))) {
    at <- which(as.integer(months) != rep(1:12, k))[1L]
    stop_in("bioclim_years", sprintf(paste("the %s are not monthly, January to December of each year:",
                                           "layer %d falls in month %d, not %d (or give `years`)."),
                                     found_in, at, as.integer(months[at]),
                                     (at - 1L) %% 12L + 1L))
  }
  if (anyDuplicated(first)) {
    stop_in("bioclim_years", sprintf("the %s give the years %s; %s", found_in,
                                     paste(first, collapse = ", "), distinct_years))
  }
  first
}
