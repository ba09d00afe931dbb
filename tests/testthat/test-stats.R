# Row statistics against worked values and a plain R reference.

test_that("row statistics give the worked values bit for bit", {
  cases <- list(
    list(row = 1:12, min = 1, max = 12, sum = 78, mean = 6.5),
    list(row = 7, min = 7, max = 7, sum = 7, mean = 7 / 12),
    list(row = rep(1, 24), min = 1, max = 1, sum = 24, mean = 2),
    list(row = rep(1, 6), min = 1, max = 1, sum = 6, mean = 0.5),
    list(row = c(Inf, -Inf, 5), min = -Inf, max = Inf, sum = NaN, mean = NaN),
    list(row = rep(-0, 12), min = -0, max = -0, sum = -0, mean = -0),
    list(row = c(0, -0), min = 0, max = 0, sum = 0, mean = 0),
    list(row = c(-0, 0), min = -0, max = -0, sum = 0, mean = 0)
  )
  for (case in cases) {
    x <- matrix(as.double(case$row), nrow = 1)
    label <- paste(case$row, collapse = ", ")
    expect_true(same_bits(native("rowMin", x), case$min), label = paste("min of", label))
    expect_true(same_bits(native("rowMax", x), case$max), label = paste("max of", label))
    expect_true(is.nan(case$sum) && is.nan(native("rowSum", x)) ||
                  same_bits(native("rowSum", x), case$sum), label = paste("sum of", label))
    expect_true(is.nan(case$mean) && is.nan(native("rowMean", x)) ||
                  same_bits(native("rowMean", x), case$mean), label = paste("mean of", label))
    # Extremes and totals take any width in R as well.
    expect_true(same_bits(rowMin(x), native("rowMin", x)), label = paste("R min of", label))
    expect_true(same_bits(rowMax(x), native("rowMax", x)), label = paste("R max of", label))
    expect_true(same_bits(rowSum(x), native("rowSum", x)), label = paste("R sum of", label))
  }
})

test_that("the first missing value of a row decides its extremes", {
  x <- rbind(c(NA, 3, 1, 0), c(3, NA, 1, 0), c(3, NaN, NA, 1), c(3, NA, NaN, 1),
             c(3, 1, 2, NaN))
  first_missing <- c(NA, NA, NaN, NA, NaN)
  expect_true(same_bits(rowMin(x), first_missing))
  expect_true(same_bits(rowMax(x), first_missing))
  expect_true(all(is.na(rowSum(x))))
  expect_true(same_bits(rowSum(x[1:2, ]), c(NA_real_, NA_real_) + 0))
})

test_that("spread gives the worked values and NaN, never NA, for missing data", {
  x <- rbind(1:12, rep(4, 12), c(1:11, NA), c(1:11, Inf), rep(0, 12))
  sd <- rowSD(x, c(6.5, 4, 6, 6, 0))
  expect_identical(sd[c(1, 2, 5)], c(sqrt(13), 0, 0))
  expect_true(is.nan(sd[3]))
  expect_identical(sd[4], Inf)

  cv <- rowCov(x, c(78, 48, 72, 72, 0))
  expect_identical(cv[1:2], c(sqrt(13) / 6.5, 0))
  expect_true(is.nan(cv[3]))
  expect_true(is.nan(cv[5])) # a row equal to its zero mean: 0 / 0
  expect_identical(rowCov(matrix(1:12, 1), 0), Inf)
  expect_identical(rowCov(matrix(-(1:12), 1), -78), -sqrt(13) / 6.5)

  # NA in the data or in the given centre: the default NaN, not NA.
  nan_rows <- c(rowSD(x[3, , drop = FALSE], 6), rowSD(matrix(1:12, 1), NA),
                rowCov(matrix(1:12, 1), NA))
  for (v in nan_rows) {
    expect_true(is.nan(v))
    expect_identical(substr(bits(v), 4, 16), "8000000000000")
  }
})

test_that("spread keeps its divisors and handles rows without columns", {
  x <- matrix(c(1, 3), 1)
  expect_identical(native("rowSD", x, 2), sqrt(2 / 11))
  expect_identical(native("rowCov", x, 24), sqrt(2 / 11) / 2)
  none <- matrix(numeric(0), 3, 0)
  expect_true(same_bits(native("rowSD", none, c(NA, 1, 2)), c(0, 0, 0)))
  expect_true(same_bits(native("rowCov", none, c(12, -12, 24)), c(0, -0, 0)))
})

# Plain R, one row at a time, in the order the routines promise.
ref_extreme <- function(v, better) {
  m <- v[1]
  for (e in v[-1]) {
    if (is.na(m)) break
    if (is.na(e) || better(e, m)) m <- e
  }
  m
}
ref_sum <- function(v) {
  s <- v[1]
  for (e in v[-1]) s <- s + e
  s
}
ref_root <- function(v) if (is.na(v)) quiet_nan(is_negative(v)) else sqrt(v)
ref_squares <- function(v, centre) {
  s <- 0
  for (e in v) {
    d <- e - centre
    s <- s + d * d
  }
  s
}

