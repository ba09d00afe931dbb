# bioclim(): composition from the routines, names, missing months, errors.

# One place whose warmest (Jun-Aug), coldest (Dec-Feb), wettest (Oct-Dec)
# and driest (Apr-Jun) quarters are all different.
place_tmean <- c(-5, -3, 2, 8, 13, 17, 20, 19, 14, 8, 2, -3)
place_prec <- c(60, 50, 40, 20, 10, 15, 30, 40, 60, 90, 100, 80)
one_place <- function() {
  list(tmin = matrix(place_tmean - 5, 1), tmax = matrix(place_tmean + 5, 1),
       prec = matrix(place_prec, 1))
}

# The composition bioclim() promises, written out from the exported routines.
expected_bioclim <- function(tmin, tmax, prec, tmean = createTmean(tmax, tmin)) {
  w <- createWWCD(tmean, prec)
  bio1 <- rowMean(tmean)
  bio2 <- createBio02(tmax, tmin)
  bio5 <- rowMax(tmax)
  bio6 <- rowMin(tmin)
  bio12 <- rowSum(prec)
  out <- cbind(bio1, bio2, bio3 = 100 * bio2 / (bio5 - bio6),
               bio4 = 100 * rowSD(tmean, bio1), bio5, bio6, bio7 = bio5 - bio6,
               w[, c("bio8", "bio9", "bio10", "bio11"), drop = FALSE], bio12,
               bio13 = rowMax(prec), bio14 = rowMin(prec),
               bio15 = 100 * rowCov(prec, bio12),
               w[, c("bio16", "bio17", "bio18", "bio19"), drop = FALSE])
  dimnames(out) <- list(rownames(tmin), paste0("bio", 1:19))
  out
}

test_that("bioclim() is the routines' composition, bit for bit", {
  n <- 300
  tmin <- awkward_matrix(n, seed = 11)
  tmax <- tmin + abs(awkward_matrix(n, seed = 12))
  prec <- abs(awkward_matrix(n, seed = 13))
  rownames(tmin) <- sprintf("cell%03d", seq_len(n))
  expect_true(same_bits(bioclim(tmin, tmax, prec), expected_bioclim(tmin, tmax, prec)))

  tmean <- awkward_matrix(n, seed = 14)
  expect_true(same_bits(bioclim(tmin, tmax, prec, tmean),
                        expected_bioclim(tmin, tmax, prec, tmean)))

  empty <- matrix(numeric(0), 0, 12)
  expect_identical(dim(bioclim(empty, empty, empty)), c(0L, 19L))
})

test_that("bioclim() gives the worked values and puts each in its column", {
  # Monthly means 1..12 and precipitation 12..1: warmest quarter Oct-Dec,
  # coldest and wettest Jan-Mar, driest Oct-Dec.
  t <- matrix(1:12 + 0, 1)
  got <- bioclim(t, t, matrix(12:1 + 0, 1))[1, ]
  want <- c(bio1 = 6.5, bio2 = 0, bio3 = 0, bio4 = 100 * sqrt(13), bio5 = 12,
            bio6 = 1, bio7 = 11, bio8 = 2, bio9 = 11, bio10 = 11, bio11 = 2,
            bio12 = 78, bio13 = 12, bio14 = 1, bio15 = 100 * (sqrt(13) / 6.5),
            bio16 = 33, bio17 = 6, bio18 = 6, bio19 = 33)
  expect_identical(got, want)

  p <- one_place()
  got <- bioclim(p$tmin, p$tmax, p$prec)[1, ]
  expect_identical(got[c("bio2", "bio3", "bio10", "bio11", "bio16", "bio17")],
                   c(bio2 = 10, bio3 = 100 * 10 / 35, bio10 = 56 / 3,
                     bio11 = -11 / 3, bio16 = 270, bio17 = 45))
  expect_identical(got[c("bio8", "bio9", "bio18", "bio19")],
                   c(bio8 = 7 / 3, bio9 = 38 / 3, bio18 = 85, bio19 = 190))
})

