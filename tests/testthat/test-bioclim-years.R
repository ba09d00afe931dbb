# bioclim_years(): every year of a monthly series, labels, errors.

# k years of awkward monthly values for n places.
monthly_series <- function(n, k, seed = 1) {
  tmin <- awkward_matrix(n, 12 * k, seed = seed)
  list(tmin = tmin,
       tmax = tmin + abs(awkward_matrix(n, 12 * k, seed = seed + 1)),
       prec = abs(awkward_matrix(n, 12 * k, seed = seed + 2)),
       tmean = awkward_matrix(n, 12 * k, seed = seed + 3))
}

months_of <- function(year) 12 * (year - 1) + 1:12

test_that("each year is bioclim() of its 12 months, bit for bit", {
  # More places than one block of rows, so the blocks meet inside the series.
  n <- ombrelux:::series_block_rows + 3L
  k <- 3
  x <- monthly_series(n, k)
  rownames(x$tmin) <- sprintf("cell%05d", seq_len(n))
  cut <- function(m, year) if (!is.null(m)) m[, months_of(year), drop = FALSE]
  for (tmean in list(NULL, x$tmean)) {
    got <- bioclim_years(x$tmin, x$tmax, x$prec, tmean)
    expect_identical(dim(got), c(n, 19L, 3L))
    expect_identical(dimnames(got), list(rownames(x$tmin), paste0("bio", 1:19),
                                         c("1", "2", "3")))
    for (year in seq_len(k)) {
      want <- bioclim(cut(x$tmin, year), cut(x$tmax, year), cut(x$prec, year),
                      cut(tmean, year))
      expect_true(same_bits(got[, , year], want), label = sprintf("year %d", year))
    }
  }
})

test_that("data frames, integers and empty inputs give what matrices give", {
  x <- monthly_series(5, 2, seed = 7)
  x$prec[is.na(x$prec) | !is.finite(x$prec)] <- 3
  want <- bioclim_years(x$tmin, x$tmax, round(x$prec))

  prec <- round(x$prec)
  storage.mode(prec) <- "integer"
  expect_true(same_bits(bioclim_years(as.data.frame(x$tmin), x$tmax, prec), want))

  expect_identical(dim(bioclim_years(x$tmin[0, ], x$tmax[0, ], x$prec[0, ])),
                   c(0L, 19L, 2L))
  none <- matrix(numeric(0), 5, 0)
  expect_identical(dim(bioclim_years(none, none, none)), c(5L, 19L, 0L))
})

test_that("years come from `years`, from the month names, or count from 1", {
  x <- monthly_series(2, 3, seed = 3)
  labels <- function(tmin, ...) dimnames(bioclim_years(tmin, x$tmax, x$prec, ...))[[3]]
  named <- function(names) `colnames<-`(x$tmin, names)
  cases <- list(
    list(names = NULL, years = NULL, want = c("1", "2", "3")),
    list(names = NULL, years = 1991:1993, want = c("1991", "1992", "1993")),
    list(names = NULL, years = c("a", "b", "c"), want = c("a", "b", "c")),
    list(names = sprintf("%d-%02d", rep(1981:1983, each = 12), 1:12),
         years = NULL, want = c("1981", "1982", "1983")),
    list(names = sprintf("X%d.%02d.16", rep(c(2001, 2003, 2010), each = 12), 1:12),
         years = NULL, want = c("2001", "2003", "2010")),
    # Given years win over the names; names without a year are no labels.
    list(names = sprintf("%d-%02d", rep(1981:1983, each = 12), 1:12),
         years = 1:3, want = c("1", "2", "3")),
    list(names = c(month.abb, sprintf("m%d", 13:36)), years = NULL,
         want = c("1", "2", "3"))
  )
  for (case in cases) {
    tmin <- if (is.null(case$names)) x$tmin else named(case$names)
    expect_identical(labels(tmin, years = case$years), case$want)
  }
})

test_that("bioclim_years() rejects inputs it cannot use, naming itself and the argument", {
  ok <- matrix(1, 2, 24)
  july_start <- `colnames<-`(ok, sprintf("%d-%02d", rep(1990:1992, c(6, 12, 6)),
                                         c(7:12, 1:12, 1:6)))
  cases <- list(
    list(args = list(matrix(1, 2, 30), ok, ok),
         error = "`tmin` must have 12 columns per year.*it has 30, which is not a multiple of 12"),
    list(args = list(ok, ok, matrix(1, 2, 36)),
         error = "`prec` must have the shape of `tmin` \\(2 places x 24 months\\); it has 2 x 36"),
    list(args = list(ok, matrix(1, 3, 24), ok), error = "`tmax` must have the shape of `tmin`"),
    list(args = list(ok, ok, ok, matrix(1, 2, 12)), error = "`tmean` must have the shape"),
    list(args = list(ok, ok, ok, years = 1990:1992),
         error = "`years` must have one label per year of 12 months \\(2\\); it has 3"),
    list(args = list(ok, ok, ok, years = c(1990, 1990)), error = "`years` must be distinct"),
    list(args = list(ok, ok, ok, years = c(1990, NA)), error = "`years` must be distinct labels, none missing"),
    list(args = list(ok, ok, ok, years = list(1, 2)), error = "`years` must be numbers or strings"),
    list(args = list(july_start, ok, ok),
         error = "names of months 1 to 12 say years 1990 and 1991"),
    list(args = list(ok, ok, ok, NULL, NULL, filename = "bio.tif"),
         error = "SpatRaster input only"),
    list(args = list(ok, 1:24, ok), error = "`tmax` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(do.call(bioclim_years, case$args),
                 paste0("^bioclim_years\\(\\): .*", case$error))
  }
})
