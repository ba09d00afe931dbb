# The installed package itself: what its shared library exports, whether
# every object it makes stays protected while the garbage collector runs at
# each allocation, how its help pages read as text, and how its errors are
# raised.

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

# Help pages as text, the way ?topic shows them in a terminal.
help_text <- function() {
  db <- tools::Rd_db("ombrelux", lib.loc = dirname(find.package("ombrelux")))
  lapply(db, function(rd) {
    out <- tempfile()
    on.exit(unlink(out))
    tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
    sub(" +$", "", readLines(out, encoding = "UTF-8"))
  })
}

test_that("the help pages show no raw Markdown, and ?bioclim fits 80 columns", {
  pages <- help_text()
  skip_if(length(pages) == 0, "the package was installed without its help")
  expect_true(all(c("bioclim.Rd", "row-statistics.Rd", "interpolation.Rd") %in% names(pages)))
  raw_markdown <- c(
    backtick = "`",
    function_link = "\\[[A-Za-z][A-Za-z0-9_.:]*\\(\\)\\]",
    topic_link = "\\[[a-z]+(-[a-z]+)+\\]"
  )
  for (page in names(pages)) {
    for (kind in names(raw_markdown)) {
      found <- grep(raw_markdown[[kind]], pages[[page]], value = TRUE)
      expect_identical(found, character(0), label = paste(kind, "in", page))
    }
  }
  expect_lte(max(nchar(pages[["bioclim.Rd"]], type = "width")), 80)
})

test_that("errors carry the package's class and start with the function called", {
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 2, ncols = 3, nlyrs = 12, vals = 1)
  m <- matrix(1, 2, 12)
  cases <- list(
    list(quote(rowSD(m)), "rowSD"),
    list(quote(bioclim(m, m, m[, 1:11])), "bioclim"),
    list(quote(bioclim(r, r, r[[1:11]])), "bioclim"),
    list(quote(bioclim_raster(r, r, r[[1:11]])), "bioclim_raster"),
    list(quote(bioclim(r, r, r, filename = NA)), "bioclim"),
    list(quote(bioclim_raster(r, r, r, wopt = list(colour = 1))), "bioclim_raster"),
    list(quote(bioclim_years(r, r, r, years = 1:2)), "bioclim_years"),
    list(quote(interp2grid(volcano, 1:87, 1, 1, 1)), "interp2grid"),
    list(quote(interp2raster(r, r, method = "spline")), "interp2raster"),
    list(quote(interp2pnts(r, cbind(1, 1, 1))), "interp2pnts"),
    # Handed on to the raster form by the argument's name alone.
    list(quote(interp2pnts(from = matrix(1, 2, 2), xy = cbind(1, 1))), "interp2pnts")
  )
  check <- function(call, fn) {
    e <- tryCatch(eval(call), error = identity)
    label <- deparse(call)
    expect_s3_class(e, "ombrelux_error")
    expect_true(startsWith(conditionMessage(e), paste0(fn, "(): ")), label = label)
    expect_false(startsWith(conditionMessage(e), paste0(fn, "()(): ")), label = label)
    expect_null(conditionCall(e), label = label)
  }
  for (case in cases) check(case[[1]], case[[2]])
  # A traced bioclim() still names itself when it hands rasters on.
  ns <- asNamespace("ombrelux")
  invisible(trace("bioclim", quote(NULL), print = FALSE, where = ns))
  withr::defer(suppressMessages(untrace("bioclim", where = ns)))
  check(quote(bioclim(r, r, r[[1:11]])), "bioclim")
})

test_that("the vignette's code runs", {
  skip_if_not_installed("knitr")
  code <- system.file("doc", "ombrelux.R", package = "ombrelux")
  if (!nzchar(code)) {
    source_rmd <- test_path("..", "..", "vignettes", "ombrelux.Rmd")
    skip_if_not(file.exists(source_rmd), "neither the built vignette nor its source is at hand")
    code <- tempfile(fileext = ".R")
    on.exit(unlink(code))
    knitr::purl(source_rmd, output = code, quiet = TRUE)
  }
  run <- run_in_child(function(code) {
    grDevices::pdf(NULL)
    setwd(tempdir())
    env <- new.env()
    source(code, local = env)
    # The future variables from the model files, where ncdf4 let them be
    # made: a shift or grid gone wrong leaves them all NA, and runs as well.
    cells <- if (exists("later", env, inherits = FALSE)) {
      c(baseline = sum(!is.na(terra::values(env$now))),
        future = sum(!is.na(terra::values(env$later))))
    }
    list(ran = TRUE, cells = cells)
  }, normalizePath(code))
  expect_true(isTRUE(run$value$ran), info = paste(run$output, collapse = "\n"))
  cells <- run$value$cells
  if (!is.null(cells)) {
    expect_gt(cells[["baseline"]], 0)
    expect_identical(cells[["future"]], cells[["baseline"]])
  }
})