test_that("names follow tmin, and data frames and integers give the same numbers", {
  p <- one_place()
  tmin <- rbind(p$tmin, p$tmin - 1)
  tmax <- rbind(p$tmax, p$tmax + 1)
  prec <- rbind(p$prec, p$prec * 2)
  rownames(tmax) <- c("x", "y")
  unnamed <- bioclim(tmin, tmax, prec)
  expect_null(rownames(unnamed))
  expect_identical(colnames(unnamed), paste0("bio", 1:19))
  expect_true(is.double(unnamed) && is.matrix(unnamed))

  rownames(tmin) <- c("fort_collins", "leadville")
  named <- bioclim(tmin, tmax, prec)
  expect_identical(rownames(named), c("fort_collins", "leadville"))

  frames <- bioclim(as.data.frame(tmin), as.data.frame(tmax), as.data.frame(prec))
  expect_true(same_bits(frames, named))

  storage.mode(tmin) <- "integer"
  storage.mode(prec) <- "integer"
  expect_true(same_bits(bioclim(tmin, tmax, prec), named))
  expect_identical(typeof(tmin), "integer") # the caller's matrix is left alone
})

test_that("a missing month makes exactly the variables that depend on it missing", {
  bio <- function(...) paste0("bio", c(...))
  cases <- list(
    list(input = "tmin", month = 1, missing = bio(1:4, 6, 7, 10, 11, 18, 19)),
    list(input = "tmax", month = 11, missing = bio(1:5, 7, 8, 10, 11, 18, 19)),
    list(input = "prec", month = 5, missing = bio(8, 9, 12:17)),
    list(input = "prec", month = 7, missing = bio(8, 9, 12:18)),
    list(input = "tmean", month = 4, missing = bio(1, 4, 9, 10, 11, 18, 19))
  )
  p <- one_place()
  complete <- bioclim(p$tmin, p$tmax, p$prec)[1, ]
  for (case in cases) {
    q <- p
    if (case$input == "tmean") q$tmean <- createTmean(q$tmax, q$tmin)
    q[[case$input]][1, case$month] <- NA
    got <- bioclim(q$tmin, q$tmax, q$prec, q$tmean)[1, ]
    label <- sprintf("%s month %d", case$input, case$month)
    expect_identical(names(got)[is.na(got)], case$missing, label = label)
    expect_identical(got[!is.na(got)], complete[!is.na(got)], label = label)
    if ("bio4" %in% case$missing) expect_true(is.nan(got[["bio4"]]), label = label)
    if ("bio15" %in% case$missing) expect_true(is.nan(got[["bio15"]]), label = label)
  }
})

test_that("bioclim() rejects inputs it cannot use, naming itself and the argument", {
  ok <- matrix(1, 2, 12)
  cases <- list(
    list(args = list(matrix(1, 2, 11), ok, ok), error = "`tmin` must have 12 columns, one per month; it has 11\\.$"),
    list(args = list(ok, matrix(1, 2, 13), ok), error = "`tmax` must have 12 columns.*it has 13"),
    list(args = list(ok, ok, matrix(1, 3, 12)), error = "`prec` must have one row per row of `tmin` \\(2\\); it has 3"),
    list(args = list(ok, matrix(1, 1, 12), ok), error = "`tmax` must have one row per row"),
    list(args = list(ok, ok, ok, matrix(1, 2, 24)), error = "`tmean` must have 12 columns"),
    list(args = list(ok, ok, ok, matrix(1, 4, 12)), error = "`tmean` must have one row per row"),
    list(args = list(matrix("1", 2, 12), ok, ok), error = "`tmin` must be numeric"),
    list(args = list(ok, ok, data.frame(a = "x", b = 1)), error = "`prec` must hold numbers only"),
    list(args = list(ok, 1:12, ok), error = "`tmax` must be a numeric matrix"),
    list(args = list(ok, ok, ok, NULL, filename = "bio.tif"), error = "`...` takes arguments for SpatRasters only; got 1 argument \\(filename\\) for matrices\\.$")
  )
  for (case in cases) {
    expect_error(do.call(bioclim, case$args), paste0("^bioclim\\(\\): ", case$error))
  }
})

