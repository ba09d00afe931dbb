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
#' | variable | name | unit | definition |
#' |---|---|---|---|
#' | bio1 | annual mean temperature | T | `rowMean(tmean)`: the 12 monthly means summed in month order, divided by 12 |
#' | bio2 | mean diurnal range | T | `createBio02(tmax, tmin)`: the mean over the months of `tmax - tmin` |
#' | bio3 | isothermality | % | `100 * bio2 / bio7` |
#' | bio4 | temperature seasonality | 0.01 T | `100 * rowSD(tmean, bio1)`: 100 times the sample standard deviation (divisor 11) of the monthly means |
#' | bio5 | maximum temperature of the warmest month | T | `rowMax(tmax)` |
#' | bio6 | minimum temperature of the coldest month | T | `rowMin(tmin)` |
#' | bio7 | temperature annual range | T | `bio5 - bio6` |
#' | bio8 | mean temperature of the wettest quarter | T | from [createWWCD()] |
#' | bio9 | mean temperature of the driest quarter | T | from [createWWCD()] |
#' | bio10 | mean temperature of the warmest quarter | T | from [createWWCD()] |
#' | bio11 | mean temperature of the coldest quarter | T | from [createWWCD()] |
#' | bio12 | annual precipitation | P | `rowSum(prec)` |
#' | bio13 | precipitation of the wettest month | P | `rowMax(prec)` |
#' | bio14 | precipitation of the driest month | P | `rowMin(prec)` |
#' | bio15 | precipitation seasonality | % | `100 * rowCov(prec, bio12)`: the coefficient of variation of the monthly precipitation |
#' | bio16 | precipitation of the wettest quarter | P | from [createWWCD()] |
#' | bio17 | precipitation of the driest quarter | P | from [createWWCD()] |
#' | bio18 | precipitation of the warmest quarter | P | from [createWWCD()] |
#' | bio19 | precipitation of the coldest quarter | P | from [createWWCD()] |
#'
#' T is the unit of the temperature inputs (°C for WorldClim), so bio4 is
#' in hundredths of it; P is the unit of the precipitation input (mm). A
#' quarter is any three consecutive months; its temperature is the mean of
#' its three monthly means (`tmean`) and its precipitation the total of its
#' three months. Of tied quarters the one starting earliest in the year wins.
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
#' @md
#' @export
bioclim <- function(tmin, tmax, prec, tmean = NULL, ...) {
  if (inherits(tmin, "SpatRaster") || inherits(tmax, "SpatRaster") ||
      inherits(prec, "SpatRaster") || inherits(tmean, "SpatRaster")) {
    return(bioclim_raster(tmin, tmax, prec, tmean, ...))
  }
  if (...length() > 0L) {
    extra <- names(list(...))
    extra <- if (is.null(extra)) "" else paste0(" (", paste(extra[extra != ""], collapse = ", "), ")")
    stop_in("bioclim", sprintf("`...` takes options for SpatRaster input only; got %d extra argument(s)%s for matrices.",
                               ...length(), extra))
  }
  x <- bioclim_inputs("bioclim", tmin, tmax, prec, tmean)
  bioclim_matrix(x$tmin, x$tmax, x$prec, x$tmean)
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
  n <- nrow(tmin)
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
  # much as the copy itself on large inputs.
  out <- c(bio1, bio2, 100 * bio2 / bio7, bio4, bio5, bio6, bio7,
           w[, c(7L, 8L, 1L, 2L)], bio12, bio13, bio14, bio15,
           w[, c(5L, 6L, 3L, 4L)])
  dim(out) <- c(n, 19L)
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
