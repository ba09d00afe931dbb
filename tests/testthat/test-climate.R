# Climate summaries against worked values and a plain R reference.

test_that("monthly mean temperature and diurnal range give the worked values", {
  tmax <- matrix(25, 2, 12)
  tmin <- matrix(15, 2, 12)
  expect_identical(createTmean(tmax, tmin), matrix(20, 2, 12))
  expect_identical(createBio02(tmax, tmin), c(10, 10))

  two <- createTmean(matrix(c(30, 20), 1), matrix(c(10, 0), 1))
  expect_identical(two, matrix(c(20, 10), 1))
  expect_identical(native("createBio02", matrix(c(30, 20), 1), matrix(c(10, 0), 1)), 40 / 12)
  expect_identical(native("createBio02", matrix(c(5, 20), 1), matrix(c(10, 0), 1)), 15 / 12)
  expect_identical(createTmean(matrix(1e308, 1), matrix(1e308, 1)), matrix(Inf))
  expect_true(same_bits(native("createBio02", matrix(numeric(0), 2, 0),
                                    matrix(numeric(0), 2, 0)), c(0, 0)))
  missing <- createTmean(matrix(c(NA, 1), 1), matrix(c(1, NaN), 1))
  expect_true(is.na(missing[1]) && !is.nan(missing[1]) && is.nan(missing[2]))
})

test_that("createTmean keeps the dimnames of tmax", {
  tmax <- matrix(1:24, 2, dimnames = list(c("a", "b"), month.abb))
  expect_identical(dimnames(createTmean(tmax, tmax)), dimnames(tmax))
  expect_named(createBio02(tmax, tmax), c("a", "b"))
})

test_that("quarter extremes give the worked rows", {
  wwcd <- function(t, p) unname(createWWCD(matrix(t, 1), matrix(p, 1))[1, ])
  expect_identical(wwcd(1:12, 12:1), c(11, 2, 6, 33, 33, 6, 2, 11))
  expect_identical(wwcd(rep(5, 12), rep(2, 12)), c(5, 5, 6, 6, 6, 6, 5, 5))
  temps <- c(30, 28, 20, 15, 10, 5, 2, 4, 8, 14, 20, 29)
  expect_identical(wwcd(temps, rep(1, 12)), c(29, 11 / 3, 3, 3, 3, 3, 26, 26))
  # The last quarter adds December to February before January.
  rain <- c(0.2, 2.3, rep(0, 9), 0.1)
  expect_identical(wwcd(rep(0, 12), rain), c(0, 0, 2.5, 2.5, (2.3 + 0.1) + 0.2, 0, 0, 0))
  # Ties go to the earliest quarter, and its precipitation comes with it.
  expect_identical(wwcd(c(9, 9, 9, 0, 0, 0, 9, 9, 9, 0, 0, 0), c(1, 1, 1, 0, 0, 0, 5, 5, 5, 0, 0, 0))[c(1, 3)],
                   c(9, 3))
})

test_that("a missing quarter makes its whole half of the row missing", {
  one <- function(t, p) createWWCD(matrix(t, 1), matrix(p, 1))[1, ]
  temps <- c(30, 28, 20, 15, 10, 5, 2, 4, 8, 14, 20, 29)
  rain <- c(50, 60, 40, 30, 20, 10, 5, 5, 10, 20, 30, 40)
  for (month in c(1, 6, 12)) {
    t <- replace(temps, month, NA)
    got <- one(t, rain)
    expect_true(all(is.na(got[1:4])) && !any(is.nan(got[1:4])), label = paste("month", month))
    clean <- one(temps, rain)
    expect_identical(got[5:6], clean[5:6])
  }
  # The wettest quarter (0: months 1-3) holds the missing January, so bio8 is NA.
  expect_true(is.na(one(replace(temps, 1, NA), rain)[["bio8"]]))
  got <- one(temps, replace(rain, 7, NaN))
  expect_true(all(is.nan(got[5:8])))
  expect_identical(got[1:2], one(temps, rain)[1:2])
  first <- one(replace(replace(temps, 4, NaN), 8, NA), rain)
  expect_true(all(is.nan(first[1:4]))) # April's NaN is met before August's NA
})

