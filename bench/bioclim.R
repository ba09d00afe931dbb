# bioclim() against the routines it is built from, and against dismo::biovars
# when dismo is installed. Run with the package installed:
#   R_LIBS=<lib> Rscript bench/bioclim.R
# (add a library holding dismo to R_LIBS for the comparison with it).
#
# The bound: on 1e6 places bioclim() costs at most 1.2 x (the native calls
# it makes + filling a fresh n x 19 result, { o <- numeric(19 * n); o[] <- 1 },
# + the one `tmin > tmax` comparison behind the swapped-argument warning),
# all measured in this one run. Any composition in R pays for the calls and
# for writing its result once; the 0.2 leaves room for the other checks of
# the inputs, the warnings about suspect ones and the assembly.
#
# Then the chosen variables and conventions against the default call:
# vars = c(1, 12) at most 0.3 x, calendar quarters and other window lengths
# at most 2 x.
# On 1e6 places the fresh n x 19 result is large enough for glibc to map it
# anew on every call, and on some machines its first touch costs as much as
# several routines; MALLOC_MMAP_THRESHOLD_=4294967296
# MALLOC_TRIM_THRESHOLD_=4294967296 in the environment keeps freed memory in
# the process and shows the ratio without that cost.

library(ombrelux)
stopifnot(requireNamespace("bench", quietly = TRUE))

cat(sprintf("bioclim() benchmark on %d cores, %s\n", parallel::detectCores(),
            R.version.string))

monthly_climate <- function(n, seed = 1) {
  set.seed(seed)
  season <- matrix(cos(2 * pi * (1:12 - 7) / 12), n, 12, byrow = TRUE)
  base <- stats::runif(n, -10, 25)
  tmin <- base + 10 * season + matrix(stats::rnorm(n * 12, sd = 2), n)
  tmax <- tmin + stats::runif(n * 12, 4, 16)
  prec <- matrix(stats::rgamma(n * 12, shape = 1.5, scale = 40), n)
  list(tmin = tmin, tmax = tmax, prec = prec)
}

median_time <- function(expr_fun, times) {
  timing <- bench::mark(expr_fun(), iterations = times, check = FALSE,
                        filter_gc = FALSE, memory = FALSE)
  as.numeric(timing$median)
}

# ---- bioclim() against the sum of its native calls ------------------------
# Each round runs every timed call once, in a fresh random order, so that the
# drift of a shared machine (other jobs, the state of the allocator) falls on
# all of them alike; the figures are medians over the rounds. A collection
# before each call leaves it to pay for its own garbage only.
interleaved_medians <- function(funs, rounds) {
  times <- matrix(NA_real_, rounds, length(funs),
                  dimnames = list(NULL, names(funs)))
  for (i in seq_len(rounds)) {
    for (k in sample(names(funs))) {
      invisible(gc(verbose = FALSE))
      start <- bench::hires_time()
      result <- funs[[k]]()
      times[i, k] <- bench::hires_time() - start
      rm(result)
    }
  }
  apply(times, 2, stats::median)
}

call <- function(name, ...) .Call(name, ..., PACKAGE = "ombrelux")
compare_with_parts <- function(n, rounds, show = FALSE) {
  x <- monthly_climate(n)
  tmean <- createTmean(x$tmax, x$tmin)
  bio1 <- rowMean(tmean)
  bio12 <- rowSum(x$prec)
  parts <- list(
    createTmean = function() call("createTmean", x$tmax, x$tmin),
    rowMean = function() call("rowMean", tmean),
    createBio02 = function() call("createBio02", x$tmax, x$tmin),
    rowMax_tmax = function() call("rowMax", x$tmax),
    rowMin_tmin = function() call("rowMin", x$tmin),
    rowSD = function() call("rowSD", tmean, bio1),
    createWWCD = function() call("createWWCD", tmean, x$prec),
    rowSum = function() call("rowSum", x$prec),
    rowMax_prec = function() call("rowMax", x$prec),
    rowMin_prec = function() call("rowMin", x$prec),
    rowCov = function() call("rowCov", x$prec, bio12)
  )
  others <- list(
    bioclim = function() bioclim(x$tmin, x$tmax, x$prec),
    # The same numbers without the checks and warnings of the inputs.
    unchecked = function() ombrelux:::bioclim_matrix(x$tmin, x$tmax, x$prec),
    # Writing a fresh n x 19 result once: any composition pays it.
    fill = function() {
      o <- numeric(19 * n)
      o[] <- 1
    },
    # The comparison that finds a swapped month.
    compare = function() any(x$tmin > x$tmax, na.rm = TRUE)
  )
  med <- interleaved_medians(c(parts, others), rounds)
  part_times <- med[names(parts)]
  if (show) {
    cat(sprintf("\n%d places, medians of %d rounds (seconds):\n", n, rounds))
    print(round(part_times, 4))
  }
  bound <- sum(part_times) + med[["fill"]] + med[["compare"]]
  target <- if (n == 1e6) " (target <= 1.2)" else " (the bound is set on 1e6 places)"
  cat(sprintf(paste0("%8d places: native calls %.4f s + filling the result %.4f s",
                     " + tmin > tmax %.4f s = %.4f s; bioclim() %.4f s, ratio %.3f%s\n"),
              n, sum(part_times), med[["fill"]], med[["compare"]], bound,
              med[["bioclim"]], med[["bioclim"]] / bound, target))
  cat(sprintf("%8d places: without its input checks and warnings bioclim() takes %.4f s, ratio %.3f\n",
              n, med[["unchecked"]], med[["unchecked"]] / bound))
}
compare_with_parts(1e6, rounds = 25, show = TRUE)
compare_with_parts(1e5, rounds = 51)

