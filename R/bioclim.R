# The 19 bioclimatic variables, composed from the row and climate routines.

#' The 19 bioclimatic variables
#'
#' Computes the 19 standard bioclimatic variables from monthly minimum and
#' maximum temperature and precipitation, for every place (a row of a matrix,
#' or a cell of a raster) at once.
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
#' | bio4 | temperature seasonality | `100 * rowSD(tmean, bio1)` |
#' | bio5 | max. temperature, warmest month | `rowMax(tmax)` |
#' | bio6 | min. temperature, coldest month | `rowMin(tmin)` |
#' | bio7 | temperature annual range | `bio5 - bio6` |
#' | bio8 | temperature, wettest quarter | [createWWCD()] |
#' | bio9 | temperature, driest quarter | [createWWCD()] |
#' | bio10 | temperature, warmest quarter | [createWWCD()] |
#' | bio11 | temperature, coldest quarter | [createWWCD()] |
#' | bio12 | annual precipitation | `rowSum(prec)` |
#' | bio13 | precipitation, wettest month | `rowMax(prec)` |
#' | bio14 | precipitation, driest month | `rowMin(prec)` |
#' | bio15 | precipitation seasonality | `100 * rowCov(prec, bio12)` |
#' | bio16 | precipitation, wettest quarter | [createWWCD()] |
#' | bio17 | precipitation, driest quarter | [createWWCD()] |
#' | bio18 | precipitation, warmest quarter | [createWWCD()] |
#' | bio19 | precipitation, coldest quarter | [createWWCD()] |
#'
#' bio1 is the 12 monthly means summed in month order and divided by 12,
#' bio2 the mean over the months of `tmax - tmin`, bio4 100 times the
#' sample standard deviation (divisor 11) of the monthly means, and bio15
#' the coefficient of variation of the monthly precipitation, in percent.
#'
#' The temperatures (bio1, bio2 and bio5 to bio11) are in the unit of
#' the temperature inputs (°C for WorldClim) and bio4 in hundredths of it;
#' bio3 and bio15 are percentages; the precipitation variables (bio12 to
#' bio14 and bio16 to bio19) are in the unit of `prec` (mm). A quarter is
#' any three consecutive months; its temperature is the mean of its three
#' monthly means (`tmean`) and its precipitation the total of its three
#' months. Of tied quarters the one starting earliest in the year wins.
#'
#' @section Differences from other tools:
#' * bio15 is the plain coefficient of variation of the twelve monthly
#'   values, 100 × sd / mean. Some tools (dismo's `biovars()`, for one) add
#'   1 to every month first, which gives smaller values, markedly so in dry
#'   places; here a year without any precipitation gives `NaN`.
#' * bio4 is 100 × the sample standard deviation (divisor 11) of the
#'   monthly means. Tools that use the population standard deviation
#'   (divisor 12) report values smaller by a factor of
#'   \eqn{\sqrt{11/12}}{sqrt(11/12)}; tools that leave out the factor 100
#'   report values 100 times smaller.
#' * Quarters wrap round the year: November to January and December to
#'   February are quarters like any other, so a southern-hemisphere summer
#'   is found whole.
#' * Quarter temperatures are means of `tmean` (by default the monthly
#'   `(tmax + tmin) / 2`), not of `tmax` or `tmin`.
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
#' with the number of places, when `tmin` is above `tmax` in some month,
#' and when `prec` is negative in some month (a wrong sign or unit). One
#' warning is given for each, and the variables are computed all the same,
#' from the values as they are.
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
#'   number of rows. Or 12-layer terra `SpatRaster`s on one geometry.
#' @param tmean Monthly mean temperature in the same shape, or `NULL` (the
#'   default) for `createTmean(tmax, tmin)`, the mean of `tmax` and `tmin`.
#' @param ... Options for `SpatRaster` input only (such as `filename`);
#'   none are accepted for matrices.
#' @return For matrices and data frames, a double matrix with one row per
#'   place, the row names of `tmin`, and the 19 columns `bio1` to `bio19`.
#'   For `SpatRaster`s, a 19-layer `SpatRaster` named `bio1` to `bio19`.
#' @seealso [createWWCD()] for the quarters, [row-statistics] for the row
#'   routines.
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
#' # A missing month makes the variables that depend on it missing.
#' prec[1, 7] <- NA
#' bioclim(tmin, tmax, prec)["oslo", ]
#' @export
bioclim <- function(tmin, tmax, prec, tmean = NULL, ...) {
  if (inherits(tmin, "SpatRaster") || inherits(tmax, "SpatRaster") ||
      inherits(prec, "SpatRaster") || inherits(tmean, "SpatRaster")) {
    o <- bioclim_raster_options(...)
    return(bioclim_rasters("bioclim", tmin, tmax, prec, tmean, o$filename,
                           o$overwrite, o$wopt, o$dots))
  }
  if (...length() > 0L) {
    extra <- names(list(...))
    extra <- if (is.null(extra)) "" else paste0(" (", paste(extra[extra != ""], collapse = ", "), ")")
    stop_in("bioclim", sprintf("`...` takes options for SpatRaster input only; got %d extra argument(s)%s for matrices.",
                               ...length(), extra))
  }
  x <- bioclim_inputs("bioclim", tmin, tmax, prec, tmean)
  out <- bioclim_matrix(x$tmin, x$tmax, x$prec, x$tmean)
  counts <- suspect_input_counts(x$tmin, x$tmax, x$prec,
                                 driest = out[, 14L])
  warn_suspect_inputs(counts, "bioclim")
  out
}

