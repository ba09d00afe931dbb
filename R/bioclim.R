# The 19 bioclimatic variables, composed from the row and climate routines.

#' The 19 bioclimatic variables
#'
#' Computes the 19 standard bioclimatic variables, or those of them chosen,
#' from monthly minimum and maximum temperature and precipitation, for every
#' place (a row of a matrix, or a cell of a raster) at once.
#'
#' Each variable comes from one of the package's routines (or a subtraction,
#' product or quotient of their results), so it carries their fixed
#' arithmetic and is reproducible to the last bit:
#'
#' | variable | name | computed as |
#' |---|---|---|
#' | bio1 | annual mean temperature | `rowMean(tmean)` |
#' | bio2 | mean diurnal range | `createBio02(tmax, tmin)` |
#' | bio3 | isothermality | `100 * bio2 / bio7` |
#' | bio4 | temperature seasonality (1) | `100 * rowSD(tmean, bio1)` |
#' | bio5 | max. temp., warmest month | `rowMax(tmax)` |
#' | bio6 | min. temp., coldest month | `rowMin(tmin)` |
#' | bio7 | temperature annual range | `bio5 - bio6` |
#' | bio8 | temperature, wettest quarter | windows (2) |
#' | bio9 | temperature, driest quarter | windows (2) |
#' | bio10 | temperature, warmest quarter | windows (2) |
#' | bio11 | temperature, coldest quarter | windows (2) |
#' | bio12 | annual precipitation | `rowSum(prec)` |
#' | bio13 | precipitation, wettest month | `rowMax(prec)` |
#' | bio14 | precipitation, driest month | `rowMin(prec)` |
#' | bio15 | precipitation seasonality (3) | `100 * rowCov(p, rowSum(p))` |
#' | bio16 | precipitation, wettest quarter | windows (2) |
#' | bio17 | precipitation, driest quarter | windows (2) |
#' | bio18 | precipitation, warmest quarter | windows (2) |
#' | bio19 | precipitation, coldest quarter | windows (2) |
#'
#' * (1) With `seasonality = "population"`, `100 * sqrt(s / 12)`, where
#'   `s` is `rowSum((tmean - bio1)^2)`, the sum rowSD() divides by 11.
#' * (2) [createWWCD()] by default; the quarters chosen by `quarter` and
#'   `period` otherwise (see "Quarters").
#' * (3) `p` is `prec + prec_offset`; with `"population"`, the same sum of
#'   squared deviations about the monthly mean divided by 12.
#'
#' bio1 is the 12 monthly means summed in month order and divided by 12,
#' bio2 the mean over the months of `tmax - tmin`, bio4 100 times the
#' standard deviation of the monthly means, and bio15 the coefficient of
#' variation of the monthly precipitation, in percent. The temperatures
#' (bio1, bio2 and bio5 to bio11) are in the unit of the temperature inputs
#' (°C for WorldClim) and bio4 in hundredths of it; bio3 and bio15 are
#' percentages; the precipitation variables (bio12 to bio14 and bio16 to
#' bio19) are in the unit of `prec` (mm).
#'
#' `vars` chooses variables: the result holds only those, in the order
#' given, each identical to the same variable of the full call, and only
#' the routines they need are called (on rasters, only the inputs they need
#' are read).
#'
#' @section Quarters:
#' A quarter's temperature is the mean of `tmean` over its months and its
#' precipitation their total. By default the quarters are the 12 moving
#' windows of three consecutive months, wrapping round the year (November
#' to January and December to February are quarters like any other, so a
#' southern-hemisphere summer is found whole), through [createWWCD()].
#' `quarter = "calendar"` takes the 4 fixed quarters January to March,
#' April to June, July to September and October to December instead;
#' `period` from 1 to 6 takes the 12 wrapping windows of that many months.
#'
#' These windows are composed from the row routines in a fixed order: a
#' window's sums are taken month by month from its first month (the
#' December to February window of three months adds February to December
#' and then January, as createWWCD() does, so that three-month windows
#' agree with it bit for bit), and its temperature is the sum divided by
#' `period`. Of tied windows the one starting earliest in the year wins.
#' As in createWWCD(), a window with a missing month is never chosen: a
#' missing window temperature makes bio10, bio11, bio18 and bio19 missing,
#' and a missing window precipitation bio8, bio9, bio16 and bio17.
#'
#' @section Matching other tools:
#' Tools disagree on three points: the divisor of bio4's and bio15's
#' standard deviation, an offset added to precipitation for bio15, and the
#' quarters. The defaults here are divisor 11, no offset and moving
#' quarters, as dismo's `biovars()` and predicts' `bcvars()` have them
#' except for their offset of 1; xbioclim and CHELSA divide by 12; GRASS's
#' `r.bioclim` takes calendar quarters by default. To reproduce each:
#'
#' | argument | value | as in |
#' |---|---|---|
#' | `prec_offset` | `1` | dismo `biovars()`, predicts `bcvars()` |
#' | `seasonality` | `"population"` | xbioclim, CHELSA |
#' | `quarter` | `"calendar"` | GRASS `r.bioclim` (its default) |
#'
#' Divisor 11 is the sample standard deviation of the 12 months, divisor 12
#' the population one, smaller by a factor of
#' \eqn{\sqrt{11/12}}{sqrt(11/12)}. Adding 1 to every month gives smaller
#' coefficients of variation, markedly so in dry places; without it a year
#' without any precipitation gives `NaN`. Tools that leave out bio4's
#' factor 100 report values 100 times smaller. Quarter temperatures here
#' are means of `tmean` (by default the monthly `(tmax + tmin) / 2`), not of
#' `tmax` or `tmin`.
#'
#' @section Missing months:
#' No month is skipped or filled in: a place with a missing month gets
#' missing values, never values worked out from its other eleven months.
#' * A missing `tmin` or `tmax` month makes that month of `tmean` missing,
#'   and with it bio1 to bio4, bio7 and the four variables of the quarters
#'   chosen by temperature (bio10, bio11, bio18, bio19); a missing `tmin`
#'   month also makes bio6 missing, a missing `tmax` month bio5. bio8 and
#'   bio9 are missing when the wettest or driest quarter contains the
#'   month. With `tmean` given, bio1, bio4 and the quarter temperatures
#'   follow `tmean` instead, while bio2, bio3 and bio5 to bio7 still follow
#'   `tmin` and `tmax`.
#' * A missing `prec` month makes bio12 to bio17 missing, and bio8 and bio9
#'   with them; bio18 and bio19 are missing when the warmest or coldest
#'   quarter contains the month.
#'
#' A missing bio4 or bio15 is always `NaN`; the other variables keep the
#' `NA` or `NaN` of the input where the arithmetic lets them (an `NA`
#' combined with a `NaN` may give either). `is.na()` is true for both.
#'
#' @section Suspect input, NaN and negative values:
#' `bioclim()` takes `tmin` first, where [createTmean()] and
#' [createBio02()] take `tmax` first, and a swap is easily made. It warns,
#' with the number of places:
#' * when `tmin` is above `tmax` in some month (checked when a variable
#'   that tells them apart, bio2, bio3 or bio5 to bio7, is chosen);
#' * when `prec` is negative in some month (a wrong sign or unit);
#' * when most of the finite monthly values of a temperature input are
#'   above 150 or below -100, which no temperature in °C comes near:
#'   Kelvin, or tenths of a degree;
#' * when every finite monthly value of `prec` is below 0.05 while some are
#'   above 0: metres, or a flux in kg m\eqn{^{-2}}{-2} s\eqn{^{-1}}{-1},
#'   rather than millimetres a month.
#'
#' One warning is given for each, about the inputs the chosen variables
#' read, and the variables are computed all the same, from the values as
#' they are.
#'
#' Complete input can still give values outside the usual ranges:
#' * bio2 is negative where `tmin` is above `tmax` on average over the
#'   year, and bio7 where every `tmin` is above every `tmax`; bio3, their
#'   ratio, may then look ordinary.
#' * bio3 is `NaN` when bio2 and bio7 are both 0 (`tmin` equal to `tmax`,
#'   the same in every month), and `-Inf` when only bio7 is 0 (every
#'   month's `tmin` is then at or above its `tmax`).
#' * bio15 is `NaN` for a year without precipitation (all twelve months 0)
#'   and infinite for one whose months add up to 0 without all being 0;
#'   it is negative, like bio12 to bio14 and bio16 to bio19 may be, when
#'   the precipitation adds up to less than 0.
#'
#' @param tmin,tmax,prec Monthly minimum temperature, maximum temperature
#'   and precipitation: numeric matrices or data frames of numbers with one
#'   row per place and 12 columns, January to December, all with the same
#'   number of rows. Or 12-layer terra `SpatRaster`s on one geometry, any
#'   of which may be a change climate of [downscale_change()] (`lazy =
#'   TRUE`), whose fine months are made block by block and never written.
#' @param tmean Monthly mean temperature in the same shape, or `NULL` (the
#'   default) for `createTmean(tmax, tmin)`, the mean of `tmax` and `tmin`.
#' @param vars The variables to compute, in the order wanted: distinct
#'   numbers from 1 to 19, or names `"bio1"` to `"bio19"`. All 19 by
#'   default.
#' @param seasonality `"sample"` (the default) for bio4 and bio15 with the
#'   sample standard deviation (divisor 11), `"population"` for divisor 12.
#' @param prec_offset A number added to every month of precipitation for
#'   bio15 only; 0 by default, 1 as in dismo and predicts.
#' @param quarter `"moving"` (the default) for windows of `period`
#'   consecutive months wrapping round the year, `"calendar"` for the
#'   quarters January to March, April to June, July to September and
#'   October to December.
#' @param period The length of the moving windows in months, from 1 to 6;
#'   3 by default, and 3 for calendar quarters.
#' @param ... Options for `SpatRaster` input only: `filename`,
#'   `overwrite`, `wopt` and terra write options, which [bioclim_raster()]
#'   describes with the formats, files and workers; none are accepted for
#'   matrices.
#' @return For matrices and data frames, a double matrix with one row per
#'   place, the row names of `tmin`, and one column per variable, named
#'   `bio1` to `bio19`. For `SpatRaster`s, a `SpatRaster` with a layer per
#'   variable, named so.
#' @seealso [bioclim_raster()] for rasters, their files and workers,
#'   [bioclim_years()] for every year of a monthly series, [createWWCD()]
#'   for the quarters, [row-statistics] for the row routines, and
#'   `vignette("ombrelux", package = "ombrelux")`.
#' @examples
#' tmin <- rbind(oslo = c(-7, -7, -4, 1, 6, 10, 13, 12, 8, 4, -1, -5),
#'               perth = c(18, 18, 17, 14, 12, 10, 9, 9, 10, 12, 14, 16))
#' tmax <- rbind(c(-1, 0, 4, 10, 16, 20, 22, 21, 16, 9, 4, 0),
#'               c(31, 32, 29, 26, 22, 19, 18, 19, 20, 23, 27, 29))
#' prec <- rbind(c(49, 36, 47, 41, 53, 65, 81, 89, 90, 84, 73, 55),
#'               c(15, 10, 20, 35, 90, 130, 145, 120, 80, 50, 25, 10))
#' bio <- bioclim(tmin, tmax, prec)
#' bio[, c("bio1", "bio5", "bio6", "bio12", "bio15")]
#'
#' # Only some variables, and dismo's bio15.
#' bioclim(tmin, tmax, prec, vars = c("bio12", "bio15"), prec_offset = 1)
#'
#' # Calendar quarters, as GRASS r.bioclim takes them by default.
#' bioclim(tmin, tmax, prec, vars = 16:19, quarter = "calendar")
#'
#' # A missing month makes the variables that depend on it missing.
#' prec[1, 7] <- NA
#' bioclim(tmin, tmax, prec)["oslo", ]
#' @export
bioclim <- function(tmin, tmax, prec, tmean = NULL, vars = 1:19,
                    seasonality = c("sample", "population"), prec_offset = 0,
                    quarter = c("moving", "calendar"), period = 3, ...) {
  given <- c(tmin = !missing(tmin), tmax = !missing(tmax), prec = !missing(prec))
  if (!all(given)) {
    stop_in("bioclim", sprintf("`%s` must be 12 months: a numeric matrix or data frame of 12 columns, or a SpatRaster of 12 layers; it is missing.",
                               names(given)[!given][1L]))
  }
  choices <- bioclim_choices("bioclim", vars, seasonality, prec_offset,
                             quarter, period)
  if (any(vapply(list(tmin, tmax, prec, tmean), is_change_climate, logical(1)))) {
    o <- bioclim_raster_options(...)
    return(bioclim_changes("bioclim", tmin, tmax, prec, tmean, o$filename,
                           o$overwrite, o$wopt, o$dots, choices))
  }
  if (inherits(tmin, "SpatRaster") || inherits(tmax, "SpatRaster") ||
      inherits(prec, "SpatRaster") || inherits(tmean, "SpatRaster")) {
    o <- bioclim_raster_options(...)
    return(bioclim_rasters("bioclim", tmin, tmax, prec, tmean, o$filename,
                           o$overwrite, o$wopt, o$dots, choices))
  }
  no_raster_options("bioclim", ..., takes = "SpatRasters", given = "matrices")
  x <- bioclim_inputs("bioclim", tmin, tmax, prec, tmean)
  out <- bioclim_matrix(x$tmin, x$tmax, x$prec, x$tmean, choices, check = TRUE)
  counts <- lengths(attr(out, "suspect"))
  # In place: the result is bound to this name alone.
  attr(out, "suspect") <- NULL
  warn_suspect_inputs(counts, "bioclim")
  out
}