test_that("bioclim() warns once each about swapped temperatures and negative precipitation", {
  # The swap of the first argument pair: bio2 = -8, bio3 = -66.7.
  t <- matrix(seq(0, 20, length.out = 12), 1)
  rain <- matrix(50, 1, 12)
  expect_warning(got <- bioclim(t + 8, t, rain),
                 "^bioclim\\(\\): `tmin` is above `tmax` in some month at 1 place; are `tmin` and `tmax` swapped\\?")
  expect_identical(got, expected_bioclim(t + 8, t, rain))

  # Rows: clean; one swapped month; all swapped; a swap beside a missing
  # month; equal tmin and tmax; a missing month before a negative one; a
  # negative month before a missing one; negative and swapped at once.
  p <- one_place()
  tmin <- p$tmin[rep(1, 8), ]
  tmax <- p$tmax[rep(1, 8), ]
  prec <- p$prec[rep(1, 8), ]
  tmin[2, 7] <- tmax[2, 7] + 0.1
  tmin[3, ] <- tmax[3, ] + 1
  tmin[4, 2] <- NA
  tmin[4, 9] <- Inf
  tmin[5, ] <- tmax[5, ]
  prec[6, c(3, 8)] <- c(NA, -1)
  prec[7, c(3, 8)] <- c(-0.5, NaN)
  prec[8, 1] <- -2
  tmin[8, 12] <- tmax[8, 12] + 3
  # With and without bio5, bio6 and bio14 at hand to bound the places.
  suspects <- function(tmin, tmax, prec, vars = 1:19) {
    lengths(attr(bioclim_matrix(tmin, tmax, prec, NULL, bioclim_choices("bioclim", vars),
                                check = TRUE), "suspect"))[c("swapped", "negative")]
  }
  counts <- suspects(tmin, tmax, prec)
  expect_identical(counts, c(swapped = 4L, negative = 3L))
  expect_identical(suspects(tmin, tmax, prec, vars = c(2, 12)), counts)
  warnings <- character(0)
  got <- withCallingHandlers(bioclim(tmin, tmax, prec), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, c(
    "bioclim(): `tmin` is above `tmax` in some month at 4 places; are `tmin` and `tmax` swapped? The variables are computed as given.",
    "bioclim(): `prec` is negative in some month at 3 places; check its sign and unit. The variables are computed as given."
  ))
  expect_true(same_bits(got, expected_bioclim(tmin, tmax, prec)))

  expect_no_warning(bioclim(p$tmin, p$tmax, p$prec))
  expect_no_warning(bioclim(p$tmin * NA, p$tmax * NA, p$prec * NA))
  expect_identical(suspects(tmin[0, ], tmax[0, ], prec[0, ]),
                   c(swapped = 0L, negative = 0L))
})

test_that("flat temperatures and dry years give the NaN and infinities ?bioclim describes", {
  flat <- matrix(5, 1, 12)
  warm_jan <- matrix(c(5, rep(3, 11)), 1)
  cases <- list(
    list(tmin = flat, tmax = flat, prec = matrix(0, 1, 12), bio3 = NaN, bio15 = NaN),
    list(tmin = warm_jan, tmax = matrix(3, 1, 12), prec = matrix(c(1, -1, rep(0, 10)), 1),
         bio3 = -Inf, bio15 = Inf),
    list(tmin = flat, tmax = flat + 1, prec = matrix(c(-20, rep(1, 11)), 1),
         bio3 = 100, bio15 = -100 * sqrt(sum((c(-20, rep(1, 11)) + 0.75)^2) / 11) / 0.75)
  )
  for (case in cases) {
    got <- suppressWarnings(bioclim(case$tmin, case$tmax, case$prec))[1, ]
    expect_equal(got[c("bio3", "bio15")], c(bio3 = case$bio3, bio15 = case$bio15))
  }
})