test_that("row statistics equal a plain R reference on awkward matrices", {
  for (seed in 1:3) {
    x <- awkward_matrix(300, seed = seed)
    means <- x[, 1] / 3
    totals <- x[, 2] * 12
    rows <- seq_len(nrow(x))
    expect_true(same_bits(rowMin(x), sapply(rows, function(r) ref_extreme(x[r, ], `<`))))
    expect_true(same_bits(rowMax(x), sapply(rows, function(r) ref_extreme(x[r, ], `>`))))
    expect_true(same_numbers(rowSum(x), sapply(rows, function(r) ref_sum(x[r, ]))))
    expect_true(same_numbers(rowMean(x), sapply(rows, function(r) ref_sum(x[r, ]) / 12)))
    expect_true(same_numbers(rowSD(x, means), sapply(rows, function(r) {
      ref_root(ref_squares(x[r, ], means[r]) / 11)
    })))
    expect_true(same_numbers(rowCov(x, totals), sapply(rows, function(r) {
      mu <- totals[r] / 12
      ref_root(ref_squares(x[r, ], mu) / 11) / mu
    })))
  }
})

test_that("results carry row names and accept data frames", {
  x <- matrix(c(1:12, 12:1), 2, byrow = TRUE, dimnames = list(c("a", "b"), NULL))
  expect_named(rowSum(x), c("a", "b"))
  expect_named(rowSD(x, rowMean(x)), c("a", "b"))
  expect_null(names(rowSum(unname(x))))
  df <- as.data.frame(x)
  expect_identical(rowMax(df), rowMax(x))
  expect_identical(rowCov(df, c(78, 78)), rowCov(x, c(78, 78)))
})

test_that("integer64 numbers are read by value, and refused where a double would round them", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  x <- matrix(c(5, 6, 1:22, 2^53, NA), 2)
  m <- i64(as.vector(x))
  dim(m) <- dim(x)
  df <- as.data.frame(x)
  df$V1 <- i64(c(5, 6))
  df$V13 <- i64(c(2^53, NA))
  expect_no_warning(expect_identical(rowMin(m), rowMin(x)))
  expect_identical(rowMax(df), rowMax(x))
  expect_identical(rowSD(x[, 1:12], i64(c(3, 4))), rowSD(x[, 1:12], c(3, 4)))
  expect_identical(interp2pnts(matrix(1:4, 2), i64(0:1), 0:1, 0.5, 0.5), 2.5)

  beyond <- i64("9007199254740993")
  expect_error(rowSum(replace(m, 3, beyond)),
               "rowSum(): `x` holds integer64 values beyond 2^53, such as 9007199254740993",
               fixed = TRUE)
  df$V2 <- c(beyond, -beyond)
  expect_error(rowMin(df), "rowMin(): column V2 of `x` holds integer64 values beyond 2^53",
               fixed = TRUE)
  expect_error(rowCov(x[, 1:12], c(-beyond, i64(1))),
               "rowCov(): `totals` holds integer64 values beyond 2^53, such as -9007199254740993",
               fixed = TRUE)
})

test_that("the mean and spread take exactly twelve months", {
  widths <- c(0, 1, 6, 11, 13, 24)
  for (width in widths) {
    x <- matrix(1, 2, width)
    shape <- sprintf("`x` must have 12 columns, one per month; it has %d.", width)
    expect_error(rowMean(x), paste("rowMean():", shape, "The mean divides the total by 12; base R's rowMeans() takes any width."),
                 fixed = TRUE)
    expect_error(rowSD(x, 1:2), paste("rowSD():", shape, "The variance divides by 11; for any width use apply(x, 1, sd) in base R."),
                 fixed = TRUE)
    expect_error(rowCov(x, 1:2), paste("rowCov():", shape, "The mean divides by 12"),
                 fixed = TRUE)
  }
})

test_that("row statistics reject what they cannot use, naming the function", {
  cases <- list(
    list(rowMin, list(1:12), "rowMin(): `x` must be a numeric matrix"),
    list(rowMin, list(array(1, c(2, 12, 2))), "rowMin(): `x` must be a numeric matrix or a data frame of numbers; it is a 2 x 12 x 2 double array"),
    list(rowSum, list(matrix(letters[1:12], 1)), "rowSum(): `x` must be numeric; it is a character matrix"),
    list(rowMean, list(data.frame(a = 1, b = "x")), "rowMean(): `x` must hold numbers only; column(s) b"),
    list(rowMax, list(matrix(numeric(0), 2, 0)), "rowMax(): `x` has 2 rows but no columns"),
    list(rowSD, list(matrix(1:24, 2), 1), "rowSD(): `means` must have one value per row of `x` (2); it has 1"),
    list(rowSD, list(matrix(1:24, 2)), "rowSD(): `means` is missing; give the mean of each row"),
    list(rowCov, list(matrix(1:24, 2)), "rowCov(): `totals` is missing; give the yearly total"),
    list(rowCov, list(matrix(1:24, 2), "a"), "rowCov(): `totals` must be a numeric vector"),
    list(rowSD, list(matrix(1:24, 2), Sys.Date() + 0:1), "rowSD(): `means` must be a numeric vector; it is a Date of length 2"),
    list(rowMin, list(structure(matrix(1:24, 2), class = "Date")), "rowMin(): `x` must hold plain numbers; it holds Date values")
  )
  for (case in cases) expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
})
