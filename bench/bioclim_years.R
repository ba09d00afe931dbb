# bioclim_years() against bioclim() year by year, on matrices and on a global
# raster series. Run with the package installed:
#   R_LIBS=<lib> Rscript bench/bioclim_years.R [matrix|raster]
# The raster part needs terra and future and writes about 0.3 GB of inputs
# and 1.5 GB of results to a temporary folder. OMBRELUX_BENCH_WORKERS sets
# the workers (default 15), OMBRELUX_BENCH_CELL the cell size in degrees
# (default 1; 0.5 makes four times the cells).

library(ombrelux)
stopifnot(requireNamespace("bench", quietly = TRUE))
parts <- commandArgs(trailingOnly = TRUE)
if (length(parts) == 0L) parts <- c("matrix", "raster")

cat(sprintf("bioclim_years() benchmark on %d cores, %s\n",
            parallel::detectCores(), R.version.string))

# k years of monthly climate for n places: a seasonal cycle, a trend, noise.
monthly_series <- function(n, k, seed = 1) {
  set.seed(seed)
  months <- 12 * k
  season <- matrix(cos(2 * pi * (seq_len(months) - 7) / 12), n, months, byrow = TRUE)
  trend <- matrix(rep(seq(0, 1.5, length.out = k), each = 12), n, months, byrow = TRUE)
  base <- stats::runif(n, -10, 25)
  tmin <- base + 10 * season + trend + matrix(stats::rnorm(n * months, sd = 2), n)
  tmax <- tmin + stats::runif(n * months, 4, 16)
  prec <- matrix(stats::rgamma(n * months, shape = 1.5, scale = 40), n)
  list(tmin = tmin, tmax = tmax, prec = prec)
}

median_time <- function(expr_fun, times) {
  timing <- bench::mark(expr_fun(), iterations = times, check = FALSE,
                        filter_gc = FALSE, memory = FALSE)
  as.numeric(timing$median)
}

# ---- matrices: 1e5 places x 30 years ---------------------------------------
if ("matrix" %in% parts) {
  n <- 1e5
  k <- 30
  x <- monthly_series(n, k)
  first <- lapply(x, function(m) m[, 1:12])
  months_of <- function(year) 12L * (year - 1L) + 1:12
  # What users do without bioclim_years(): cut, call, and stack the years.
  by_hand <- function() {
    years <- lapply(seq_len(k), function(year) {
      m <- months_of(year)
      bioclim(x$tmin[, m], x$tmax[, m], x$prec[, m])
    })
    simplify2array(years)
  }
  stopifnot(identical(unname(by_hand()), unname(bioclim_years(x$tmin, x$tmax, x$prec))))

  # The 30 years cut beforehand, so that each call reads a year not in cache.
  cut_years <- lapply(seq_len(k), function(year) lapply(x, function(m) m[, months_of(year)]))
  each_year <- function() {
    for (y in cut_years) bioclim(y$tmin, y$tmax, y$prec)
  }

  rounds <- 5
  one_year <- every_year <- years <- hand <- fresh <- numeric(rounds)
  for (i in seq_len(rounds)) {
    one_year[i] <- median_time(function() bioclim(first$tmin, first$tmax, first$prec), 15)
    every_year[i] <- median_time(each_year, 3)
    years[i] <- median_time(function() bioclim_years(x$tmin, x$tmax, x$prec), 3)
    hand[i] <- median_time(by_hand, 3)
    # Any n x 19 x k result costs this much to allocate and touch first.
    fresh[i] <- median_time(function() numeric(n * 19 * k), 3)
  }
  cat(sprintf("\n%g places x %d years, median of %d rounds (seconds):\n", n, k, rounds))
  cat(sprintf("  30 x bioclim() of one year  %.3f  (one call %.4f)\n", 30 * median(one_year),
              median(one_year)))
  cat(sprintf("  bioclim() of each of the 30 years, cut beforehand  %.3f\n",
              median(every_year)))
  cat(sprintf("  bioclim_years()             %.3f  ratio %.2f (target <= 1.1); %.2f to the 30 cut years\n",
              median(years), median(years) / (30 * median(one_year)),
              median(years) / median(every_year)))
  cat(sprintf("  by hand: cut, bioclim(), stack  %.3f  ratio %.2f\n", median(hand),
              median(hand) / (30 * median(one_year))))
  cat(sprintf("  a fresh %g x 19 x %d result alone  %.3f\n", n, k, median(fresh)))
  cat("  per round, bioclim_years() / (30 x bioclim()):",
      paste(sprintf("%.2f", years / (30 * one_year)), collapse = " "), "\n")
  rm(x, first, cut_years)
  invisible(gc())
}

