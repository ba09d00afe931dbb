# The native routines called directly: coercion, shapes, contract checks and
# a balanced protection stack; and the arguments the exported functions
# refuse before any routine sees them.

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

expect_child_ran <- function(run) {
  expect(identical(run$status, 0L) && !is.null(run$value),
         paste(c(sprintf("the child R exited with status %s:", run$status),
                 utils::tail(run$output, 20)), collapse = "\n"))
}

test_that("a matrix whose dim claims more values than it holds is refused by every routine", {
  # R refuses such an object, but unserialize() of a damaged file makes one:
  # ten values under the dim `claim`.
  calls_on_damaged <- function(claims) {
    damaged <- function(claim) {
      s <- serialize(matrix(0, 10, 1), NULL)
      at <- grepRaw(writeBin(c(10L, 1L), raw(), endian = "big"), s, fixed = TRUE)
      s[at + 0:7] <- writeBin(as.integer(claim), raw(), endian = "big")
      unserialize(s)
    }
    call <- function(name, ...) {
      tryCatch({
        .Call(name, ..., PACKAGE = "ombrelux")
        "returned"
      }, error = conditionMessage)
    }
    # Second arguments long enough for every claim, so that only the
    # damaged first argument can stop a routine.
    long <- numeric(1.2e7)
    lapply(claims, function(claim) {
      x <- damaged(claim)
      one <- vapply(c("rowMin", "rowMax", "rowSum", "rowMean"), call, "", x)
      two <- vapply(c("rowSD", "rowCov", "createTmean", "createBio02", "createWWCD"),
                    call, "", x, long)
      # Interpolation sizes its grid by the coordinates, never by a dim:
      # coordinates as the dim claims, or for the ten values it has.
      sizes <- if (anyNA(claim) || any(claim < 0)) c(5, 2) else claim
      gx <- seq_len(sizes[2])
      gy <- seq_len(sizes[1])
      grid <- c(interp2grid = call("interp2grid", x, gx, gy, 1.5, 1.5, 1L),
                interp2pnts = call("interp2pnts", x, gx, gy, 1.5, 1.5, 3L))
      c(one, two, grid)
    })
  }
  claims <- list(c(10, 1e6), c(1e6, 1), c(11, 1), c(-1, 10), c(NA, 1))
  run <- run_in_child(calls_on_damaged, claims)
  expect_child_ran(run)
  args <- c(rowMin = "x", rowMax = "x", rowSum = "x", rowMean = "x", rowSD = "x",
            rowCov = "x", createTmean = "tmax", createBio02 = "tmax",
            createWWCD = "tmean", interp2grid = "values", interp2pnts = "values")
  for (k in seq_along(run$value)) {
    claim <- claims[[k]]
    messages <- run$value[[k]]
    expect_named(messages, names(args))
    for (name in names(args)) {
      label <- sprintf("%s on a dim of %s", name, paste(claim, collapse = " x "))
      if (anyNA(claim) || any(claim < 0)) {
        # Interpolation does not read the dim, and has no such grid.
        expected <- if (name %in% c("interp2grid", "interp2pnts")) "returned"
                    else sprintf("%s: `%s` has a", name, args[[name]])
      } else if (name == "createWWCD") {
        expected <- sprintf("createWWCD: `tmean` must hold at least %.0f values", 12 * claim[1])
      } else if (name %in% c("interp2grid", "interp2pnts")) {
        expected <- sprintf("%s: `values` must hold at least %.0f values", name, prod(claim))
      } else {
        expected <- sprintf("%s: `%s` has a dim of %d x %d, which claims %.0f values; it holds 10.",
                            name, args[[name]], claim[1], claim[2], prod(claim))
      }
      expect_true(startsWith(messages[[name]], expected),
                  label = sprintf("%s gives \"%s\"", label, messages[[name]]))
    }
  }
})