# ---- chosen variables and conventions against the default call -------------
compare_choices <- function(n, rounds) {
  x <- monthly_climate(n, seed = 3)
  with_choices <- function(...) {
    force(list(...))
    function() bioclim(x$tmin, x$tmax, x$prec, ...)
  }
  calls <- list(
    default = with_choices(),
    `vars = c(1, 12)` = with_choices(vars = c(1, 12)),
    `vars = 12:17` = with_choices(vars = 12:17),
    `quarter = "calendar"` = with_choices(quarter = "calendar"),
    `period = 1` = with_choices(period = 1),
    `period = 2` = with_choices(period = 2),
    `period = 4` = with_choices(period = 4),
    `period = 6` = with_choices(period = 6),
    `seasonality = "population"` = with_choices(seasonality = "population"),
    `prec_offset = 1` = with_choices(prec_offset = 1)
  )
  med <- interleaved_medians(calls, rounds)
  targets <- c(`vars = c(1, 12)` = 0.3, `quarter = "calendar"` = 2,
               `period = 1` = 2, `period = 2` = 2, `period = 4` = 2,
               `period = 6` = 2)
  cat(sprintf("\n%d places, medians of %d interleaved rounds; default call %.4f s\n",
              n, rounds, med[["default"]]))
  for (k in names(calls)[-1L]) {
    ratio <- med[[k]] / med[["default"]]
    target <- if (k %in% names(targets)) sprintf(" (target <= %.1f)", targets[[k]]) else ""
    cat(sprintf("  %-28s %.4f s, %.3f x default%s\n", k, med[[k]], ratio, target))
  }
}
compare_choices(1e6, rounds = 15)

# ---- against dismo::biovars, 1e5 places ------------------------------------
if (!requireNamespace("dismo", quietly = TRUE)) {
  cat("\ndismo is not installed: no comparison with dismo::biovars.\n")
  quit(save = "no")
}
n <- 1e5
x <- monthly_climate(n, seed = 2)
# A few places with a missing month, as real grids have.
holes <- sample(n * 12, 200)
x$prec[holes[1:100]] <- NA
x$tmin[holes[101:200]] <- NA

ours_time <- median_time(function() bioclim(x$tmin, x$tmax, x$prec), 15)
theirs_time <- median_time(function() dismo::biovars(x$prec, x$tmin, x$tmax), 3)
ours <- bioclim(x$tmin, x$tmax, x$prec)
theirs <- as.matrix(dismo::biovars(x$prec, x$tmin, x$tmax))
colnames(theirs) <- tolower(colnames(theirs))
theirs <- theirs[, colnames(ours)]

cat(sprintf("\n%d places: bioclim() %.4f s, dismo::biovars %.3f s, ratio %.5f (target < 0.05)\n",
            n, ours_time, theirs_time, ours_time / theirs_time))

complete <- stats::complete.cases(x$tmin, x$tmax, x$prec)
relative <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))
rel <- vapply(colnames(ours), function(v) {
  relative(ours[complete, v], theirs[complete, v])
}, numeric(1))
cat(sprintf("on the %d complete places, largest relative difference per variable:\n",
            sum(complete)))
print(signif(rel, 3))
others <- setdiff(names(rel), "bio15")
cat(sprintf("all but bio15 within 1e-9: %s\n", all(rel[others] <= 1e-9)))

# dismo adds 1 to every month before its coefficient of variation.
shifted <- x$prec + 1
bio15_shifted <- 100 * rowCov(shifted, rowSum(shifted))
rel15 <- relative(bio15_shifted[complete], theirs[complete, "bio15"])
cat(sprintf("bio15 of prec + 1 against dismo's bio15: largest relative difference %.3g (%s)\n",
            rel15, if (rel15 <= 1e-9) "the offset explains it" else "NOT only the offset"))
cat(sprintf("places with a missing variable: ours %d, dismo %d\n",
            sum(!stats::complete.cases(ours)), sum(!stats::complete.cases(theirs))))