# Plain R, one row at a time: quarter sums in the routine's grouping, strict
# tests, and a missing quarter taking over its half of the row.
ref_wwcd_row <- function(t, p) {
  months <- list(c(1, 2, 3), c(2, 3, 4), c(3, 4, 5), c(4, 5, 6), c(5, 6, 7),
                 c(6, 7, 8), c(7, 8, 9), c(8, 9, 10), c(9, 10, 11),
                 c(10, 11, 12), c(11, 12, 1), c(2, 12, 1))
  tq <- vapply(months, function(m) ((t[m[1]] + t[m[2]]) + t[m[3]]) / 3, 0)
  pq <- vapply(months, function(m) (p[m[1]] + p[m[2]]) + p[m[3]], 0)
  out <- c(tq[1], tq[1], pq[1], pq[1], pq[1], pq[1], tq[1], tq[1])
  for (k in 2:12) {
    if (isTRUE(tq[k] > out[1])) out[c(1, 3)] <- c(tq[k], pq[k])
    if (isTRUE(tq[k] < out[2])) out[c(2, 4)] <- c(tq[k], pq[k])
    if (isTRUE(pq[k] > out[5])) out[c(5, 7)] <- c(pq[k], tq[k])
    if (isTRUE(pq[k] < out[6])) out[c(6, 8)] <- c(pq[k], tq[k])
  }
  if (anyNA(tq)) out[1:4] <- tq[which(is.na(tq))[1]]
  if (anyNA(pq)) out[5:8] <- pq[which(is.na(pq))[1]]
  out
}

test_that("climate summaries equal a plain R reference on awkward matrices", {
  for (seed in 1:3) {
    a <- awkward_matrix(200, seed = seed)
    b <- awkward_matrix(200, seed = seed + 10)
    expect_true(same_numbers(createTmean(a, b), (a + b) * 0.5))
    expect_true(same_numbers(createBio02(a, b), vapply(seq_len(nrow(a)), function(r) {
      s <- 0
      for (j in 1:12) s <- s + (a[r, j] - b[r, j])
      s / 12
    }, 0)))
    ref <- t(vapply(seq_len(nrow(a)), function(r) ref_wwcd_row(a[r, ], b[r, ]), numeric(8)))
    expect_true(same_numbers(unname(createWWCD(a, b)), ref))
  }
})

test_that("createWWCD names its columns and its routine ignores extra months", {
  t <- matrix(1:26, 2, 13, dimnames = list(c("x", "y"), NULL))
  p <- matrix(26:1, 2, 13)
  got <- createWWCD(t[, 1:12], p[, 1:12])
  expect_identical(dimnames(got), list(c("x", "y"), c("bio10", "bio11", "bio18",
    "bio19", "bio16", "bio17", "bio8", "bio9")))
  expect_identical(native("createWWCD", t, p), unname(got))
})

test_that("climate summaries reject mismatched input, naming the function", {
  cases <- list(
    list(createTmean, list(matrix(1:24, 2), matrix(1:12, 1)), "createTmean(): `tmax` and `tmin` must have the same dimensions; they are 2 x 12 and 1 x 12"),
    list(createBio02, list(matrix(1:24, 2), 1:24), "createBio02(): `tmin` must be a numeric matrix"),
    list(createWWCD, list(matrix(1:22, 2), matrix(1:24, 2)), "createWWCD(): `tmean` must have 12 columns, one per month; it has 11. The quarters run round a year of 12 months"),
    list(createWWCD, list(matrix(1:26, 2), matrix(1:26, 2)), "createWWCD(): `tmean` must have 12 columns, one per month; it has 13."),
    list(createWWCD, list(matrix(1:24, 2), matrix(1:26, 2)), "createWWCD(): `prec` must have 12 columns, one per month; it has 13."),
    list(createBio02, list(matrix(1:26, 2), matrix(1:26, 2)), "createBio02(): `tmax` must have 12 columns, one per month; it has 13. The range divides by 12; for any width use rowMeans(tmax - tmin) in base R."),
    list(createBio02, list(matrix(1:2, 1), matrix(1:2, 1)), "createBio02(): `tmax` must have 12 columns, one per month; it has 2."),
    list(createBio02, list(matrix(1:24, 2), matrix(1:26, 2)), "createBio02(): `tmax` and `tmin` must have the same dimensions"),
    list(createWWCD, list(matrix(1:24, 2), matrix(1:36, 3)), "createWWCD(): `prec` must have one row per row of `tmean` (2); it has 3")
  )
  for (case in cases) expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
})