test_that("the Colorado example gives complete variables exactly for complete stations", {
  bio <- bioclim(colorado$tmin, colorado$tmax, colorado$prec)
  expect_identical(dim(bio), c(nrow(colorado$stations), 19L))
  expect_identical(rownames(bio), colorado$stations$id)
  inputs_complete <- stats::complete.cases(colorado$tmin, colorado$tmax, colorado$prec)
  expect_identical(stats::complete.cases(bio), inputs_complete)
  expect_true(all(is.finite(bio[inputs_complete, ])))
  expect_identical(dim(colorado$elevation$z),
                   c(length(colorado$elevation$x), length(colorado$elevation$y)))
})

# ---- chosen variables and conventions ---------------------------------------

awkward_inputs <- function(n, seed) {
  tmin <- awkward_matrix(n, seed = seed)
  list(tmin = tmin, tmax = tmin + abs(awkward_matrix(n, seed = seed + 1)),
       prec = abs(awkward_matrix(n, seed = seed + 2)),
       tmean = awkward_matrix(n, seed = seed + 3))
}

test_that("vars gives those columns in the order asked, each as in the full call", {
  x <- awkward_inputs(200, seed = 31)
  rownames(x$tmin) <- sprintf("p%03d", 1:200)
  cases <- list(c(1, 12), 19:1, 16, c("bio10", "bio3"), 12:17, c(4, 15, 8, 9),
                c(5L, 6L), "bio19")
  choices <- list(list(), list(seasonality = "population", prec_offset = 1),
                  list(quarter = "calendar"), list(period = 5))
  for (opts in choices) {
    for (tmean in list(NULL, x$tmean)) {
      call <- function(...) suppressWarnings(do.call(bioclim, c(list(x$tmin, x$tmax, x$prec, tmean), opts, list(...))))
      full <- call()
      for (vars in cases) {
        got <- call(vars = vars)
        names <- if (is.character(vars)) vars else paste0("bio", vars)
        label <- paste(deparse(vars), deparse(opts))
        expect_identical(colnames(got), names, label = label)
        expect_true(same_bits(got, full[, names, drop = FALSE]), label = label)
      }
    }
  }
})

test_that("variables that do not read an input ignore what it holds", {
  x <- awkward_inputs(100, seed = 41)
  junk <- matrix(NaN, 100, 12)
  full <- suppressWarnings(bioclim(x$tmin, x$tmax, x$prec))
  expect_true(same_bits(suppressWarnings(bioclim(junk, junk, x$prec, vars = 12:17)),
                        full[, paste0("bio", 12:17)]))
  expect_true(same_bits(suppressWarnings(bioclim(x$tmin, x$tmax, junk, vars = c(1:7, 10:11))),
                        full[, paste0("bio", c(1:7, 10:11))]))
  expect_true(same_bits(suppressWarnings(bioclim(junk, x$tmax, junk, vars = 5)),
                        full[, "bio5", drop = FALSE]))
  with_tmean <- suppressWarnings(bioclim(x$tmin, x$tmax, x$prec, x$tmean))
  expect_true(same_bits(suppressWarnings(bioclim(junk, junk, x$prec, x$tmean, vars = c(1, 4, 8:11, 18:19))),
                        with_tmean[, paste0("bio", c(1, 4, 8:11, 18:19))]))
})

# createWWCD's quarters, written out as the R path must compose any windows:
# `months` has a row per window, its months in the order they are added.
reference_windows <- function(tmean, prec, months) {
  add <- function(x, r, w) Reduce(`+`, x[r, months[w, ]])
  out <- matrix(NA_real_, nrow(tmean), 8)
  for (r in seq_len(nrow(tmean))) {
    tq <- vapply(seq_len(nrow(months)), function(w) add(tmean, r, w) / ncol(months), 0)
    pq <- vapply(seq_len(nrow(months)), function(w) add(prec, r, w), 0)
    first <- function(q, best) which(q == best)[1]
    if (anyNA(tq)) {
      out[r, 1:4] <- tq[is.na(tq)][1]
    } else {
      warm <- first(tq, max(tq))
      cold <- first(tq, min(tq))
      out[r, 1:4] <- c(tq[warm], tq[cold], pq[warm], pq[cold])
    }
    if (anyNA(pq)) {
      out[r, 5:8] <- pq[is.na(pq)][1]
    } else {
      wet <- first(pq, max(pq))
      dry <- first(pq, min(pq))
      out[r, 5:8] <- c(pq[wet], pq[dry], tq[wet], tq[dry])
    }
  }
  out
}

