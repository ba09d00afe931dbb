# Climate summaries from monthly temperature and precipitation matrices.

#' Monthly mean temperature and mean diurnal range
#'
#' `createTmean()` averages monthly maximum and minimum temperature, month by
#' month; `createBio02()` gives the mean diurnal range (bioclimatic variable
#' 2), the sum over the months of maximum minus minimum divided by 12.
#'
#' `createTmean()` adds first and halves afterwards, so two values whose sum
#' overflows give `Inf`; it takes any number of columns. `createBio02()`
#' divides by 12, so it takes exactly 12 months (`rowMeans(tmax - tmin)`
#' serves other widths), and clips nothing: a month whose minimum exceeds
#' its maximum lowers the range. A missing value in either matrix makes that month's mean
#' and that place's range missing.
#'
#' @param tmax,tmin Numeric matrices (or data frames of numbers) of the same
#'   dimensions: monthly maximum and minimum temperatures, one row per place
#'   and one column per month.
#' @return `createTmean()`: a matrix of the shape of `tmax`, with its
#'   dimnames. `createBio02()`: one value per row, named by `rownames(tmax)`.
#' @seealso [row-statistics] for the row routines, [bioclim()] for the 19
#'   variables built from both.
#' @examples
#' tmax <- rbind(site1 = c(5, 7, 11, 15, 20, 25, 28, 27, 23, 17, 10, 6),
#'               site2 = 1:12 + 10)
#' tmin <- tmax - 8
#' createTmean(tmax, tmin)
#' createBio02(tmax, tmin)
#' @name monthly-temperature
NULL

#' @rdname monthly-temperature
#' @export
createTmean <- function(tmax, tmin) {
  tmax <- as_numeric_matrix("createTmean", tmax, "tmax")
  tmin <- as_numeric_matrix("createTmean", tmin, "tmin")
  check_same_dim("createTmean", tmax, tmin, "tmax", "tmin")
  result <- native("createTmean", tmax, tmin)
  if (!is.null(dimnames(tmax))) dimnames(result) <- dimnames(tmax)
  result
}

#' @rdname monthly-temperature
#' @export
createBio02 <- function(tmax, tmin) {
  tmax <- as_numeric_matrix("createBio02", tmax, "tmax")
  tmin <- as_numeric_matrix("createBio02", tmin, "tmin")
  check_months("createBio02", tmax, "tmax",
               "The range divides by 12; for any width use rowMeans(tmax - tmin) in base R.")
  check_same_dim("createBio02", tmax, tmin, "tmax", "tmin")
  name_rows(native("createBio02", tmax, tmin), tmax)
}

#' Warmest, coldest, wettest and driest quarters
#'
#' For each place, finds the warmest, coldest, wettest and driest quarter (any
#' three consecutive months, the year wrapping from December into January)
#' and reports the mean temperature and total precipitation of each: the
#' bioclimatic variables 8 to 11 and 16 to 19.
#'
#' A quarter's temperature is the mean of its three monthly temperatures and
#' its precipitation the total of its three months. Of tied quarters the one
#' starting earliest in the year wins. If any quarter temperature is missing,
#' the four temperature-chosen columns (bio10, bio11, bio18, bio19) hold the
#' first missing quarter temperature; if any quarter precipitation is missing,
#' the four precipitation-chosen columns (bio16, bio17, bio8, bio9) hold the
#' first missing quarter precipitation. Otherwise a missing partner value is
#' reported as it is (a missing temperature in the wettest quarter makes bio8
#' missing).
#'
#' @param tmean Numeric matrix (or data frame of numbers) of monthly mean
#'   temperatures, one row per place and 12 columns, January to December.
#' @param prec Numeric matrix (or data frame of numbers) of monthly
#'   precipitation, shaped like `tmean`.
#' @return A matrix with one row per place (the row names of `tmean`) and the
#'   columns `bio10` (mean temperature of the warmest quarter), `bio11`
#'   (coldest quarter), `bio18` (precipitation of the warmest quarter),
#'   `bio19` (of the coldest quarter), `bio16` (precipitation of the wettest
#'   quarter), `bio17` (of the driest quarter), `bio8` (mean temperature of
#'   the wettest quarter) and `bio9` (of the driest quarter).
#' @examples
#' tmean <- rbind(north = c(-5, -3, 2, 8, 13, 17, 19, 18, 14, 8, 2, -3),
#'                south = c(25, 24, 21, 17, 13, 10, 9, 11, 14, 17, 20, 23))
#' prec <- rbind(c(40, 35, 45, 50, 70, 90, 95, 85, 60, 50, 45, 40),
#'               c(120, 110, 90, 50, 20, 5, 2, 5, 15, 40, 80, 110))
#' createWWCD(tmean, prec)
#' @export
createWWCD <- function(tmean, prec) {
  tmean <- as_numeric_matrix("createWWCD", tmean, "tmean")
  prec <- as_numeric_matrix("createWWCD", prec, "prec")
  quarters <- "The quarters run round a year of 12 months, December into January."
  check_months("createWWCD", tmean, "tmean", quarters)
  check_months("createWWCD", prec, "prec", quarters)
  check_rows("createWWCD", prec, nrow(tmean), "prec", "tmean")
  result <- native("createWWCD", tmean, prec)
  dimnames(result) <- list(rownames(tmean), wwcd_columns)
  result
}

wwcd_columns <- c("bio10", "bio11", "bio18", "bio19",
                  "bio16", "bio17", "bio8", "bio9")