test_that("every routine leaves the protection stack as it found it, on success and on error", {
  # R reports an unbalanced .Call only on stderr, as "stack imbalance".
  calls_both_ways <- function() {
    x <- matrix(as.double(1:24), 2, 12)
    v <- as.double(1:12)
    succeed <- list(
      rowMin = list(x), rowMax = list(x), rowSum = list(x), rowMean = list(x),
      rowSD = list(x, 1:2), rowCov = list(x, 1:2), createTmean = list(x, x),
      createBio02 = list(x, x), createWWCD = list(x, x),
      interp2grid = list(v, 1:3, 1:4, 1.5, 2.5, 3L),
      interp2pnts = list(v, 1:3, 1:4, 1.5, 2.5, 2L))
    # Each fails after at least one protection.
    fail <- list(
      rowMin = list(1:12), rowMax = list(array(1, c(2, 2, 2))),
      rowSum = list(matrix(numeric(0), 2, 0)), rowMean = list("a"),
      rowSD = list(x, 1), rowCov = list(x, numeric(0)),
      createTmean = list(x, 1:23), createBio02 = list(x, x[, 1]),
      createWWCD = list(x, x[1, ]),
      interp2grid = list(v, 1:3, 1:4, 1.5, 2.5, integer(0)),
      interp2pnts = list(v, 1:3, 1:4, 1:2, 2.5, 1L))
    run <- function(name, args) {
      tryCatch({
        do.call(".Call", c(list(name), args, PACKAGE = "ombrelux"))
        "returned"
      }, error = function(e) "error")
    }
    list(succeed = vapply(names(succeed), function(n) run(n, succeed[[n]]), ""),
         fail = vapply(names(fail), function(n) run(n, fail[[n]]), ""))
  }
  run <- run_in_child(calls_both_ways)
  expect_child_ran(run)
  routines <- c(one_arg, two_arg, "interp2grid", "interp2pnts")
  expect_identical(run$value$succeed, setNames(rep("returned", 11), routines))
  expect_identical(run$value$fail, setNames(rep("error", 11), routines))
  expect_false(any(grepl("stack imbalance", run$output)),
               label = paste(run$output, collapse = "\n"))
})

test_that("NULL and missing inputs are refused before any routine, naming the function called", {
  m <- matrix(1, 2, 12)
  z <- matrix(1, 3, 4)
  not_matrix <- function(fn, arg, is) {
    sprintf("%s(): `%s` must be a numeric matrix or a data frame of numbers; it is %s.", fn, arg, is)
  }
  not_vector <- function(fn, arg, is) sprintf("%s(): `%s` must be a numeric vector; it is %s.", fn, arg, is)
  no_months <- function(arg) {
    sprintf("bioclim(): `%s` must be 12 months: a numeric matrix or data frame of 12 columns, or a SpatRaster of 12 layers; it is missing.", arg)
  }
  cases <- list(
    list("bioclim", list(NULL, m, m), not_matrix("bioclim", "tmin", "NULL")),
    list("bioclim", list(m, NULL, m), not_matrix("bioclim", "tmax", "NULL")),
    list("bioclim", list(m, m, NULL), not_matrix("bioclim", "prec", "NULL")),
    list("bioclim", list(m, NULL, m, vars = 12), not_matrix("bioclim", "tmax", "NULL")),
    list("bioclim", list(m, m), no_months("prec")),
    list("bioclim", list(tmax = m, prec = m, vars = 12), no_months("tmin")),
    list("bioclim", list(m, m, m, vars = NULL), "bioclim(): `vars` must be numbers from 1 to 19 or names \"bio1\" to \"bio19\"; it is NULL."),
    list("bioclim", list(m, m, m, seasonality = NULL), "bioclim(): `seasonality` must be \"sample\" or \"population\"; it is NULL."),
    list("bioclim", list(m, m, m, prec_offset = NULL), "bioclim(): `prec_offset` must be one finite number; it is NULL."),
    list("bioclim", list(m, m, m, quarter = NULL), "bioclim(): `quarter` must be \"moving\" or \"calendar\"; it is NULL."),
    list("bioclim", list(m, m, m, period = NULL), "bioclim(): `period` must be a whole number of months from 1 to 6; it is NULL."),
    list("createTmean", list(m), not_matrix("createTmean", "tmin", "missing")),
    list("createBio02", list(m, NULL), not_matrix("createBio02", "tmin", "NULL")),
    list("createWWCD", list(NULL, m), not_matrix("createWWCD", "tmean", "NULL")),
    list("createWWCD", list(m), not_matrix("createWWCD", "prec", "missing")),
    list("rowMin", list(), not_matrix("rowMin", "x", "missing")),
    list("rowMean", list(NULL), not_matrix("rowMean", "x", "NULL")),
    list("rowSD", list(means = 1:2), not_matrix("rowSD", "x", "missing")),
    list("rowCov", list(m, NULL), not_vector("rowCov", "totals", "NULL")),
    list("rowSD", list(m, NULL), not_vector("rowSD", "means", "NULL")),
    list("interp2grid", list(NULL, 1:3, 1:4, 1, 1), not_matrix("interp2grid", "z", "NULL")),
    list("interp2grid", list(x = 1:3, y = 1:4, xout = 1, yout = 1), not_matrix("interp2grid", "z", "missing")),
    list("interp2grid", list(z, 1:3, 1:4, 1), not_vector("interp2grid", "yout", "missing")),
    list("interp2pnts", list(z, NULL, 1:4, 1, 1), not_vector("interp2pnts", "x", "NULL")),
    list("interp2pnts", list(z, 1:3, 1:4, py = 1), not_vector("interp2pnts", "px", "missing")),
    list("interp2pnts", list(z, 1:3, 1:4, 1, 1, NULL), "interp2pnts(): `method` must be one of \"bilinear\", \"bicubic\" or \"cubic\"; it is NULL.")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE,
                 class = "ombrelux_error", label = case[[3]])
  }
})

