# Random arguments of every kind to the eleven native routines, in a child
# process so that a crash fails this test instead of ending the run. Replay a
# failure with OMBRELUX_FUZZ_SEED and OMBRELUX_FUZZ_ONLY (the call index).

# Runs in the child: self-contained, it sees nothing of this file. Call i
# draws its arguments from its own seed, so any one call can be replayed
# alone; `describe` prints the arguments instead of making the call.
fuzz_child <- function(seed, calls, only, log_path, describe = FALSE) {
  routines <- c(rowMin = 1, rowMax = 1, rowSum = 1, rowMean = 1, rowSD = 2,
                rowCov = 2, createTmean = 2, createBio02 = 2, createWWCD = 2,
                interp2grid = 6, interp2pnts = 6)
  pick <- function(v, n = 1) v[sample.int(length(v), n, replace = TRUE)]
  choose <- function(fs) fs[[sample.int(length(fs), 1)]]()

  special <- c(NA, NaN, Inf, -Inf, 0, -0, 1, -1, 0.5, 12, 1e308, -1e308,
               4.9e-324, 2^53, .Machine$double.xmax)
  doubles <- function(n) {
    v <- round(rnorm(n, sd = 20), pick(c(0, 2, 15)))
    odd <- runif(n) < pick(c(0, 0.05, 0.3, 1))
    v[odd] <- pick(special, sum(odd))
    v
  }
  integers <- function(n) {
    v <- sample(-100:100, n, replace = TRUE)
    odd <- runif(n) < 0.2
    v[odd] <- pick(c(NA, .Machine$integer.max, -.Machine$integer.max, 0L), sum(odd))
    v
  }
  shaped <- function(v, dims) {
    if (!is.null(dims)) dim(v) <- dims
    v
  }
  # Every kind of vector, with n elements and the given dim (or none).
  kinds <- list(
    double = function(n, d) shaped(doubles(n), d),
    integer = function(n, d) shaped(integers(n), d),
    sequence = function(n, d) shaped(seq_len(n), d),
    logical = function(n, d) shaped(pick(c(TRUE, FALSE, NA), n), d),
    complex = function(n, d) shaped(complex(real = doubles(n), imaginary = doubles(n)), d),
    raw = function(n, d) shaped(as.raw(sample(0:255, n, replace = TRUE)), d),
    character = function(n, d) {
      shaped(pick(c("1", "-2.5", "NaN", "-Inf", "abc", NA, "", "1e999", " 3 "), n), d)
    },
    factor = function(n, d) shaped(factor(pick(c("1", "b", "2.5", NA), n)), d),
    list = function(n, d) {
      cells <- lapply(doubles(n), function(v) {
        choose(list(function() v, function() v, function() c(v, v),
                    function() NULL, function() as.character(v), function() list(v)))
      })
      shaped(cells, d)
    },
    # A damaged file: fewer values than its dim claims, which R itself
    # never makes (the dim is patched in the serialized bytes).
    damaged = function(n, d) {
      if (length(d) != 2 || n == 0) return(shaped(doubles(n), d))
      have <- max(0L, n - pick(c(1L, n %/% 2L, n)))
      s <- serialize(matrix(doubles(have), have, 1L), NULL)
      at <- grepRaw(writeBin(c(have, 1L), raw(), endian = "big"), s, fixed = TRUE,
                    all = TRUE)
      # The attributes follow the data, so the last match is the dim.
      s[utils::tail(at, 1) + 0:7] <- writeBin(as.integer(d), raw(), endian = "big")
      unserialize(s)
    },
    classed = function(n, d) {
      structure(shaped(doubles(n), d), class = "foo", dimnames = NULL, extra = "x")
    },
    frame = function(n, d) {
      if (length(d) == 2 && d[2] <= 100) as.data.frame(shaped(doubles(n), d))
      else data.frame(a = doubles(n))
    }
  )
  oddities <- list(NULL, new.env(), sum, function(x) x, quote(x), quote(f(1, 2)),
                   y ~ x, expression(1), pairlist(1, 2), list(), character(0),
                   logical(0), complex(0), raw(0), NA, NaN, "12")
  value <- function(n, dims = NULL) {
    if (runif(1) < 0.08) return(pick(oddities)[[1]])
    kind <- if (runif(1) < 0.6) kinds$double else pick(kinds)[[1]]
    kind(n, dims)
  }

  # Matrices of every shape; the second argument has one of the lengths the
  # routines need (per row, per element, 12 per row), one off, or any.
  matrix_args <- function(arity) {
    r <- pick(c(0L, 1L, 2L, 3L, 4L, 5L, 7L, 8L, 9L, 31L, 100L, 1000L))
    k <- pick(c(0L, 1L, 2L, 3L, 11L, 12L, 13L, 24L))
    # Empty with a huge extent; with no columns only where the result is
    # not one value per row (that would be 16 GB).
    big <- .Machine$integer.max
    dims <- pick(list(c(r, k), c(r, k), c(r, k), c(r, k), NULL, r * k,
                      c(r, k, 2L), c(0L, 0L), c(r, 0L), c(0L, k), c(0L, big),
                      if (arity == 1) c(big, 0L) else c(0L, k)))[[1]]
    n <- if (is.null(dims)) r * k else prod(dims)
    args <- list(value(n, dims))
    if (arity == 2) {
      m <- max(0L, pick(c(r, r * k, 12L * r, r - 1L, r * k - 1L, 12L * r - 1L,
                          r + 1L, 0L, 1L, sample.int(50, 1))))
      second_dims <- if (m == n && runif(1) < 0.5) dims else NULL
      args[2] <- list(value(m, second_dims))
    }
    args
  }

  # Axes strictly ascending or descending, with ties, shuffled, with a
  # missing or infinite entry, constant, spanning the doubles, or denormal.
  axis <- function(n) {
    base <- cumsum(pick(c(0.25, 0.5, 1, 2, 3), n)) + pick(c(-10, 0, 1e15))
    if (n == 0) return(base)
    switch(pick(c("up", "up", "up", "down", "ties", "shuffled", "missing",
                  "infinite", "constant", "wide", "denormal")),
           up = base, down = rev(base), ties = sort(pick(base, n)),
           shuffled = pick(base, n),
           missing = replace(base, sample.int(n, 1), pick(c(NA, NaN))),
           infinite = replace(base, pick(c(1L, n)), pick(c(Inf, -Inf))),
           constant = rep(base[1], n),
           wide = sort(pick(c(-.Machine$double.xmax, -1e300, 0, 1e300,
                              .Machine$double.xmax), n)),
           denormal = seq_len(n) * 4.9e-324)
  }
  # Targets on nodes, inside, outside, missing or infinite, in any order.
  targets <- function(ax, n) {
    finite <- ax[is.finite(ax)]
    lo <- if (length(finite)) min(finite) - 1 else -1
    hi <- if (length(finite)) max(finite) + 1 else 1
    v <- runif(n, lo, hi)
    on <- runif(n) < 0.3
    if (length(ax)) v[on] <- pick(ax, sum(on))
    odd <- runif(n) < 0.05
    v[odd] <- pick(c(NA, NaN, Inf, -Inf, 1e308), sum(odd))
    switch(pick(c("any", "up", "down")), any = v, up = sort(v), down = rev(sort(v)))
  }
  methods <- list(1L, 2L, 3L, 1, 2, 3, 0L, 4L, -1L, NA_integer_, NA_real_, 2.7,
                  -0.5, 1e10, -1e10, .Machine$integer.max, "2", "bicubic", TRUE,
                  c(3L, 1L), integer(0), NULL, list(2), factor("3"), 2 + 0i,
                  as.raw(2), NaN, Inf)

  interp_args <- function(to_grid) {
    nx <- pick(c(0L, 1L, 2L, 2L, 3L, 4L, 5L, 8L, 17L, 60L))
    ny <- pick(c(0L, 1L, 2L, 2L, 3L, 4L, 5L, 8L, 17L, 60L))
    x <- axis(nx)
    y <- axis(ny)
    nv <- max(0L, nx * ny + pick(c(0L, 0L, 0L, 0L, -1L, 1L, 7L, -nx * ny)))
    values <- value(nv, if (nv == nx * ny && runif(1) < 0.5) c(ny, nx))
    sizes <- c(0L, 1L, 2L, 5L, 20L, 100L, 300L)
    ntx <- pick(if (to_grid) sizes else c(sizes, 2000L))
    nty <- if (to_grid) pick(sizes) else pick(c(ntx, ntx, ntx, ntx - 1L, ntx + 1L))
    tx <- targets(x, ntx)
    ty <- targets(y, max(0L, nty))
    # Result sizes past what an R vector of ints can count.
    if (to_grid && runif(1) < 0.01) tx <- ty <- numeric(50000)
    args <- list(values, x, y, tx, ty, pick(methods)[[1]])
    if (runif(1) < 0.15) args[sample.int(5, 1)] <- list(value(sample.int(20, 1) - 1L))
    args
  }

  arguments <- function(name) {
    if (routines[[name]] == 6) interp_args(name == "interp2grid")
    else matrix_args(routines[[name]])
  }

  set.seed(seed)
  call_seeds <- sample.int(.Machine$integer.max, calls)
  indices <- if (only > 0) only else seq_len(calls)
  log <- file(log_path, "w")
  errors <- 0L
  for (i in indices) {
    name <- names(routines)[(i - 1L) %% length(routines) + 1L]
    set.seed(call_seeds[i])
    args <- arguments(name)
    if (describe) {
      cat(sprintf("call %d of seed %d: %s\n", i, seed, name))
      str(args, vec.len = 12, nchar.max = 200)
      next
    }
    writeLines(sprintf("seed %d call %d %s", seed, i, name), log)
    flush(log)
    # Every 128th call runs under gctorture, which catches an unprotected
    # object; every 100th a collection checks the heap.
    torture <- i %% 128L == 0L
    call <- as.call(c(list(quote(.Call), name), args, PACKAGE = "ombrelux"))
    out <- tryCatch(suppressWarnings({
      gctorture(torture)
      eval(call)
    }), error = function(e) e, finally = gctorture(FALSE))
    if (inherits(out, "error")) {
      errors <- errors + 1L
    } else if (!is.double(out)) {
      stop(sprintf("%s returned a %s vector", name, typeof(out)))
    }
    if (i %% 100L == 0L) invisible(gc())
  }
  close(log)
  if (!describe) cat(sprintf("fuzz: %d calls, %d errors, done\n", length(indices), errors))
}