# The inputs as double matrices of 12 monthly columns and one row per place,
# checked for `fn`; `tmean` stays NULL when not given, and only `tmean` may
# be NULL.
bioclim_inputs <- function(fn, tmin, tmax, prec, tmean = NULL) {
  x <- list(tmin = tmin, tmax = tmax, prec = prec, tmean = tmean)
  for (arg in names(x)) {
    if (arg != "tmean" || !is.null(x[[arg]])) {
      x[arg] <- list(monthly_doubles(fn, x[[arg]], arg))
    }
  }
  for (arg in c("tmax", "prec", "tmean")) {
    if (!is.null(x[[arg]])) check_rows(fn, x[[arg]], nrow(x$tmin), arg, "tmin")
  }
  x
}

# The chosen variables of double matrices of 12 monthly columns with the
# same rows, as bioclim_inputs() gives them; `tmean` NULL means the mean of
# tmax and tmin. Every variable comes from one native routine, each called
# only when a chosen variable needs it; doubles pass through uncopied. With
# `check`, the rows of each kind of suspect input among those the variables
# read come as the attribute "suspect", a list named by suspect_kinds.
bioclim_matrix <- function(tmin, tmax, prec, tmean = NULL,
                           choices = bioclim_choices("bioclim"), check = FALSE) {
  vars <- choices$vars
  need <- function(...) any(c(...) %in% vars)
  bio <- vector("list", 19L)
  given_tmean <- !is.null(tmean)
  if (!given_tmean && need(tmean_vars)) tmean <- native("createTmean", tmax, tmin)

  if (need(1L, 4L)) bio[[1L]] <- native("rowMean", tmean)
  if (need(2L, 3L)) bio[[2L]] <- native("createBio02", tmax, tmin)
  if (need(4L)) bio[[4L]] <- 100 * spread(tmean, bio[[1L]], choices$seasonality)
  if (need(3L, 5L, 7L)) bio[[5L]] <- native("rowMax", tmax)
  if (need(3L, 6L, 7L)) bio[[6L]] <- native("rowMin", tmin)
  if (need(3L, 7L)) bio[[7L]] <- bio[[5L]] - bio[[6L]]
  if (need(3L)) bio[[3L]] <- 100 * bio[[2L]] / bio[[7L]]
  quarters <- intersect(vars, c(8:11, 16:19))
  if (length(quarters) > 0L) {
    # Columns bio10, bio11, bio18, bio19, bio16, bio17, bio8, bio9.
    w <- quarter_columns(tmean, prec, quarters, choices)
    bio[quarters] <- w[c(7L, 8L, 1L, 2L, 5L, 6L, 3L, 4L)[match(quarters, c(8:11, 16:19))]]
    w <- NULL
  }
  if (check) {
    found <- temperature_suspects(tmin, tmax, tmean, given_tmean, bio, choices)
  }
  tmean <- NULL # frees the monthly means before the result is allocated
  if (need(12L) || (need(15L) && choices$prec_offset == 0)) {
    bio[[12L]] <- native("rowSum", prec)
  }
  if (need(13L)) bio[[13L]] <- native("rowMax", prec)
  if (need(14L)) bio[[14L]] <- native("rowMin", prec)
  if (need(15L)) bio[[15L]] <- precipitation_seasonality(prec, bio[[12L]], choices)
  if (check) {
    found <- c(found, if (need(prec_vars)) prec_suspects(prec, bio) else
      list(negative = integer(0), prec_unit = integer(0)))
  }

  # One allocation and one pass for the result, whose first touch costs as
  # much as the copy itself on large inputs; cbind() copies whole columns
  # where c() goes value by value.
  out <- do.call(cbind, c(bio[vars], deparse.level = 0))
  dimnames(out) <- list(rownames(tmin), bioclim_columns[vars])
  if (check) attr(out, "suspect") <- found[suspect_kinds]
  out
}