test_that("the composed windows of three months are createWWCD's, bit for bit", {
  windows <- function(tmean, prec, block_rows = 8192L) {
    do.call(cbind, window_extremes(tmean, prec, window_months("moving", 3L), block_rows))
  }
  # NA alone, with signed zeros, infinities and ties: the same bits. Where
  # NA meets NaN in one sum either may come out, as in any addition.
  tmean <- awkward_matrix(700, seed = 51)
  prec <- awkward_matrix(700, seed = 52)
  na_only <- function(x) replace(x, is.nan(x), NA)
  for (block_rows in c(64L, 8192L)) {
    got <- windows(na_only(tmean), na_only(prec), block_rows)
    expect_true(same_bits(got, unname(createWWCD(na_only(tmean), na_only(prec)))))
    got <- windows(tmean, prec, block_rows)
    expect_true(same_numbers(got, unname(createWWCD(tmean, prec))))
  }
  # The December to February sum is grouped as createWWCD groups it.
  t <- matrix(c(1, 1e-16, rep(0, 9), 1e-16), 1)
  expect_false(identical((1e-16 + 1e-16) + 1, (1e-16 + 1) + 1e-16))
  expect_true(same_bits(windows(t, t), unname(createWWCD(t, t))))
})

test_that("calendar quarters and other window lengths follow the written-out rule", {
  x <- awkward_inputs(150, seed = 61)
  tmean <- createTmean(x$tmax, x$tmin)
  cases <- list(list(quarter = "calendar", period = 3L), list(quarter = "moving", period = 1L),
                list(quarter = "moving", period = 2L), list(quarter = "moving", period = 6L))
  cols <- paste0("bio", c(10, 11, 18, 19, 16, 17, 8, 9))
  for (case in cases) {
    months <- window_months(case$quarter, case$period)
    want <- reference_windows(tmean, x$prec, months)
    got <- suppressWarnings(bioclim(x$tmin, x$tmax, x$prec, vars = cols,
                                    quarter = case$quarter, period = case$period))
    expect_true(same_numbers(unname(got), want), label = deparse(case))
  }
  expect_identical(window_months("calendar", 3L),
                   matrix(1:12, 4, byrow = TRUE))
  expect_identical(window_months("moving", 4L)[11, ], c(11L, 12L, 1L, 2L))

  # One place: Jul-Sep warmest, Jan-Mar coldest, Oct-Dec wettest, Apr-Jun driest.
  p <- one_place()
  got <- bioclim(p$tmin, p$tmax, p$prec, vars = c(8:11, 16:19), quarter = "calendar")[1, ]
  expect_identical(got, c(bio8 = 7 / 3, bio9 = 38 / 3, bio10 = 53 / 3, bio11 = -2,
                          bio16 = 270, bio17 = 45, bio18 = 130, bio19 = 150))
  # Single months: July warmest (30 mm), January coldest, November wettest.
  got <- bioclim(p$tmin, p$tmax, p$prec, vars = c(8:11, 16:19), period = 1)[1, ]
  expect_identical(got, c(bio8 = 2, bio9 = 13, bio10 = 20, bio11 = -5,
                          bio16 = 100, bio17 = 10, bio18 = 30, bio19 = 60))
  # Ties go to the earliest window: flat temperature picks January's.
  flat <- bioclim(p$tmin * 0, p$tmax * 0, p$prec, vars = c(10, 18), period = 2)[1, ]
  expect_identical(flat, c(bio10 = 0, bio18 = 110))
})

