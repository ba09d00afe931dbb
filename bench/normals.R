# normals() on a series the size of CRU TS: 0.5 degrees (360 x 720), 30
# years of monthly layers (360) in one NetCDF file, to a GeoTIFF. One
# session against terra::tapp(index = months, fun = mean) to a file; future
# workers against `cdo ymonmean` on the same file.
#
# Usage: R_LIBS=.lib Rscript bench/normals.R [runs] [workers]
# The series is made once into ~/.cache/ombrelux/bench/normals (never
# committed); results go to ~/.cache/ombrelux/bench/out-normals.
suppressMessages(library(ombrelux))
library(terra)

argv <- commandArgs(trailingOnly = TRUE)
runs <- if (length(argv) >= 1L) as.integer(argv[1L]) else 3L
workers <- if (length(argv) >= 2L) as.integer(argv[2L]) else 15L
years <- 1991:2020
cache <- path.expand("~/.cache/ombrelux/bench")
series_dir <- file.path(cache, "normals")
out_dir <- file.path(cache, "out-normals")
dir.create(series_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(out_dir, showWarnings = FALSE)
terraOptions(progress = 0)

# A monthly temperature series in degrees C on a standard calendar, written
# through ncdf4 as climate archives ship it: one variable along time, NA at
# sea, a seasonal swing, a trend and year-to-year noise.
make_series <- function(path) {
  if (file.exists(path)) return(path)
  lon <- seq(-179.75, 179.75, by = 0.5)
  lat <- seq(89.75, -89.75, by = -0.5)
  first <- as.Date(sprintf("%d-%02d-15", rep(years, each = 12), 1:12))
  days <- as.numeric(first - as.Date("1900-01-01"))
  dims <- list(ncdf4::ncdim_def("lon", "degrees_east", lon),
               ncdf4::ncdim_def("lat", "degrees_north", lat),
               ncdf4::ncdim_def("time", "days since 1900-01-01", days,
                                unlim = TRUE, calendar = "standard"))
  var <- ncdf4::ncvar_def("tmp", "degC", dims, missval = -9999,
                          longname = "near-surface temperature", prec = "float",
                          compression = NA)
  tmp <- paste0(path, ".incomplete.nc")
  nc <- ncdf4::nc_create(tmp, var)
  la <- rep(lat * pi / 180, each = length(lon))
  lo <- rep(lon * pi / 180, times = length(lat))
  land <- sin(2 * lo + 1) * cos(3 * la) + 0.6 * sin(5 * lo - 2 * la) +
    0.5 * cos(la) - 0.25 > 0.53
  set.seed(1)
  for (k in seq_along(days)) {
    month <- (k - 1L) %% 12L + 1L
    year <- years[(k - 1L) %/% 12L + 1L]
    v <- 27 - 45 * sin(la)^2 - 15 * cos(2 * pi * (month - 0.5) / 12) * sign(la) +
      0.03 * (year - 1990) + rnorm(length(la), sd = 1)
    v[!land] <- NA
    ncdf4::ncvar_put(nc, var, v, start = c(1, 1, k), count = c(-1, -1, 1))
  }
  ncdf4::nc_close(nc)
  file.rename(tmp, path)
  path
}

seconds_of <- function(run) {
  gc()
  system.time(run())[["elapsed"]]
}

# One of each per round, so that the load falls on all alike; medians.
compare <- function(runs_by_name) {
  times <- matrix(NA_real_, runs, length(runs_by_name),
                  dimnames = list(NULL, names(runs_by_name)))
  for (round in seq_len(runs)) {
    for (k in seq_along(runs_by_name)) times[round, k] <- seconds_of(runs_by_name[[k]])
  }
  medians <- apply(times, 2L, stats::median)
  for (k in seq_along(medians)) cat(sprintf("%-52s %7.2f s\n", names(medians)[k], medians[k]))
  medians
}

path <- make_series(file.path(series_dir, "tmp_1991_2020.nc"))
x <- rast(path)
target <- function(name) file.path(out_dir, name)
cdo <- Sys.which("cdo")
cat(sprintf("%d x %d cells, %d layers (%d years); %d cores; median of %d runs\n",
            nrow(x), ncol(x), nlyr(x), length(years), parallel::detectCores(), runs))

future::plan(future::sequential)
one <- compare(list(
  "normals(), one session, .tif" = function() {
    normals(x, years, filename = target("normals.tif"), overwrite = TRUE)
  },
  "terra::tapp(index = months, fun = mean), .tif" = function() {
    tapp(x, index = rep(1:12, length(years)), fun = mean,
         filename = target("tapp.tif"), overwrite = TRUE)
  }
))

future::plan(future::multisession, workers = workers)
warm <- lapply(seq_len(workers), function(i) {
  future::future(loadNamespace("ombrelux"), seed = NULL)
})
invisible(lapply(warm, future::value))
peers <- list()
peers[[sprintf("normals(), %d workers, .vrt", workers)]] <- function() {
  normals(x, years, filename = target("normals.vrt"), overwrite = TRUE)
}
if (nzchar(cdo)) {
  peers[["cdo ymonmean, .nc"]] <- function() {
    status <- system2(cdo, c("-s", "-O", "ymonmean", shQuote(path),
                             shQuote(target("cdo.nc"))))
    stopifnot(status == 0)
  }
}
many <- compare(peers)
future::plan(future::sequential)

ours <- values(rast(target("normals.tif")), mat = FALSE)
stopifnot(identical(ours, values(rast(target("normals.vrt")), mat = FALSE)))
cat(sprintf("max |normals() - tapp()| %.2g\n",
            max(abs(ours - values(rast(target("tapp.tif")), mat = FALSE)), na.rm = TRUE)))

cat("\nratios (ours over the peer, lower is faster):\n")
cat(sprintf("  one session against terra::tapp()          %5.2f x (target <= 1)\n",
            one[[1L]] / one[[2L]]))
if (length(many) == 2L) {
  cat(sprintf("  %2d workers against cdo ymonmean            %5.2f x (target <= 2)\n",
              workers, many[[1L]] / many[[2L]]))
}
unlink(list.files(out_dir, full.names = TRUE), recursive = TRUE)
