# The scheduler's hard cases on real future workers: workers that cannot
# load the package, and a run interrupted while they compute.

skip_if_not_installed("terra")
skip_if_not_installed("future")

# Three small 12-layer input files in `dir`, opened.
input_files <- function(dir, nrow = 16, ncol = 7) {
  make <- function(name, seed) {
    r <- terra::rast(nrows = nrow, ncols = ncol, nlyrs = 12, xmin = 10,
                     xmax = 10 + 0.5 * ncol, ymin = -3, ymax = -3 + 0.25 * nrow,
                     crs = "EPSG:4326")
    set.seed(seed)
    terra::values(r) <- stats::runif(terra::ncell(r) * 12, 0, 10)
    if (name == "tmax") r <- r + 10
    path <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(r, path, datatype = "FLT8S")
    terra::rast(path)
  }
  list(tmin = make("tmin", 1), tmax = make("tmax", 2), prec = make("prec", 3))
}

# The process ids of two workers, each kept busy long enough that the other
# future goes to the other worker.
worker_pids <- function() {
  fs <- lapply(1:2, function(i) future::future({
    Sys.sleep(0.5)
    Sys.getpid()
  }, seed = NULL))
  sort(vapply(fs, future::value, 0))
}

# Newer future releases warn, at the next launch on the same plan, of the
# launch failures they collected: the failure under test, told again.
quiet_launch_failures <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (startsWith(conditionMessage(w), "[FUTURE BACKEND FAILURE]")) {
      invokeRestart("muffleWarning")
    }
  })
}

test_that("workers that cannot load the package say how to mend it and keep their plan", {
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0)
  lib <- normalizePath(dirname(find.package("ombrelux")))
  elsewhere <- setdiff(normalizePath(.libPaths()), lib)
  skip_if(nzchar(system.file(package = "ombrelux", lib.loc = elsewhere)),
          "ombrelux is installed in another library too")
  local_plan(future::multisession, workers = 2, rscript_libs = elsewhere)
  before <- worker_pids()
  calls <- list(
    quote(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "bio.vrt"))),
    quote(bioclim(r$tmin, r$tmax, r$prec)),
    quote(interp2pnts(r$tmin, cbind(c(10.2, 12.9), c(-2.8, 0.6))))
  )
  for (call in calls) {
    fn <- as.character(call[[1]])
    e <- expect_error(quiet_launch_failures(eval(call)), class = "ombrelux_error",
                      label = deparse(call))
    expect_match(conditionMessage(e),
                 sprintf("^%s\\(\\): the workers of the future plan cannot load the package ombrelux[.] ", fn),
                 label = deparse(call))
    expect_match(conditionMessage(e), lib, fixed = TRUE)
    expect_match(conditionMessage(e), "R_LIBS or in .libPaths() before the plan starts",
                 fixed = TRUE)
  }
  # The same workers as before: the plan was not started afresh.
  expect_identical(quiet_launch_failures(worker_pids()), before)
  expect_identical(written(dir), character(0))
})