bioclim_columns <- paste0("bio", 1:19)

# The inputs as double matrices of 12 monthly columns and one row per place,
# checked for `fn`; `tmean` stays NULL when not given.
bioclim_inputs <- function(fn, tmin, tmax, prec, tmean = NULL) {
  x <- list(tmin = tmin, tmax = tmax, prec = prec, tmean = tmean)
  for (arg in names(x)) {
    if (!is.null(x[[arg]])) x[arg] <- list(monthly_doubles(fn, x[[arg]], arg))
  }
  for (arg in c("tmax", "prec", "tmean")) {
    if (!is.null(x[[arg]])) check_rows(fn, x[[arg]], nrow(x$tmin), arg, "tmin")
  }
  x
}

# The 19 variables of double matrices of 12 monthly columns with the same
# rows, as bioclim_inputs() gives them; `tmean` NULL means the mean of tmax
# and tmin. Every variable comes from one native routine; doubles pass
# through uncopied.
bioclim_matrix <- function(tmin, tmax, prec, tmean = NULL) {
  if (is.null(tmean)) {
    tmean <- .Call("createTmean", tmax, tmin, PACKAGE = "ombrelux")
  }

  bio1 <- .Call("rowMean", tmean, PACKAGE = "ombrelux")
  bio2 <- .Call("createBio02", tmax, tmin, PACKAGE = "ombrelux")
  bio4 <- 100 * .Call("rowSD", tmean, bio1, PACKAGE = "ombrelux")
  bio5 <- .Call("rowMax", tmax, PACKAGE = "ombrelux")
  bio6 <- .Call("rowMin", tmin, PACKAGE = "ombrelux")
  bio7 <- bio5 - bio6
  # Columns bio10, bio11, bio18, bio19, bio16, bio17, bio8, bio9.
  w <- .Call("createWWCD", tmean, prec, PACKAGE = "ombrelux")
  tmean <- NULL # frees the monthly means before the result is allocated
  bio12 <- .Call("rowSum", prec, PACKAGE = "ombrelux")
  bio13 <- .Call("rowMax", prec, PACKAGE = "ombrelux")
  bio14 <- .Call("rowMin", prec, PACKAGE = "ombrelux")
  bio15 <- 100 * .Call("rowCov", prec, bio12, PACKAGE = "ombrelux")

  # One allocation and one pass for the result, whose first touch costs as
  # much as the copy itself on large inputs; cbind() copies whole columns
  # where c() goes value by value.
  out <- cbind(bio1, bio2, 100 * bio2 / bio7, bio4, bio5, bio6, bio7,
               w[, c(7L, 8L, 1L, 2L), drop = FALSE], bio12, bio13, bio14,
               bio15, w[, c(5L, 6L, 3L, 4L), drop = FALSE], deparse.level = 0)
  dimnames(out) <- list(rownames(tmin), bioclim_columns)
  out
}

# A double matrix of 12 monthly columns; integer and logical input is
# converted here once rather than by every routine it feeds.
monthly_doubles <- function(fn, x, arg) {
  x <- as_numeric_matrix(fn, x, arg)
  check_months(fn, x, arg)
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# Places whose input is almost always a mistake, on double matrices of one
# shape (12 months, or several years of them): `swapped` counts the places
# with tmin above tmax in some month, `negative` those with a negative
# precipitation. `driest`, rowMin(prec), saves a pass over `prec` when it is
# at hand; only places whose driest month is missing need a second look.
# `swapped`, when given, is the count of swapped places found already.
suspect_input_counts <- function(tmin, tmax, prec, driest = NULL, swapped = NULL) {
  if (is.null(swapped)) {
    swapped <- 0L
    if (any(tmin > tmax, na.rm = TRUE)) {
      swapped <- sum(rowSums(tmin > tmax, na.rm = TRUE) > 0)
    }
  }
  if (is.null(driest)) driest <- .Call("rowMin", prec, PACKAGE = "ombrelux")
  negative <- sum(driest < 0, na.rm = TRUE)
  unknown <- which(is.na(driest))
  if (length(unknown) > 0L) {
    below <- prec[unknown, , drop = FALSE] < 0
    negative <- negative + sum(rowSums(below, na.rm = TRUE) > 0)
  }
  c(swapped = as.integer(swapped), negative = as.integer(negative))
}

# One warning for each kind of suspect input that `counts` found.
warn_suspect_inputs <- function(counts, fn) {
  places <- function(k) sprintf(if (k == 1) "%s place" else "%s places",
                                format(k, big.mark = ","))
  if (isTRUE(counts[["swapped"]] > 0)) {
    warning(sprintf("%s(): `tmin` is above `tmax` in some month at %s; are `tmin` and `tmax` swapped? The variables are computed as given.",
                    fn, places(counts[["swapped"]])), call. = FALSE)
  }
  if (isTRUE(counts[["negative"]] > 0)) {
    warning(sprintf("%s(): `prec` is negative in some month at %s; check its sign and unit. The variables are computed as given.",
                    fn, places(counts[["negative"]])), call. = FALSE)
  }
  invisible(counts)
}