# ---- rasters: 30 years on a global grid, 1 degree by default --------------
if ("raster" %in% parts) {
  stopifnot(requireNamespace("terra", quietly = TRUE),
            requireNamespace("future", quietly = TRUE))
  workers <- as.integer(Sys.getenv("OMBRELUX_BENCH_WORKERS", "15"))
  k <- 30
  dir <- tempfile("bioclim_years_bench_")
  dir.create(dir)
  cell <- as.numeric(Sys.getenv("OMBRELUX_BENCH_CELL", "1"))
  grid <- terra::rast(nrows = round(180 / cell), ncols = round(360 / cell),
                      crs = "EPSG:4326")
  terra::terraOptions(progress = 0)
  x <- monthly_series(terra::ncell(grid), k, seed = 2)
  dates <- seq(as.Date("1991-01-15"), by = "month", length.out = 12 * k)
  files <- vapply(names(x), function(var) {
    r <- terra::rast(grid, nlyrs = 12 * k)
    terra::values(r) <- x[[var]]
    terra::time(r) <- dates
    f <- file.path(dir, paste0(var, ".tif"))
    terra::writeRaster(r, f, datatype = "FLT4S")
    f
  }, character(1))
  rm(x)
  invisible(gc())
  r <- lapply(files, terra::rast)

  # To a VRT the processes write their own parts and nothing is merged
  # afterwards; to a GeoTIFF the workers' parts are merged by this session.
  run <- function(tag, ext) {
    out <- file.path(dir, sprintf("bio_%s.%s", tag, ext))
    t <- system.time(bioclim_years(r$tmin, r$tmax, r$prec, filename = out,
                                   overwrite = TRUE, progress = 0))[["elapsed"]]
    cat(sprintf("  %s to .%s: %.2f s\n", tag, ext, t))
    t
  }
  rounds <- 3
  times <- list()
  future::plan(future::sequential)
  for (ext in c("vrt", "tif")) {
    times[[paste("single", ext)]] <- vapply(seq_len(rounds), function(i) run("single", ext), numeric(1))
  }
  future::plan(future::multisession, workers = workers)
  run("warm-up", "vrt") # starts the workers and loads the package there
  for (ext in c("vrt", "tif")) {
    times[[paste("workers", ext)]] <- vapply(seq_len(rounds), function(i) run("workers", ext), numeric(1))
  }
  future::plan(future::sequential)
  layers <- function(tag, ext) {
    terra::values(terra::rast(file.path(dir, sprintf("bio_%s.%s", tag, ext))))
  }
  single_values <- layers("single", "tif")
  same <- identical(single_values, layers("workers", "vrt")) &&
    identical(single_values, layers("workers", "tif")) &&
    identical(single_values, layers("single", "vrt"))

  cat(sprintf("\n%d x %d cells x %d years (three %d-layer files), %d result layers, medians of %d:\n",
              nrow(grid), ncol(grid), k, 12 * k, 19 * k, rounds))
  for (ext in c("vrt", "tif")) {
    one <- median(times[[paste("single", ext)]])
    many <- median(times[[paste("workers", ext)]])
    cat(sprintf("  to .%s: one session %.2f s, %d workers %.2f s, speed-up %.1f x (target >= 6)\n",
                ext, one, workers, many, one / many))
  }
  cat(sprintf("  all four results identical: %s\n", same))
  unlink(dir, recursive = TRUE)
}