# In a child R with two workers: runs to each case's file interrupted while
# a worker is into a long strip, by SIGINT to the session alone or to its
# whole process group (as Ctrl-C in a terminal). For each case, as times:
# when the session got the interrupt back and when it showed its message
# (NA for none), and when the strip's worker finished its slow block (Inf
# when it never did, cancelled or stopped); and the messages shown, the
# folder's files then, whether the next call gave the numbers and what it
# warned of, and the folder's files once the strip's worker was done.
interrupted_runs <- function(dir, cases) {
  written <- function() {
    found <- list.files(dir, all.files = TRUE, recursive = TRUE, include.dirs = TRUE)
    sort(setdiff(found, c("tmin.tif", "tmax.tif", "prec.tif")))
  }
  future::plan(future::multisession, workers = 2)
  terra::terraOptions(progress = 0, steps = 16)
  r <- lapply(c(tmin = "tmin.tif", tmax = "tmax.tif", prec = "prec.tif"),
              function(f) terra::rast(file.path(dir, f)))
  want <- terra::values(ombrelux::bioclim(r$tmin, r$tmax, r$prec))
  template <- terra::rast(r$tmin, nlyrs = 19)
  # Long enough that the session, however loaded, is done first.
  slow <- function(inputs, row, nrows, args) {
    if (row == 3) {
      writeLines(as.character(Sys.getpid()), args$pid)
      writeLines(format(as.numeric(Sys.time()), digits = 15), args$started)
      Sys.sleep(10)
      writeLines(format(as.numeric(Sys.time()), digits = 15), args$ended)
    }
    bioclim_block(inputs, row, nrows, args)
  }
  environment(slow) <- asNamespace("ombrelux")
  group <- system2("ps", c("-o", "pgid=", "-p", Sys.getpid()), stdout = TRUE)
  leader <- identical(as.integer(group), Sys.getpid())
  lapply(cases, function(case) {
    if (case$group && !leader) return(NULL)
    marks <- list(started = tempfile("started"), ended = tempfile("ended"),
                  pid = tempfile("pid"))
    target <- if (case$group) -Sys.getpid() else Sys.getpid()
    system(sprintf("(while [ ! -f %s ]; do sleep 0.02; done; kill -INT %d)",
                   shQuote(marks$started), target), wait = FALSE)
    messages <- character(0)
    told <- NA_real_
    args <- c(marks, list(choices = ombrelux:::bioclim_choices("bioclim")))
    returned <- tryCatch(withCallingHandlers(
      ombrelux:::run_blocks(template, r, slow, args, "bioclim",
                            file.path(dir, case$file)),
      message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        told <<- as.numeric(Sys.time())
        invokeRestart("muffleMessage")
      }), interrupt = function(i) as.numeric(Sys.time()))
    left <- written()
    warned <- character(0)
    again <- withCallingHandlers(
      terra::values(ombrelux::bioclim(r$tmin, r$tmax, r$prec)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    # Until the strip's worker has finished its block or is gone.
    pid <- as.integer(readLines(marks$pid))
    while (!file.exists(marks$ended) && isTRUE(tools::pskill(pid, 0))) Sys.sleep(0.1)
    ended <- if (file.exists(marks$ended)) as.numeric(readLines(marks$ended)) else Inf
    # What it would write, it writes once its block is done.
    if (is.finite(ended)) Sys.sleep(1)
    list(returned = if (is.numeric(returned)) returned else NA, told = told,
         ended = ended, messages = messages, left = left,
         again = identical(again, want), warned = warned, later = written())
  })
}

test_that("an interrupted run on workers returns before its strips end, says so and leaves nothing", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  input_files(dir)
  cases <- list(list(file = "bio.vrt", group = FALSE), list(file = "bio.tif", group = TRUE))
  has_setsid <- nzchar(Sys.which("setsid"))
  # A bound for a hung child only: a loaded machine takes its time.
  run <- run_in_child(interrupted_runs, dir, cases, new_group = has_setsid, timeout = 900)
  expect_identical(run$status, 0L, label = paste(run$output, collapse = "\n"))
  for (k in seq_along(cases)) {
    got <- run$value[[k]]
    label <- paste(unlist(cases[[k]]), collapse = " ")
    if (is.null(got)) {
      expect_true(cases[[k]]$group && !has_setsid)
      next
    }
    # Nothing waits for the worker's strip: the run returned, and said so,
    # before the strip ended.
    expect_false(is.na(got$returned), label = label)
    expect_lt(got$returned, got$ended, label = label)
    expect_lt(got$told, got$ended, label = label)
    expect_length(got$messages, 1)
    expect_match(got$messages, "^bioclim\\(\\): the run was interrupted; ", label = label)
    expect_identical(got$left, character(0), label = label)
    expect_true(got$again, label = label)
    expect_identical(got$warned, character(0), label = label)
    # The strip left running writes nothing when it ends.
    expect_identical(got$later, character(0), label = label)
  }
})

test_that("an input a worker cannot open, and a wrong number of strips, are named in the error", {
  dir <- withr::local_tempdir()
  r <- input_files(dir)
  local_terra_options(progress = 0, steps = 4)
  local_plan(future::multisession, workers = 2)
  unlink(file.path(dir, "prec.tif"))
  calls <- list(
    list(quote(bioclim(r$tmin, r$tmax, r$prec)), "prec"),
    list(quote(bioclim(r$tmin, r$tmax, r$prec, filename = file.path(dir, "bio.vrt"))), "prec"),
    list(quote(interp2pnts(r$prec, cbind(c(10.2, 12.9), c(-2.8, 0.6)))), "from")
  )
  for (call in calls) {
    fn <- as.character(call[[1]][[1]])
    expect_error(eval(call[[1]]),
                 sprintf("^%s\\(\\): a worker cannot open `%s` from %s: ", fn, call[[2]],
                         file.path(normalizePath(dir), "prec.tif")),
                 class = "ombrelux_error", label = deparse(call[[1]]))
  }
  expect_identical(written(dir), character(0))
  r <- input_files(withr::local_tempdir())
  # With the digits that tell it from a whole number.
  strips <- list(list(0, "it is 0[.]$"), list(2.5, "it is 2[.]5[.]$"),
                 list(1 + 1e-9, "it is 1[.]000000001[.]$"),
                 list("4", 'it is "4"[.]$'), list(c(2, 3), "it is a double vector of length 2[.]$"))
  for (case in strips) {
    withr::local_options(ombrelux.strips = case[[1]])
    expect_error(bioclim(r$tmin, r$tmax, r$prec),
                 paste0("^bioclim\\(\\): option `ombrelux.strips` must be one whole number of at least 1 .*",
                        case[[2]]),
                 class = "ombrelux_error", label = deparse(case[[1]]))
  }
})
