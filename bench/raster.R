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

# A smooth climate: land where a few long waves of longitude and latitude
# add up high enough, temperature falling with latitude and swinging with
# the seasons more inland and poleward, rain peaking in each hemisphere's
# summer. Written month by month in blocks of rows, so it needs little
# memory; LZW-compressed single precision, as climate grids are shipped.
make_grid <- function(dir) {
  files <- file.path(dir, c(tmin = "tmin.tif", tmax = "tmax.tif",
                            prec = "prec.tif", tas = "tas.tif"))
  names(files) <- c("tmin", "tmax", "prec", "tas")
  if (all(file.exists(files))) return(files)
  template <- rast(nrows = 2160, ncols = 4320, nlyrs = 12, xmin = -180,
                   xmax = 180, ymin = -90, ymax = 90, crs = "EPSG:4326")
  names(template) <- month.abb
  lon <- xFromCol(template, seq_len(ncol(template))) * pi / 180
  out <- lapply(names(files), function(n) rast(template))
  names(out) <- names(files)
  tmp <- setNames(paste0(files, ".incomplete.tif"), names(files))
  for (n in names(files)) {
    writeStart(out[[n]], tmp[[n]], overwrite = TRUE, datatype = "FLT4S",
               gdal = "COMPRESS=LZW")
  }
  rows <- 60L
  for (row in seq(1L, nrow(template), by = rows)) {
    lat <- yFromRow(template, row:(row + rows - 1L)) * pi / 180
    la <- rep(lat, each = length(lon))
    lo <- rep(lon, times = length(lat))
    relief <- sin(2 * lo + 1) * cos(3 * la) + 0.6 * sin(5 * lo - 2 * la) +
      0.5 * cos(la) - 0.25
    land <- relief > 0.53 & abs(la) < 1.45
    inland <- pmin(1, pmax(0, relief - 0.53))
    base <- 27 - 45 * sin(la)^2 - 6 * inland
    swing <- (4 + 18 * abs(sin(la)) + 8 * inland) * sign(la)
    m <- lapply(names(files), function(n) matrix(NA_real_, length(la), 12))
    names(m) <- names(files)
    for (month in 1:12) {
      season <- -cos(2 * pi * (month - 0.5) / 12)
      tas <- base + swing * season
      span <- 6 + 8 * inland
      rain <- pmax(0, 40 + 80 * cos(2 * la) + 50 * season * sign(la) -
                     60 * inland + 20 * sin(7 * lo))
      m$tas[, month] <- tas
      m$tmin[, month] <- tas - span / 2
      m$tmax[, month] <- tas + span / 2
      m$prec[, month] <- rain
    }
    for (n in names(files)) {
      m[[n]][!land, ] <- NA
      writeValues(out[[n]], as.vector(m[[n]]), row, rows)
    }
  }
  for (n in names(files)) {
    writeStop(out[[n]])
    file.rename(tmp[[n]], files[[n]])
  }
  files
}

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