test_that("seasonality and prec_offset reproduce the peers' formulas", {
  set.seed(71)
  n <- 60
  tmin <- matrix(rnorm(n * 12, 8, 6), n)
  tmax <- tmin + runif(n * 12, 2, 12)
  prec <- matrix(rgamma(n * 12, 0.8, 0.02), n)
  prec[1, ] <- 0 # a year without rain
  prec[2, ] <- c(0.5, rep(0, 11))
  tmean <- (tmax + tmin) / 2
  cv <- function(x) 100 * stats::sd(x) / mean(x)
  # dismo::biovars() and predicts::bcvars(): R's sd() and mean(), prec + 1.
  dismo <- cbind(bio4 = 100 * apply(tmean, 1, stats::sd), bio15 = apply(prec + 1, 1, cv))
  expect_equal(bioclim(tmin, tmax, prec, vars = c(4, 15), prec_offset = 1), dismo,
               tolerance = 1e-13)
  # xbioclim and CHELSA: the population standard deviation, divisor 12.
  pop_sd <- function(x) sqrt(mean((x - mean(x))^2))
  population <- cbind(bio4 = 100 * apply(tmean, 1, pop_sd),
                      bio15 = apply(prec, 1, function(x) 100 * pop_sd(x) / mean(x)))
  got <- bioclim(tmin, tmax, prec, vars = c(4, 15), seasonality = "population")
  expect_equal(got[-1, ], population[-1, ], tolerance = 1e-13)
  expect_identical(got[[1, "bio15"]], NaN)

  # Bit for bit: the sum of squared deviations rowSD divides by 11, over 12.
  x <- awkward_inputs(300, seed = 72)
  bio1 <- rowMean(x$tmean)
  d <- x$tmean - bio1
  squares <- Reduce(`+`, lapply(1:12, function(j) d[, j] * d[, j]))
  want <- 100 * sqrt(squares / 12)
  want[is.na(want)] <- NaN
  got <- bioclim(x$tmin, x$tmax, x$prec, x$tmean, vars = 4, seasonality = "population")
  expect_true(same_bits(unname(got[, 1]), want))
  sample <- 100 * sqrt(squares / 11)
  sample[is.na(sample)] <- NaN
  expect_true(same_numbers(unname(suppressWarnings(bioclim(x$tmin, x$tmax, x$prec, x$tmean, vars = 4))[, 1]),
                           sample))

  # The offset goes into bio15 alone, and the totals are of the shifted months.
  shifted <- prec + 2.5
  got <- bioclim(tmin, tmax, prec, prec_offset = 2.5)
  expect_identical(got[, "bio15"], 100 * rowCov(shifted, rowSum(shifted)))
  expect_identical(got[, -15], bioclim(tmin, tmax, prec)[, -15])
  expect_identical(bioclim(tmin, tmax, prec, prec_offset = 0, seasonality = "sample"),
                   bioclim(tmin, tmax, prec))
})

