# Row statistics over monthly matrices: rows are places, columns months.

#' Row statistics of monthly matrices
#'
#' Per-row minimum, maximum, total, mean, standard deviation and coefficient
#' of variation of a matrix whose rows are places (grid cells or sites) and
#' whose columns are the twelve months of a year. Each row is reduced in
#' ascending column order with plain double-precision arithmetic, so results
#' are reproducible to the last bit.
#'
#' The columns are the months: `rowMean()` divides the row total by 12, and
#' `rowSD()` and `rowCov()` divide the sum of squared deviations by 11, so
#' these three take matrices of exactly 12 columns (base R's [rowMeans()]
#' and `apply(x, 1, sd)` serve other widths). `rowMin()`, `rowMax()` and
#' `rowSum()` take any number of columns.
#'
#' Missing values: a row holding `NA` or `NaN` gives `NA`/`NaN` from every
#' routine. `rowMin()` and `rowMax()` return the first missing value met in
#' column order, bit for bit (so `NA` stays `NA` and `NaN` stays `NaN`);
#' `rowSum()` and `rowMean()` pass missing values through the arithmetic
#' (a row mixing `NA` and `NaN` gives one of the two; which one is up to the
#' CPU, as in base R);
#' `rowSD()` and `rowCov()` give `NaN` (never `NA`) for such rows.
#'
#' Ties between a `+0` and a `-0` go to the earlier column.
#'
#' @param x A numeric matrix, or a data frame of numbers, with one row per
#'   place and one column per month (12 columns for `rowMean()`, `rowSD()`
#'   and `rowCov()`, at least one for the others).
#' @param means The mean of each row of `x`, one per row (as from
#'   `rowMean(x)`).
#' @param totals The yearly total of each row of `x`, one per row (as from
#'   `rowSum(x)`).
#' @return A double vector with one value per row, named by `rownames(x)`
#'   when `x` has row names. `rowCov()` returns the plain ratio
#'   \eqn{\sigma / \mu} with \eqn{\mu} = `totals / 12`: not multiplied by
#'   100, signed like the mean, and infinite for a zero total.
#' @seealso [monthly-temperature] for the climate summaries, [bioclim()]
#'   for the 19 variables built from both.
#' @examples
#' x <- rbind(a = 1:12, b = c(NA, 2:12), c = 12:1 / 10)
#' rowMin(x)
#' rowMax(x)
#' rowSum(x)
#' m <- rowMean(x)
#' rowSD(x, m)
#' rowCov(x, rowSum(x))
#' @name row-statistics
NULL

#' @rdname row-statistics
#' @export
rowMin <- function(x) {
  x <- as_numeric_matrix("rowMin", x, "x")
  check_some_columns("rowMin", x)
  name_rows(native("rowMin", x), x)
}

#' @rdname row-statistics
#' @export
rowMax <- function(x) {
  x <- as_numeric_matrix("rowMax", x, "x")
  check_some_columns("rowMax", x)
  name_rows(native("rowMax", x), x)
}

#' @rdname row-statistics
#' @export
rowSum <- function(x) {
  x <- as_numeric_matrix("rowSum", x, "x")
  check_some_columns("rowSum", x)
  name_rows(native("rowSum", x), x)
}

#' @rdname row-statistics
#' @export
rowMean <- function(x) {
  x <- as_numeric_matrix("rowMean", x, "x")
  check_months("rowMean", x, "x",
               "The mean divides the total by 12; base R's rowMeans() takes any width.")
  name_rows(native("rowMean", x), x)
}

#' @rdname row-statistics
#' @export
rowSD <- function(x, means) {
  x <- as_numeric_matrix("rowSD", x, "x")
  check_months("rowSD", x, "x",
               "The variance divides by 11; for any width use apply(x, 1, sd) in base R.")
  if (missing(means)) {
    stop_in("rowSD", "`means` is missing; give the mean of each row of `x`, as from rowMean(x).")
  }
  means <- as_numeric_vector("rowSD", means, "means")
  check_length("rowSD", means, nrow(x), "means", "one value per row of `x`")
  name_rows(native("rowSD", x, means), x)
}

#' @rdname row-statistics
#' @export
rowCov <- function(x, totals) {
  x <- as_numeric_matrix("rowCov", x, "x")
  check_months("rowCov", x, "x",
               "The mean divides by 12 and the variance by 11; for any width use apply(x, 1, sd) / rowMeans(x) in base R.")
  if (missing(totals)) {
    stop_in("rowCov", "`totals` is missing; give the yearly total of each row of `x`, as from rowSum(x).")
  }
  totals <- as_numeric_vector("rowCov", totals, "totals")
  check_length("rowCov", totals, nrow(x), "totals", "one value per row of `x`")
  name_rows(native("rowCov", x, totals), x)
}

# Extremes and totals start from each row's first column.
check_some_columns <- function(fn, x) {
  if (ncol(x) == 0L && nrow(x) > 0L) {
    stop_in(fn, sprintf("`x` has %d rows but no columns; it needs at least one.",
                        nrow(x)))
  }
}
