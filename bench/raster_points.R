# interp2pnts() on a raster file against terra::extract(method = "bilinear"):
# 1e6 random points on the 12-layer global 5' GeoTIFF of bench/raster.R
# (2160 x 4320, LZW-compressed single precision, about a quarter land), in
# one session and on future workers. Run with the package installed:
#   R_LIBS=<lib> Rscript bench/raster_points.R [runs] [workers]
# The grid is made once, by bench/raster.R's own generator, into the cache
# that script uses (~/.cache/ombrelux/bench/grid-5min, never committed).

library(ombrelux)
library(terra)
stopifnot(requireNamespace("future", quietly = TRUE))

args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5L
workers <- if (length(args) >= 2L) as.integer(args[[2L]]) else 15L

cat(sprintf("interp2pnts() on a raster: %d cores, %s, terra %s\n",
            parallel::detectCores(), R.version.string, packageVersion("terra")))
terra::terraOptions(progress = 0)

# The global grid of bench/raster.R, made by the same generator.
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
})
source(file.path(script_dir, "global_grid.R"))
grid_dir <- path.expand("~/.cache/ombrelux/bench/grid-5min")
dir.create(grid_dir, recursive = TRUE, showWarnings = FALSE)
file <- make_grid(grid_dir)[["tmin"]]
r <- terra::rast(file)
set.seed(1)
n <- 1e6
xy <- cbind(stats::runif(n, -180, 180), stats::runif(n, -90, 90))

# Medians over `runs` runs, the two alternating so that both see the same
# load on a shared machine.
timed <- function(f) system.time(f())[["elapsed"]]
side_by_side <- function(label) {
  # One run of each first: workers start terra, and the file is in the cache.
  interp2pnts(r, xy, "bicubic")
  terra::extract(r, xy, method = "bilinear")
  times <- matrix(NA_real_, runs, 2, dimnames = list(NULL, c("ombrelux", "terra")))
  for (i in seq_len(runs)) {
    times[i, "ombrelux"] <- timed(function() interp2pnts(r, xy, "bicubic"))
    times[i, "terra"] <- timed(function() terra::extract(r, xy, method = "bilinear"))
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf("%-28s interp2pnts bicubic %6.2f s   terra::extract bilinear %6.2f s   ratio %.2f\n",
              label, med[["ombrelux"]], med[["terra"]],
              med[["ombrelux"]] / med[["terra"]]))
}

# Same numbers as terra at interior points, as a check that both did the work.
ours <- interp2pnts(r, xy[1:1000, ], "bilinear")
theirs <- as.matrix(terra::extract(r, xy[1:1000, ], method = "bilinear"))
inside <- abs(xy[1:1000, 2]) < 90 - 5 / 120 & abs(xy[1:1000, 1]) < 180 - 5 / 120
# (At the coasts terra treats missing neighbours its own way: compared
# where both have a value.)
both <- !is.na(ours[inside, ]) & !is.na(theirs[inside, ])
stopifnot(sum(both) > 1000,
          max(abs(ours[inside, ][both] - theirs[inside, ][both]) /
                abs(theirs[inside, ][both])) < 1e-6)

side_by_side("one session")

# Peak memory of a fresh R process that makes the points and samples the
# file, against one that only makes the points (Linux: VmHWM). GDAL's block
# cache, 5 % of the machine's memory by default, is held to 64 MB so that the
# figure shows what interp2pnts() keeps itself. (terra::extract() slows to
# minutes with that cache, so it is not measured so.)
peak_mb <- function(sample_code, points) {
  code <- sprintf(paste(
    "library(ombrelux); terra::terraOptions(progress = 0)",
    "r <- terra::rast('%s'); set.seed(1)",
    "xy <- cbind(runif(%d, -180, 180), runif(%d, -90, 90)); v <- %s",
    "s <- readLines('/proc/self/status')",
    "cat(as.numeric(gsub('[^0-9]', '', grep('^VmHWM', s, value = TRUE))) / 1024)",
    sep = "; "), file, points, points, sample_code)
  as.numeric(tail(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                          stdout = TRUE, env = "GDAL_CACHEMAX=64"), 1L))
}
if (file.exists("/proc/self/status")) {
  for (points in c(1e4, 1e6)) {
    cat(sprintf("  peak memory beyond %.0e points, GDAL cache 64 MB: interp2pnts %.0f MB (its result: %.1f MB; the raster: %.0f MB as doubles)\n",
                points,
                peak_mb("interp2pnts(r, xy, 'bicubic')", points) - peak_mb("NULL", points),
                points * 12 * 8 / 2^20, terra::ncell(r) * 12 * 8 / 2^20))
  }
}

future::plan(future::multisession, workers = workers)
# Workers start and load the package before the clock runs.
invisible(future::value(lapply(seq_len(workers), function(i) {
  future::future(NULL, packages = "ombrelux")
})))
side_by_side(sprintf("%d future workers", workers))
future::plan(future::sequential)