run_fuzz_child <- function(seed, calls, only, describe = FALSE) {
  log <- tempfile("fuzz", fileext = ".log")
  on.exit(unlink(log))
  run <- run_in_child(fuzz_child, seed, calls, only, log, describe,
                      stdout = TRUE, timeout = 600)
  c(run[c("status", "output")],
    list(last_call = if (file.exists(log)) utils::tail(readLines(log, warn = FALSE), 1)))
}

# The start of a sanitizer or segfault report, else the end of the output.
crash_report <- function(output) {
  start <- grep("Sanitizer|runtime error|caught segfault", output)[1]
  if (is.na(start)) utils::tail(output, 25) else output[start:min(length(output), start + 30)]
}

test_that("random arguments of every kind give a result or an R error, never a crash", {
  seed <- as.integer(Sys.getenv("OMBRELUX_FUZZ_SEED", "20250611"))
  only <- as.integer(Sys.getenv("OMBRELUX_FUZZ_ONLY", "0"))
  calls <- 6600L
  run <- run_fuzz_child(seed, calls, only)
  done <- length(run$output) > 0 &&
    grepl("^fuzz: [0-9]+ calls, [0-9]+ errors, done$", utils::tail(run$output, 1))
  if (run$status != 0 || !done) {
    # Name the call that was running and show its arguments.
    culprit <- as.integer(sub(".* call ([0-9]+) .*", "\\1", run$last_call))
    shown <- if (length(culprit) == 1 && !is.na(culprit)) {
      run_fuzz_child(seed, calls, culprit, describe = TRUE)$output
    }
    fail(paste(c(sprintf("child exited with status %d; last call started: %s",
                         run$status, paste(run$last_call, collapse = "")),
                 sprintf("replay: OMBRELUX_FUZZ_SEED=%d OMBRELUX_FUZZ_ONLY=%s", seed,
                         paste(culprit, collapse = "")),
                 crash_report(run$output), shown), collapse = "\n"))
  } else {
    succeed()
  }
})
