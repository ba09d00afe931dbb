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
    list(args = list(ok, ok, ok, NULL, filename = "bio.tif"), error = "`...` takes options for SpatRaster input only.*filename")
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
  counts <- suspect_input_counts(tmin, tmax, prec)
  expect_identical(counts, c(swapped = 4L, negative = 3L))
  expect_identical(suspect_input_counts(tmin, tmax, prec, driest = rowMin(prec)), counts)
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
  expect_identical(suspect_input_counts(tmin[0, ], tmax[0, ], prec[0, ]),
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