test_that("the choices are checked, naming the function and the argument", {
  ok <- matrix(1, 2, 12)
  cases <- list(
    list(args = list(vars = 0), error = "`vars` must be numbers of variables from 1 to 19; 0 is not\\."),
    list(args = list(vars = c(1, 20, 2.5)), error = "`vars` must be numbers.*; 20, 2.5 are not\\."),
    list(args = list(vars = c(3, NA)), error = "`vars` must be numbers.*NA is not"),
    list(args = list(vars = c(2, 3 + 1e-15)), error = "`vars` must be numbers.*; 3.000000000000001 is not\\."),
    list(args = list(vars = c("bio1", NA)), error = "`vars` must name variables.*; NA is not one\\."),
    list(args = list(vars = c(1, 12, 1)), error = "`vars` must choose each variable once; bio1 is given more than once\\."),
    list(args = list(vars = c("bio1", "bio01", "BIO2")), error = "`vars` must name variables \"bio1\" to \"bio19\"; \"bio01\", \"BIO2\" are not one\\."),
    list(args = list(vars = integer(0)), error = "`vars` must choose at least one variable\\."),
    list(args = list(vars = list(1)), error = "`vars` must be numbers from 1 to 19 or names.*it is a list"),
    list(args = list(vars = factor("bio1")), error = "`vars` must be numbers from 1 to 19 or names"),
    list(args = list(seasonality = "pop"), error = "`seasonality` must be \"sample\" or \"population\"; it is \"pop\"\\."),
    list(args = list(seasonality = 1), error = "`seasonality` must be \"sample\" or \"population\"; it is 1\\."),
    list(args = list(quarter = c("calendar", "moving")), error = "`quarter` must be \"moving\" or \"calendar\""),
    list(args = list(period = 7), error = "`period` must be a whole number of months from 1 to 6; it is 7\\."),
    list(args = list(period = 2.5), error = "`period` must be a whole number.*it is 2.5\\."),
    list(args = list(period = NA), error = "`period` must be a whole number.*it is NA\\."),
    list(args = list(period = 3 + 1e-15), error = "`period` must be a whole number of months from 1 to 6; it is 3.000000000000001\\."),
    list(args = list(quarter = "calendar", period = 3 - 1e-15), error = "`period` must be a whole number.*it is 2.999999999999999\\."),
    list(args = list(period = "3"), error = "`period` must be a whole number.*it is \"3\"\\."),
    list(args = list(period = 1:2), error = "`period` must be a whole number.*an integer vector of length 2"),
    list(args = list(quarter = "calendar", period = 4), error = "`period` applies to moving windows only.*`period` is 4\\."),
    list(args = list(prec_offset = NA_real_), error = "`prec_offset` must be one finite number; it is NA\\."),
    list(args = list(prec_offset = Inf), error = "`prec_offset` must be one finite number; it is Inf\\."),
    list(args = list(prec_offset = "1"), error = "`prec_offset` must be one finite number; it is \"1\"\\."),
    list(args = list(prec_offset = c(1, 1)), error = "`prec_offset` must be one finite number; it is a double vector of length 2\\.")
  )
  for (case in cases) {
    expect_error(do.call(bioclim, c(list(ok, ok, ok), case$args)),
                 paste0("^bioclim\\(\\): ", case$error), label = deparse(case$args))
  }
  expect_identical(dim(bioclim(ok[0, ], ok[0, ], ok[0, ], vars = c(3, 17), quarter = "calendar")),
                   c(0L, 2L))
})