test_that("raster options given with matrices are refused by name, unevaluated", {
  m <- matrix(1, 2, 12)
  z <- matrix(1, 3, 4)
  cases <- list(
    list(quote(bioclim(m, m, m, filename = "bio.tif", wopt = stop("evaluated"))),
         "bioclim(): `...` takes arguments for SpatRasters only; got 2 arguments (filename, wopt) for matrices."),
    list(quote(interp2grid(z, 1:3, 1:4, 1, 1, "bilinear", "na")),
         "interp2grid(): `...` takes arguments for a SpatRaster only; got 1 unnamed argument for a matrix."),
    list(quote(interp2pnts(z, 1:3, 1:4, 1, 1, "cubic", edge = "na", overwrite = TRUE, 3)),
         "interp2pnts(): `...` takes arguments for a SpatRaster only; got 3 arguments (edge, overwrite, 1 unnamed) for a matrix.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "ombrelux_error")
  }
})

test_that("error messages show a value with the digits that tell it from its neighbours", {
  cases <- list(
    list(3, "3"), list(0.1, "0.1"), list(3 + 1e-15, "3.000000000000001"),
    list(1 / 3, "0.3333333333333333"), list(0.1 + 0.2, "0.30000000000000004"),
    list(-2.5e-300, "-2.5e-300"), list(7L, "7"), list(NA_real_, "NA"), list(NaN, "NaN"),
    list(-Inf, "-Inf"), list(NA, "NA"), list(TRUE, "TRUE"), list("pop", "\"pop\""),
    list(NA_character_, "NA"), list(NULL, "NULL"), list(c(1, 2), "a double vector of length 2"),
    list(factor("a"), "a factor of length 1"), list(list(1), "a list of length 1")
  )
  # valgrind computes R's long doubles in double precision, and R's parser
  # then reads "-2.5e-300" as a neighbour of -2.5e-300.
  if (nzchar(Sys.getenv("OMBRELUX_VALGRIND"))) cases[[6]] <- NULL
  for (case in cases) expect_identical(show_value(case[[1]]), case[[2]])
})
