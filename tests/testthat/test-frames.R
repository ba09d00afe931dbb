# The native routines called directly: coercion, shapes, contract checks and
# a balanced protection stack.

call <- function(name, ...) .Call(name, ..., PACKAGE = "ombrelux")

one_arg <- c("rowMin", "rowMax", "rowSum", "rowMean")
two_arg <- c("rowSD", "rowCov", "createTmean", "createBio02", "createWWCD")

test_that("integer and logical input give the double results and stay unchanged", {
  xi <- matrix(c(3L, NA, -2L, 7L, 0L, 5L), 2, 12)
  xl <- matrix(c(TRUE, FALSE, NA, TRUE), 2, 12)
  for (x in list(xi, xl)) {
    before <- x
    xd <- matrix(as.double(x), nrow(x))
    for (name in one_arg) {
      expect_true(same_bits(call(name, x), call(name, xd)), label = name)
    }
    for (name in two_arg) {
      second <- if (name %in% c("rowSD", "rowCov")) x[, 1] else x
      second_d <- if (name %in% c("rowSD", "rowCov")) xd[, 1] else xd
      expect_true(same_bits(call(name, x, second), call(name, xd, second_d)),
                  label = name)
    }
    expect_identical(x, before)
  }
})

test_that("results have the documented shapes, also without rows", {
  x <- matrix(as.double(1:36), 3, 12)
  for (name in one_arg) expect_identical(attributes(call(name, x)), NULL)
  for (name in c("rowSD", "rowCov", "createBio02")) {
    second <- if (name == "createBio02") x else x[, 1]
    expect_identical(attributes(call(name, x, second)), NULL)
  }
  expect_identical(attributes(call("createTmean", x, x)), list(dim = c(3L, 12L)))
  expect_identical(attributes(call("createWWCD", x, x)), list(dim = c(3L, 8L)))

  empty <- matrix(numeric(0), 0, 12)
  for (name in one_arg) expect_identical(call(name, empty), numeric(0))
  expect_identical(call("rowSD", empty, numeric(0)), numeric(0))
  expect_identical(call("createTmean", empty, empty), matrix(numeric(0), 0, 12))
  expect_identical(call("createWWCD", empty, empty), matrix(numeric(0), 0, 8))
  expect_identical(call("rowSum", matrix(numeric(0), 0, 0)), numeric(0))
})

test_that("input outside the contract is an error naming routine and argument", {
  x <- matrix(as.double(1:24), 2, 12)
  cases <- list(
    list("rowMin", list(1:12), "rowMin: `x` must be a matrix"),
    list("rowSum", list(array(1, c(2, 2, 2))), "rowSum: `x` must be a matrix"),
    list("rowMean", list(matrix(numeric(0), 2, 0)), "rowMean: `x` has 2 rows but no columns"),
    list("rowSD", list(x, 1), "rowSD: `means` must hold at least 2 values"),
    list("rowCov", list(x, numeric(0)), "rowCov: `totals` must hold at least 2"),
    list("createTmean", list(x, 1:23), "createTmean: `tmin` must hold at least 24"),
    list("createBio02", list(x, x[, 1]), "createBio02: `tmin`"),
    list("createWWCD", list(x[, 1:11], x), "createWWCD: `tmean` must hold at least 24"),
    list("createWWCD", list(x, x[1, ]), "createWWCD: `prec` must hold at least 24"),
    list("createWWCD", list(1:24, x), "createWWCD: `tmean` must be a matrix")
  )
  for (case in cases) {
    expect_error(do.call(call, c(case[[1]], case[[2]])), case[[3]], fixed = TRUE)
  }
})

test_that("createWWCD accepts a temperature matrix with extra months", {
  t <- matrix(as.double(1:26), 2, 13)
  expect_identical(call("createWWCD", t, t), call("createWWCD", t[, 1:12], t[, 1:12]))
})

test_that("a hundred thousand calls leave the protection stack balanced", {
  skip_if(nzchar(Sys.getenv("OMBRELUX_VALGRIND")), "slow under valgrind")
  x <- matrix(as.double(1:24), 2, 12)
  m <- x[, 1]
  for (i in seq_len(1e5)) {
    call("rowMin", x); call("rowSum", x); call("rowSD", x, m)
    call("createTmean", x, x); call("createWWCD", x, x)
  }
  expect_identical(call("rowMax", x), c(23, 24))
})