test_that("temperatures and precipitation in another unit are counted by place", {
  p <- one_place()
  rows <- function(m, k) m[rep(1, k), , drop = FALSE]
  tmin <- rows(p$tmin, 8)
  tmax <- rows(p$tmax, 8)
  prec <- rows(p$prec, 8)
  # Kelvin; tenths of a warm place; tenths of a cold one with a missing
  # month; half the months above 150 (not most) and a swap; a flux; metres
  # of a dry place with a missing and an infinite month; a year without
  # rain (all 0, not suspect); clean.
  tmin[1, ] <- tmin[1, ] + 273.15
  tmax[1, ] <- tmax[1, ] + 273.15
  tmax[2, ] <- 10 * (tmax[2, ] + 10)
  tmin[3, ] <- 10 * (tmin[3, ] - 15)
  tmin[3, 5] <- NA
  tmax[4, 1:6] <- tmax[4, 1:6] + 300
  tmin[4, 12] <- tmax[4, 12] + 1
  prec[5, ] <- prec[5, ] / 86400 / 30
  prec[6, ] <- prec[6, ] / 3000
  prec[6, c(2, 9)] <- c(NA, Inf)
  prec[7, ] <- 0
  x <- list(tmin = tmin, tmax = tmax, prec = prec, tmean = NULL)
  counts <- function(vars, x) {
    choices <- bioclim_choices("bioclim", vars)
    attr(bioclim_matrix(x$tmin, x$tmax, x$prec, x$tmean, choices, check = TRUE), "suspect")
  }
  found <- counts(1:19, x)
  expect_identical(found$temperature_unit, 1:3)
  expect_identical(found$prec_unit, 5:6)
  expect_identical(found$swapped, 4L)
  # Without bio5 and bio6 at hand, the same places from the inputs' extremes.
  expect_identical(counts(c(1, 2, 12), x)[c("temperature_unit", "prec_unit")],
                   found[c("temperature_unit", "prec_unit")])
  expect_identical(counts(6, x)$temperature_unit, c(1L, 3L))
  expect_identical(counts(5, x)$temperature_unit, 1:2)
  # Only the inputs the variables read are looked at.
  expect_identical(lengths(counts(12:17, x)), c(swapped = 0L, negative = 0L,
                                                temperature_unit = 0L, prec_unit = 2L))
  # The means of tenths and degrees stay mostly within range.
  expect_identical(lengths(counts(c(1, 10), x)), c(swapped = 0L, negative = 0L,
                                                   temperature_unit = 1L, prec_unit = 0L))
  # The same places among many missing every month, as the sea of a grid
  # of land is, with them before and after; with two more places known in
  # one month alone, in Kelvin and at -Inf.
  kinds <- c("swapped", "negative", "temperature_unit", "prec_unit")
  one_month <- function(m, value) rbind(m, replace(rep(NA_real_, 12), 4, value))
  lone <- list(tmin = one_month(tmin, 270), tmax = one_month(tmax, 280),
               prec = one_month(prec, -Inf))
  alone <- counts(1:19, lone)
  expect_identical(alone[kinds], list(swapped = 4L, negative = 9L,
                                      temperature_unit = c(1:3, 9L), prec_unit = 5:6))
  for (k in c(3L, 40L)) {
    sea <- function(m) rbind(matrix(NA_real_, k, 12), m, matrix(NA_real_, k, 12))
    at_sea <- counts(1:19, lapply(lone, sea))
    expect_identical(at_sea[kinds], lapply(alone[kinds], function(r) r + k))
  }
  x$tmean <- createTmean(tmax, tmin)
  x$tmean[5, ] <- x$tmean[5, ] + 273.15
  expect_identical(counts(1, x)$temperature_unit, c(1L, 5L))

  warnings <- character(0)
  got <- withCallingHandlers(bioclim(tmin, tmax, prec, vars = c(1, 2, 12, 15)), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, c(
    "bioclim(): `tmin` is above `tmax` in some month at 1 place; are `tmin` and `tmax` swapped? The variables are computed as given.",
    "bioclim(): the temperatures look like Kelvin or tenths of a degree at 3 places (most monthly values above 150 or below -100); convert them to degrees Celsius. The variables are computed as given.",
    "bioclim(): `prec` looks like metres or a flux in kg m-2 s-1 at 2 places (every monthly value below 0.05, some above 0); convert it to millimetres per month. The variables are computed as given."
  ))
  expect_identical(got, expected_bioclim(tmin, tmax, prec)[, c(1, 2, 12, 15)])

  # The extremes of the Earth in degrees and millimetres are no suspects.
  vostok <- matrix(c(-32, -44, -58, -65, -66, -66, -68, -68, -66, -57, -43, -31), 1)
  dry <- matrix(c(0.04, rep(0, 11)), 1)
  expect_no_warning(bioclim(vostok - 8, vostok + 6, matrix(1, 1, 12)))
  expect_no_warning(bioclim(vostok * 0 + 45, vostok * 0 + 55, matrix(0, 1, 12)))
  expect_warning(bioclim(vostok - 8, vostok + 6, dry), "looks like metres or a flux .* at 1 place ")
})

test_that("the swap is looked for only where a variable tells tmin from tmax", {
  t <- matrix(seq(0, 20, length.out = 12), 1)
  rain <- matrix(50, 1, 12)
  expect_no_warning(bioclim(t + 8, t, rain, vars = c(1, 4, 8:19)))
  expect_no_warning(bioclim(t + 8, t, rain, vars = 5))
  for (vars in list(2, 3, c(5, 6), 7)) {
    expect_warning(bioclim(t + 8, t, rain, vars = vars), "are `tmin` and `tmax` swapped\\?")
  }
})
