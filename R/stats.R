# Row statistics over monthly matrices: rows are places, columns months.

#' Row statistics of monthly matrices
#'
#' Per-row minimum, maximum, total, mean, standard deviation and coefficient
#' of variation of a matrix whose rows are places (grid cells or sites) and
#' whose columns are the twelve months of a year. Each row is reduced in
#' ascending column order with plain double-precision arithmetic, so results
#' are reproducible to the last bit.
#'
#' The columns are taken to be months: `rowMean()` always divides the row
#' total by 12, and `rowSD()` and `rowCov()` always divide the sum of squared
#' deviations by 11, whatever the number of columns.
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
#'   place and one column per month.
#' @param means The mean of each row of `x`, one per row (as from
#'   `rowMean(x)`).
#' @param totals The yearly total of each row of `x`, one per row (as from
#'   `rowSum(x)`).
#' @return A double vector with one value per row, named by `rownames(x)`
#'   when `x` has row names. `rowCov()` returns the plain ratio
#'   \eqn{\sigma / \mu} with \eqn{\mu} = `totals / 12`: not multiplied by
#'   100, signed like the mean, and infinite for a zero total.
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
  x <- as_numeric_matrix(x, "x")
  name_rows(.Call("rowMin", x, PACKAGE = "ombrelux"), x)
}

#' @rdname row-statistics
#' @export
rowMax <- function(x) {
  x <- as_numeric_matrix(x, "x")
  name_rows(.Call("rowMax", x, PACKAGE = "ombrelux"), x)
}

#' @rdname row-statistics
#' @export
rowSum <- function(x) {
  x <- as_numeric_matrix(x, "x")
  name_rows(.Call("rowSum", x, PACKAGE = "ombrelux"), x)
}

#' @rdname row-statistics
#' @export
rowMean <- function(x) {
  x <- as_numeric_matrix(x, "x")
  name_rows(.Call("rowMean", x, PACKAGE = "ombrelux"), x)
}

#' @rdname row-statistics
#' @export
rowSD <- function(x, means) {
  x <- as_numeric_matrix(x, "x")
  means <- as_numeric_vector(means, "means")
  check_length(means, nrow(x), "means", "one value per row of `x`")
  name_rows(.Call("rowSD", x, means, PACKAGE = "ombrelux"), x)
}

#' @rdname row-statistics
#' @export
rowCov <- function(x, totals) {
  x <- as_numeric_matrix(x, "x")
  totals <- as_numeric_vector(totals, "totals")
  check_length(totals, nrow(x), "totals", "one value per row of `x`")
  name_rows(.Call("rowCov", x, totals, PACKAGE = "ombrelux"), x)
}