# The eight quarter columns in createWWCD's order, as a list of vectors, of
# which `quarters` are wanted. When only one side is wanted the other input
# is not needed, and the wanted one is handed in twice: the
# temperature-chosen bio10 and bio11 never look at precipitation, nor bio16
# and bio17 at temperature.
quarter_columns <- function(tmean, prec, quarters, choices) {
  if (is.null(tmean) || !any(quarters %in% c(8:11, 18:19))) tmean <- prec
  if (!any(quarters %in% c(8:9, 16:19))) prec <- tmean
  if (!choices$through_createWWCD) return(window_extremes(tmean, prec, choices$windows))
  w <- native("createWWCD", tmean, prec)
  lapply(seq_len(8L), function(j) w[, j])
}

# The spread of the monthly columns of `x` about the per-row `centre`:
# rowSD's, with divisor 11, or divisor 12 applied to the same sum of squared
# deviations, which rowSum adds in rowSD's order. A missing one is NaN, as
# rowSD gives it.
spread <- function(x, centre, seasonality) {
  if (seasonality == "sample") return(native("rowSD", x, centre))
  # Squared in the deviations' own memory: ^2 is their product with itself.
  s <- sqrt(native("rowSum", (x - centre)^2) / 12)
  s[is.na(s)] <- NaN
  s
}

# bio15: the coefficient of variation of prec + prec_offset in percent,
# about the mean of its own totals; `totals` is rowSum(prec) when at hand.
precipitation_seasonality <- function(prec, totals, choices) {
  if (choices$prec_offset != 0) {
    prec <- prec + choices$prec_offset
    totals <- native("rowSum", prec)
  }
  if (choices$seasonality == "sample") {
    return(100 * native("rowCov", prec, totals))
  }
  mean <- totals / 12
  100 * (spread(prec, mean, "population") / mean)
}

# A double matrix of 12 monthly columns; integer and logical input is
# converted here once rather than by every routine it feeds.
monthly_doubles <- function(fn, x, arg) {
  x <- as_numeric_matrix(fn, x, arg)
  check_months(fn, x, arg)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

