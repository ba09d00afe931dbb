# downscale() onto a global 2.5' grid (4320 x 8640 cells) from 0.5 degrees,
# 12 layers, to single-precision GeoTIFFs: against interp2raster() alone,
# with a constant and with local lapse rates, and with future workers to a
# .vrt against one session; R's peak memory beside the size of the result.
#
# Usage: R_LIBS=.lib Rscript bench/downscale.R [runs] [workers] [minutes]
# `minutes` is the fine resolution (2.5 by default; 5 for a quicker look).
# The inputs are made once into ~/.cache/ombrelux/bench/downscale-<minutes>
# (never committed); results go to ~/.cache/ombrelux/bench/out-downscale.
suppressMessages(library(ombrelux))
library(terra)

argv <- commandArgs(trailingOnly = TRUE)
runs <- if (length(argv) >= 1L) as.integer(argv[1L]) else 3L
workers <- if (length(argv) >= 2L) as.integer(argv[2L]) else 15L
minutes <- if (length(argv) >= 3L) as.numeric(argv[3L]) else 2.5
# Fine cells per coarse cell along each axis.
factor <- as.integer(round(30 / minutes))
cache <- path.expand("~/.cache/ombrelux/bench")
grid_dir <- file.path(cache, sprintf("downscale-%g", minutes))
out_dir <- file.path(cache, "out-downscale")
dir.create(grid_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(out_dir, showWarnings = FALSE)
terraOptions(progress = 0)

# Relief of long waves with short ridges on them, land where it rises above
# a level; the fine elevation is NA at sea, the coarse one its mean over
# each 0.5 degree cell. Monthly temperature falls with latitude and with
# height, 6.5 degrees C per km, and is NA where a coarse cell has no land.
make_inputs <- function(dir) {
  files <- file.path(dir, c(from = "tmean.tif", from_elev = "elev_coarse.tif",
                            to_elev = "elev_fine.tif"))
  names(files) <- c("from", "from_elev", "to_elev")
  if (all(file.exists(files))) return(files)
  fine <- rast(nrows = 360 * factor, ncols = 720 * factor, xmin = -180,
               xmax = 180, ymin = -90, ymax = 90, crs = "EPSG:4326")
  lon <- xFromCol(fine, seq_len(ncol(fine))) * pi / 180
  tmp <- paste0(files[["to_elev"]], ".incomplete.tif")
  writeStart(fine, tmp, overwrite = TRUE, datatype = "FLT4S", gdal = "COMPRESS=LZW")
  rows <- 120L
  for (row in seq(1L, nrow(fine), by = rows)) {
    lat <- yFromRow(fine, row:(row + rows - 1L)) * pi / 180
    la <- rep(lat, each = length(lon))
    lo <- rep(lon, times = length(lat))
    relief <- sin(2 * lo + 1) * cos(3 * la) + 0.6 * sin(5 * lo - 2 * la) +
      0.5 * cos(la) - 0.25
    ridges <- sin(240 * lo) * cos(170 * la) + 0.5 * sin(900 * lo + 700 * la)
    elev <- pmax(0, 4000 * (relief - 0.53) + 600 * ridges + 400)
    elev[relief <= 0.53 | abs(la) >= 1.45] <- NA
    writeValues(fine, elev, row, rows)
  }
  writeStop(fine)
  file.rename(tmp, files[["to_elev"]])
  coarse_elev <- aggregate(rast(files[["to_elev"]]), factor, mean, na.rm = TRUE)
  writeRaster(coarse_elev, files[["from_elev"]], datatype = "FLT4S", overwrite = TRUE)
  lat <- init(coarse_elev, "y")
  season <- -cos(2 * pi * ((1:12) - 0.5) / 12)
  tmean <- rast(lapply(season, function(s) {
    27 - 45 * sin(lat * pi / 180)^2 + 15 * s * sign(lat) - 0.0065 * coarse_elev
  }))
  names(tmean) <- month.abb
  writeRaster(tmean, files[["from"]], datatype = "FLT4S", overwrite = TRUE,
              gdal = "COMPRESS=LZW")
  files
}

seconds_of <- function(run) {
  gc()
  system.time(run())[["elapsed"]]
}

files <- make_inputs(grid_dir)
from <- rast(files[["from"]])
from_elev <- rast(files[["from_elev"]])
to_elev <- rast(files[["to_elev"]])
cells <- ncell(to_elev) * nlyr(from)
cat(sprintf("%d x %d cells from %d x %d, %d layers; %d cores; median of %d runs\n",
            nrow(to_elev), ncol(to_elev), nrow(from), ncol(from), nlyr(from),
            parallel::detectCores(), runs))

target <- function(name) file.path(out_dir, name)
clear <- function() unlink(list.files(out_dir, full.names = TRUE), recursive = TRUE)
results <- data.frame(what = character(0), seconds = numeric(0), peak_mb = numeric(0))
show <- function(i) {
  cat(sprintf("%-46s %7.2f s  %6.1f ns per value  R peak %5.0f MB\n", results$what[i],
              results$seconds[i], 1e9 * results$seconds[i] / cells, results$peak_mb[i]))
}
# Runs are taken in turn, one of each per round, so that the load of a
# shared machine falls on all alike; each gets the median of its rounds, and
# R's peak memory over them, from gc(): the session's own, which the blocks
# bound (workers have theirs).
compare <- function(runs_by_name) {
  times <- matrix(NA_real_, runs, length(runs_by_name))
  peaks <- numeric(length(runs_by_name))
  for (round in seq_len(runs)) {
    for (k in seq_along(runs_by_name)) {
      gc(reset = TRUE)
      times[round, k] <- seconds_of(runs_by_name[[k]])
      peaks[k] <- max(peaks[k], sum(gc()[, 6L]))
    }
  }
  for (k in seq_along(runs_by_name)) {
    results[nrow(results) + 1L, ] <<- list(names(runs_by_name)[k],
                                           stats::median(times[, k]), peaks[k])
    show(nrow(results))
  }
}
lapsed <- function(lapse, filename) {
  downscale(from, to_elev, lapse = lapse, from_elev = from_elev,
            to_elev = to_elev, filename = filename, overwrite = TRUE,
            datatype = "FLT4S")
}
same_layers <- function(a, b) {
  a <- rast(a)
  b <- rast(b)
  all(vapply(seq_len(nlyr(a)), function(k) {
    identical(values(a[[k]], mat = FALSE), values(b[[k]], mat = FALSE))
  }, logical(1)))
}

clear()
future::plan(future::sequential)
compare(list(
  "interp2raster(), bicubic, .tif" = function() {
    interp2raster(from, to_elev, "bicubic", filename = target("interp.tif"),
                  overwrite = TRUE, datatype = "FLT4S")
  },
  "downscale(), lapse -0.0065, .tif" = function() lapsed(-0.0065, target("constant.tif")),
  "downscale(), lapse \"local\", .tif" = function() lapsed("local", target("local.tif"))
))

compare(list("downscale(), lapse -0.0065, .vrt" = function() {
  lapsed(-0.0065, target("session.vrt"))
}))
future::plan(future::multisession, workers = workers)
# Workers that have loaded the packages, as in a session that has run once.
warm <- lapply(seq_len(workers), function(i) {
  future::future(loadNamespace("ombrelux"), seed = NULL)
})
invisible(lapply(warm, future::value))
compare(setNames(list(function() lapsed(-0.0065, target("workers.vrt"))),
                 sprintf("downscale(), lapse -0.0065, .vrt, %d workers", workers)))
future::plan(future::sequential)
stopifnot(same_layers(target("workers.vrt"), target("session.vrt")),
          same_layers(target("constant.tif"), target("session.vrt")))
clear()

result_mb <- cells * 4 / 2^20
cat(sprintf("\nresult: %.0f MB of single-precision cells\n", result_mb))
base <- results$seconds[1L]
cat("against interp2raster() alone (lower is faster):\n")
for (i in 2:3) cat(sprintf("  %-40s %5.2f x\n", results$what[i], results$seconds[i] / base))
cat(sprintf("workers against one session (higher is faster):\n  %-40s %5.2f x\n",
            results$what[5L], results$seconds[4L] / results$seconds[5L]))
