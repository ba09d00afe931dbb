# The shared library itself: what it exports, and whether every object it
# makes stays protected while the garbage collector runs at each allocation.

test_that("the shared library exports exactly the eleven entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  skip_on_os(c("windows", "mac"))
  library_file <- system.file("libs", paste0("ombrelux", .Platform$dynlib.ext),
                              package = "ombrelux")
  expect_true(file.exists(library_file))
  listed <- system2(nm, c("-D", "--defined-only", shQuote(library_file)),
                    stdout = TRUE)
  symbols <- sort(sub("^.* ", "", listed))
  expect_identical(symbols, sort(c(
    "rowMin", "rowMax", "rowSum", "rowMean", "rowSD", "rowCov",
    "createTmean", "createBio02", "createWWCD", "interp2grid", "interp2pnts"
  )))
})

test_that("every entry point survives a collection at each allocation", {
  # Integer and logical arguments make each routine allocate its coerced
  # copies as well as its result, so an unprotected object would be lost.
  x <- matrix(c(3L, NA, -2L, 7L, 0L, 5L), 2, 12)
  m <- c(TRUE, FALSE)
  z <- matrix(1:12, 3, 4)
  calls <- list(
    list("rowMin", x), list("rowMax", x), list("rowSum", x), list("rowMean", x),
    list("rowSD", x, m), list("rowCov", x, m),
    list("createTmean", x, x), list("createBio02", x, x),
    list("createWWCD", x, x),
    list("interp2grid", z, 1:3, 1:4, c(1.5, 2), c(2L, 3L), 2.9),
    list("interp2pnts", z, 1:3, 1:4, c(1.5, 2, 9), c(2L, 3L, 1L), "3")
  )
  run <- function(call) do.call(.Call, c(call, PACKAGE = "ombrelux"))
  expected <- lapply(calls, run)
  on.exit(gctorture2(0), add = TRUE)
  gctorture2(1)
  tortured <- lapply(calls, run)
  gctorture2(0)
  for (i in seq_along(calls)) {
    expect_identical(tortured[[i]], expected[[i]], label = calls[[i]][[1]])
  }
})
