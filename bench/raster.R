# bioclim() on a global 5' grid (2160 x 4320 cells, about a quarter land),
# to single precision: one session, then 2 to 15 future workers to a .vrt
# and to one GeoTIFF, against xbioclim::bioclim_raster() with 15 OpenMP
# threads; and the cost of each way of merging the parts into one file.
#
# Usage: R_LIBS=.lib Rscript bench/raster.R [runs] [workers ...]
# The grid is made once into ~/.cache/ombrelux/bench/grid-5min (about 1 GB,
# never committed); xbioclim is installed from CRAN into a library of its
# own under ~/.cache/ombrelux/bench, for this benchmark only.
suppressMessages(library(ombrelux))
library(terra)

argv <- commandArgs(trailingOnly = TRUE)
runs <- if (length(argv) >= 1L) as.integer(argv[1L]) else 3L
worker_counts <- if (length(argv) >= 2L) as.integer(argv[-1L]) else c(2L, 4L, 8L, 15L)
cache <- path.expand("~/.cache/ombrelux/bench")
grid_dir <- file.path(cache, "grid-5min")
out_dir <- file.path(cache, "out")
dir.create(grid_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(out_dir, showWarnings = FALSE)
terraOptions(progress = 0)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "global_grid.R"))

median_time <- function(expr_fun, runs) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    system.time(expr_fun())[["elapsed"]]
  }, numeric(1))
  median(times)
}

files <- make_grid(grid_dir)
r <- lapply(files, rast)
cells <- ncell(r$tmin)
land <- global(!is.na(r$tmin[[1]]), "mean")[[1]]
cat(sprintf("grid: %d x %d cells, %.1f%% land; %d cores; median of %d runs\n",
            nrow(r$tmin), ncol(r$tmin), 100 * land, parallel::detectCores(), runs))

target <- function(ext) file.path(out_dir, paste0("bio", ext))
clear <- function() unlink(list.files(out_dir, full.names = TRUE), recursive = TRUE)
ours <- function(filename) {
  bioclim(r$tmin, r$tmax, r$prec, filename = filename, overwrite = TRUE,
          datatype = "FLT4S")
}

results <- data.frame(what = character(0), workers = integer(0),
                      seconds = numeric(0))
add <- function(what, workers, seconds) {
  results[nrow(results) + 1L, ] <<- list(what, workers, seconds)
  cat(sprintf("%-34s %2d  %6.2f s  %5.2f us per cell\n", what, workers, seconds,
              1e6 * seconds / cells))
}

future::plan(future::sequential)
clear()
add("ombrelux, one session, .tif", 1L, median_time(function() ours(target(".tif")), runs))
reference <- values(rast(target(".tif")), mat = FALSE)

for (w in worker_counts) {
  future::plan(future::multisession, workers = w)
  # Workers that have loaded the packages, as in a session that has run once.
  warm <- lapply(seq_len(w), function(i) {
    future::future(loadNamespace("ombrelux"), seed = NULL)
  })
  invisible(lapply(warm, future::value))
  clear()
  add("ombrelux, workers, .vrt", w, median_time(function() ours(target(".vrt")), runs))
  stopifnot(identical(values(rast(target(".vrt")), mat = FALSE), reference))
  add("ombrelux, workers, .tif", w, median_time(function() ours(target(".tif")), runs))
  stopifnot(identical(values(rast(target(".tif")), mat = FALSE), reference))
}
future::plan(future::sequential)

# The merge alone, from the VRT of the last run over its parts: terra's
# writeRaster (band after band) against GDAL's translate through sf.
vrt <- target(".vrt")
merged <- file.path(out_dir, "merged.tif")
add("merge: terra::writeRaster", 0L, median_time(function() {
  writeRaster(rast(vrt), merged, overwrite = TRUE, datatype = "FLT4S",
              gdal = "COMPRESS=LZW")
}, runs))
stopifnot(identical(values(rast(merged), mat = FALSE), reference))
if (requireNamespace("sf", quietly = TRUE)) {
  for (threads in c("1", "ALL_CPUS")) {
    add(sprintf("merge: gdal translate, %s thread(s)", threads), 0L, median_time(function() {
      unlink(merged)
      sf::gdal_utils("translate", vrt, merged,
                     options = c("-co", "COMPRESS=LZW", "-co",
                                 paste0("NUM_THREADS=", threads)))
    }, runs))
    stopifnot(identical(values(rast(merged), mat = FALSE), reference))
  }
}
clear()

# The peer, with OpenMP threads inside each block, on the same files.
xlib <- file.path(cache, "xbioclim_1.0.3")
if (!dir.exists(file.path(xlib, "xbioclim"))) {
  dir.create(xlib, showWarnings = FALSE)
  install.packages("xbioclim", lib = xlib, repos = "https://cloud.r-project.org",
                   quiet = TRUE)
}
if (requireNamespace("xbioclim", lib.loc = xlib, quietly = TRUE)) {
  add("xbioclim, ncores = 15, .tif", 15L, median_time(function() {
    xbioclim::bioclim_raster(r$tas, r$tmax, r$tmin, r$prec, filename = target(".tif"),
                             ncores = 15L, overwrite = TRUE, datatype = "FLT4S")
  }, runs))
  clear()
}

one <- results$seconds[1L]
cat("\nspeed-up over one session (higher is faster):\n")
for (i in seq_len(nrow(results))[-1L]) {
  if (results$workers[i] > 0L) {
    cat(sprintf("  %-34s %2d  %5.2f x\n", results$what[i], results$workers[i],
                one / results$seconds[i]))
  }
}
peer <- results$seconds[results$what == "xbioclim, ncores = 15, .tif"]
if (length(peer) == 1L) {
  best <- min(results$seconds[grepl("^ombrelux", results$what)])
  cat(sprintf("best of ombrelux / xbioclim: %.3f\n", best / peer))
}
