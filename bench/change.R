# downscale_change() of a 1 degree model's monthly normals onto a global
# 2.5' baseline (4320 x 8640 cells, 12 layers, single-precision GeoTIFFs):
#   1. tmin by difference against CDO's chain on the same grids;
#   2. bioclim() of the change-factor climate the two-step way (three
#      downscale_change() files, then bioclim()) against bioclim() alone on
#      fine monthly files already on disk, and the fused one-pass path where
#      the package offers it;
#   3. future workers to a .vrt against one session.
# Peers are interleaved round by round in one R process; medians of `runs`
# rounds; ratios printed.
#
# Usage: R_LIBS=.lib Rscript bench/change.R [runs] [workers] [minutes]
# `minutes` is the fine resolution (2.5 by default; 5 or 10 for a quicker
# look; it must divide 60). The inputs are made once into
# ~/.cache/ombrelux/bench/change-<minutes> (never committed); results go to
# ~/.cache/ombrelux/bench/out-change. CDO (`cdo`) must be on the PATH.
suppressMessages(library(ombrelux))
library(terra)

argv <- commandArgs(trailingOnly = TRUE)
runs <- if (length(argv) >= 1L) as.integer(argv[1L]) else 3L
workers <- if (length(argv) >= 2L) as.integer(argv[2L]) else 15L
minutes <- if (length(argv) >= 3L) as.numeric(argv[3L]) else 2.5
# Fine cells per coarse (1 degree) cell along each axis.
factor <- as.integer(round(60 / minutes))
if (abs(factor * minutes - 60) > 1e-9) stop("`minutes` must divide 60 (2.5, 5, 10, 20, 30)")
cache <- path.expand("~/.cache/ombrelux/bench")
grid_dir <- file.path(cache, sprintf("change-%g", minutes))
out_dir <- file.path(cache, "out-change")
dir.create(grid_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(out_dir, showWarnings = FALSE)
terraOptions(progress = 0)
if (!nzchar(Sys.which("cdo"))) stop("CDO (cdo) is not on the PATH")

vars <- c("tmin", "tmax", "prec")
# Mid-month dates: CDO wants a time axis it knows.
months <- as.Date(sprintf("2000-%02d-15", 1:12))

# The smooth climate of bench/global_grid.R at longitudes `lo` and latitudes
# `la` (radians, one per cell): land where a few long waves add up high
# enough, temperature falling with latitude and swinging with the seasons
# more inland and poleward, rain peaking in each hemisphere's summer.
climate <- function(lo, la) {
  relief <- sin(2 * lo + 1) * cos(3 * la) + 0.6 * sin(5 * lo - 2 * la) +
    0.5 * cos(la) - 0.25
  inland <- pmin(1, pmax(0, relief - 0.53))
  base <- 27 - 45 * sin(la)^2 - 6 * inland
  swing <- (4 + 18 * abs(sin(la)) + 8 * inland) * sign(la)
  span <- 6 + 8 * inland
  out <- lapply(vars, function(v) matrix(NA_real_, length(la), 12L))
  names(out) <- vars
  for (month in 1:12) {
    season <- -cos(2 * pi * (month - 0.5) / 12)
    tas <- base + swing * season
    out$tmin[, month] <- tas - span / 2
    out$tmax[, month] <- tas + span / 2
    out$prec[, month] <- pmax(0, 40 + 80 * cos(2 * la) + 50 * season * sign(la) -
                                60 * inland + 20 * sin(7 * lo))
  }
  out$land <- relief > 0.53 & abs(la) < 1.45
  out
}

# Cell centres of rows `rows` of `r`, in radians, cells row after row.
centres <- function(r, rows) {
  lon <- xFromCol(r, seq_len(ncol(r))) * pi / 180
  lat <- yFromRow(r, rows) * pi / 180
  list(lo = rep(lon, times = length(lat)), la = rep(lat, each = length(lon)))
}

# CDO reads NetCDF with a lon/lat grid and a time axis; a grid mapping
# variable (terra writes one for a CRS) makes it a "projection" that
# remapbil refuses, so the CRS is dropped in the NetCDF copies.
write_nc <- function(r, path, varname) {
  r <- rast(r)
  crs(r) <- ""
  time(r) <- months
  tmp <- paste0(path, ".incomplete.nc")
  writeCDF(r, tmp, varname = varname, overwrite = TRUE, prec = "float")
  file.rename(tmp, path)
}

# The fine baseline: three 12-band LZW-compressed FLT4S GeoTIFFs, NA at sea,
# written in blocks of rows so that they need little memory; tmin also as
# NetCDF for CDO, plain and deflated, and CDO's description of its grid.
make_baseline <- function(dir) {
  files <- c(setNames(file.path(dir, paste0(vars, ".tif")), vars),
             tmin_nc = file.path(dir, "tmin.nc"), tmin_nc4 = file.path(dir, "tmin-deflate.nc"),
             grid = file.path(dir, "grid.txt"))
  if (all(file.exists(files))) return(files)
  template <- rast(nrows = 180 * factor, ncols = 360 * factor, nlyrs = 12, xmin = -180,
                   xmax = 180, ymin = -90, ymax = 90, crs = "EPSG:4326")
  names(template) <- month.abb
  out <- lapply(vars, function(v) rast(template))
  names(out) <- vars
  tmp <- setNames(paste0(files[vars], ".incomplete.tif"), vars)
  for (v in vars) {
    writeStart(out[[v]], tmp[[v]], overwrite = TRUE, datatype = "FLT4S",
               gdal = "COMPRESS=LZW")
  }
  rows <- 60L
  for (row in seq(1L, nrow(template), by = rows)) {
    n <- min(rows, nrow(template) - row + 1L)
    at <- centres(template, row:(row + n - 1L))
    m <- climate(at$lo, at$la)
    for (v in vars) {
      m[[v]][!m$land, ] <- NA
      writeValues(out[[v]], as.vector(m[[v]]), row, n)
    }
  }
  for (v in vars) {
    writeStop(out[[v]])
    file.rename(tmp[[v]], files[[v]])
  }
  write_nc(files[["tmin"]], files[["tmin_nc"]], "tmin")
  # Deflated and chunked as CDO writes its own files.
  tmp <- paste0(files[["tmin_nc4"]], ".incomplete.nc")
  if (system2("cdo", c("-s", "-O", "-f", "nc4", "-z", "zip_1", "copy", files[["tmin_nc"]], tmp)) != 0L) {
    stop("cdo failed")
  }
  file.rename(tmp, files[["tmin_nc4"]])
  grid <- system2("cdo", c("-s", "griddes", files[["tmin_nc"]]), stdout = TRUE)
  writeLines(grid, files[["grid"]])
  files
}

# The 1 degree model: its own climate (the same waves, sampled at its cell
# centres, a little biased), NA where its coarse land is not; the future
# warmer by a smooth field (more poleward and in each hemisphere's summer)
# and its precipitation scaled by a smooth factor (0.6 to 1.3). GeoTIFF for
# ours, NetCDF for CDO.
make_model <- function(dir) {
  names <- as.vector(outer(c("reference", "future"), vars, paste, sep = "_"))
  files <- c(setNames(file.path(dir, paste0(names, ".tif")), names),
             setNames(file.path(dir, paste0(names, ".nc")), paste0(names, "_nc")))
  if (all(file.exists(files))) return(files)
  coarse <- rast(nrows = 180, ncols = 360, nlyrs = 12, xmin = -180, xmax = 180,
                 ymin = -90, ymax = 90, crs = "EPSG:4326")
  names(coarse) <- month.abb
  at <- centres(coarse, seq_len(nrow(coarse)))
  lo <- at$lo
  la <- at$la
  m <- climate(lo, la)
  bias <- 0.7 - 0.5 * sin(lo)
  reference <- list(tmin = m$tmin + bias, tmax = m$tmax + bias, prec = 1.1 * m$prec)
  future <- reference
  for (month in 1:12) {
    season <- -cos(2 * pi * (month - 0.5) / 12) * sign(la)
    warming <- 2 + 2.5 * sin(la)^2 + 0.8 * season + 0.4 * sin(3 * lo + 1)
    future$tmin[, month] <- reference$tmin[, month] + warming + 0.2
    future$tmax[, month] <- reference$tmax[, month] + warming
    future$prec[, month] <- reference$prec[, month] *
      (1 + 0.2 * sin(2 * lo + 0.5) * cos(la) - 0.15 * sin(la)^2 + 0.05 * season)
  }
  for (v in vars) {
    for (period in c("reference", "future")) {
      values <- if (period == "reference") reference[[v]] else future[[v]]
      values[!m$land, ] <- NA
      r <- rast(coarse)
      values(r) <- values
      name <- paste(period, v, sep = "_")
      writeRaster(r, files[[name]], datatype = "FLT4S", overwrite = TRUE,
                  gdal = "COMPRESS=LZW")
      write_nc(files[[name]], files[[paste0(name, "_nc")]], v)
    }
  }
  files
}

files <- c(make_baseline(grid_dir), make_model(grid_dir))
baseline <- lapply(setNames(vars, vars), function(v) rast(files[[v]]))
reference <- lapply(setNames(vars, vars), function(v) rast(files[[paste0("reference_", v)]]))
future <- lapply(setNames(vars, vars), function(v) rast(files[[paste0("future_", v)]]))
cells <- ncell(baseline$tmin)
land <- global(!is.na(baseline$tmin[[1]]), "mean")[[1]]
cat(sprintf("baseline %d x %d cells (%g'), %.1f%% land; model %d x %d; 12 layers; %d cores; median of %d runs\n",
            nrow(baseline$tmin), ncol(baseline$tmin), minutes, 100 * land,
            nrow(reference$tmin), ncol(reference$tmin), parallel::detectCores(), runs))

target <- function(name) file.path(out_dir, name)
clear <- function() unlink(list.files(out_dir, full.names = TRUE), recursive = TRUE)
seconds_of <- function(run) {
  gc()
  system.time(run())[["elapsed"]]
}
results <- data.frame(what = character(0), seconds = numeric(0), peak_mb = numeric(0))
show <- function(i) {
  peak <- if (is.na(results$peak_mb[i])) "" else sprintf("  R peak %5.0f MB", results$peak_mb[i])
  cat(sprintf("%-52s %7.2f s  %6.1f ns per cell-month%s\n", results$what[i],
              results$seconds[i], 1e9 * results$seconds[i] / (12 * cells), peak))
}
seconds <- function(what) {
  s <- results$seconds[results$what == what]
  if (length(s) == 1L) s else NA_real_
}
# Runs are taken in turn, one of each per round, so that the load of a
# shared machine falls on all alike; each gets the median of its rounds, and
# R's peak memory over them from gc() (the session's own; NA for CDO, whose
# memory is its own process's). A run that returns FALSE was skipped.
compare <- function(runs_by_name, peers = character(0)) {
  times <- matrix(NA_real_, runs, length(runs_by_name))
  peaks <- numeric(length(runs_by_name))
  skipped <- logical(length(runs_by_name))
  for (round in seq_len(runs)) {
    for (k in which(!skipped)) {
      gc(reset = TRUE)
      ran <- TRUE
      times[round, k] <- seconds_of(function() ran <<- !identical(runs_by_name[[k]](), FALSE))
      if (!ran) skipped[k] <- TRUE
      peaks[k] <- max(peaks[k], sum(gc()[, 6L]))
    }
  }
  for (k in which(!skipped)) {
    name <- names(runs_by_name)[k]
    results[nrow(results) + 1L, ] <<- list(name, stats::median(times[, k]),
                                           if (name %in% peers) NA_real_ else peaks[k])
    show(nrow(results))
  }
}
# The ratio runs warn of the months below the floor or above the cap, and
# bioclim() of the generator's driest places; a warning the same every
# round is shown once.
warned <- character(0)
once <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    msg <- conditionMessage(w)
    if (!msg %in% warned) {
      warned <<- c(warned, msg)
      message("warning: ", msg)
    }
    invokeRestart("muffleWarning")
  })
}
same_layers <- function(a, b) {
  a <- rast(a)
  b <- rast(b)
  all(vapply(seq_len(nlyr(a)), function(k) {
    identical(values(a[[k]], mat = FALSE), values(b[[k]], mat = FALSE))
  }, logical(1)))
}

changed <- function(v, filename) {
  once(downscale_change(future[[v]], reference[[v]], baseline[[v]],
                        change = if (v == "prec") "ratio" else "difference",
                        filename = filename, overwrite = TRUE, datatype = "FLT4S"))
}

# CDO's chain: the difference on the model's grid, remapped bilinearly onto
# the baseline's grid (weights computed in the call, as ours computes its
# positions), added to the baseline, written as 32-bit floats; one thread
# (-P unset), as ours runs in one session; both wrap at the antimeridian.
# What differs: remapbil leaves a fine cell missing when any of its four
# coarse neighbours is (it fills no coasts; ours fills the model's sea, 3
# passes, first, so its coasts cost it more), and CDO reads and writes
# NetCDF (deflated, the like of our LZW GeoTIFFs, or plain) where ours
# reads and writes GeoTIFF.
cdo_chain <- function(baseline_nc, out, format) {
  status <- system2("cdo", c("-s", "-O", format, "-b", "F32", "-add", baseline_nc,
                             paste0("-remapbil,", files[["grid"]]), "-sub",
                             files[["future_tmin_nc"]], files[["reference_tmin_nc"]], out))
  if (status != 0L) stop("cdo failed")
}

# The fused one-pass path: bioclim() of change climates (downscale_change()
# with lazy = TRUE), with no fine monthly files in between; the coarse
# change fields are computed inside the timed run, as the two-step way
# computes them.
fused_run <- function(filename) {
  lazy <- lapply(vars, function(v) {
    downscale_change(future[[v]], reference[[v]], baseline[[v]],
                     change = if (v == "prec") "ratio" else "difference", lazy = TRUE)
  })
  names(lazy) <- vars
  once(bioclim(lazy$tmin, lazy$tmax, lazy$prec, filename = filename,
               overwrite = TRUE, datatype = "FLT4S"))
  TRUE
}

clear()
future::plan(future::sequential)
# A session that has run once: the first call of each function in the
# process loads code the rounds would otherwise pay for in the first.
small <- ext(-10, 10, 40, 50)
suppressWarnings({
  for (v in vars) {
    downscale_change(future[[v]], reference[[v]], crop(baseline[[v]], small),
                     change = if (v == "prec") "ratio" else "difference")
  }
  invisible(bioclim(crop(baseline$tmin, small), crop(baseline$tmax, small),
                    crop(baseline$prec, small)))
  invisible(bioclim(downscale_change(future$tmin, reference$tmin,
                                     crop(baseline$tmin, small), lazy = TRUE),
                    crop(baseline$tmax, small), crop(baseline$prec, small)))
})

cat("\n1. tmin by difference, ours against CDO\n")
compare(list(
  "downscale_change(), tmin, .tif" = function() changed("tmin", target("tmin.tif")),
  "cdo add/remapbil/sub, nc4 deflate 1" = function() {
    cdo_chain(files[["tmin_nc4"]], target("cdo-deflate.nc"), c("-f", "nc4", "-z", "zip_1"))
  },
  "cdo add/remapbil/sub, plain nc" = function() {
    cdo_chain(files[["tmin_nc"]], target("cdo.nc"), c("-f", "nc2"))
  }
), peers = c("cdo add/remapbil/sub, nc4 deflate 1", "cdo add/remapbil/sub, plain nc"))

# Ours against CDO where CDO has a value, i.e. inside the model's land
# (all four coarse neighbours on land), in January and July.
ours <- rast(target("tmin.tif"))
cdo <- rast(target("cdo-deflate.nc"))
crs(cdo) <- crs(ours)
if (!compareGeom(ours, cdo, stopOnError = FALSE)) stop("CDO's result is not on the baseline's grid")
for (k in c(1L, 7L)) {
  both <- !is.na(cdo[[k]])
  gap <- global(abs(ours[[k]] - cdo[[k]]), "max", na.rm = TRUE)[[1]]
  counts <- global(c(!is.na(ours[[k]]), both), "sum", na.rm = TRUE)[[1]]
  cat(sprintf("  %s: max |ours - CDO| %.2e where CDO has a value; CDO leaves %.1f%% of the land missing (ours %d cells, CDO %d)\n",
              month.abb[k], gap, 100 * (1 - counts[2] / counts[1]), counts[1], counts[2]))
}
rm(ours, cdo)
clear()

cat("\n2. bioclim() of the change-factor climate\n")
steps <- numeric(0)
compare(list(
  "two steps: 3 x downscale_change(), bioclim(), .tif" = function() {
    t0 <- proc.time()[["elapsed"]]
    for (v in vars) changed(v, target(paste0("changed-", v, ".tif")))
    t1 <- proc.time()[["elapsed"]]
    once(bioclim(rast(target("changed-tmin.tif")), rast(target("changed-tmax.tif")),
                 rast(target("changed-prec.tif")), filename = target("bio-two-steps.tif"),
                 overwrite = TRUE, datatype = "FLT4S"))
    steps <<- rbind(steps, c(change = t1 - t0, bioclim = proc.time()[["elapsed"]] - t1))
  },
  "bioclim() alone, fine monthly files on disk, .tif" = function() {
    once(bioclim(baseline$tmin, baseline$tmax, baseline$prec,
                 filename = target("bio-baseline.tif"), overwrite = TRUE, datatype = "FLT4S"))
  },
  "fused, .tif" = function() fused_run(target("bio-fused.tif"))
))
cat(sprintf("  of the two steps (medians): downscale_change() x 3 %.2f s, bioclim() %.2f s\n",
            stats::median(steps[, "change"]), stats::median(steps[, "bioclim"])))
if (!is.na(seconds("fused, .tif"))) {
  fused_bio <- rast(target("bio-fused.tif"))
  two_bio <- rast(target("bio-two-steps.tif"))
  gap <- max(global(abs(fused_bio - two_bio), "max", na.rm = TRUE)[[1]])
  cat(sprintf("  max |fused - two steps| over the 19 layers: %.2e\n", gap))
  rm(fused_bio, two_bio)
}
clear()

cat("\n3. future workers against one session, to .vrt\n")
compare(list(
  "downscale_change(), tmin, one session, .vrt" = function() {
    changed("tmin", target("session.vrt"))
  },
  "fused, one session, .vrt" = function() fused_run(target("fused-session.vrt"))
))
future::plan(future::multisession, workers = workers)
# Workers that have loaded the packages, as in a session that has run once,
# and have each run strips of the call (its first strips in a fresh worker
# cost several times the later ones), on a band of the baseline's rows.
warm <- lapply(seq_len(workers), function(i) {
  future::future(loadNamespace("ombrelux"), seed = NULL)
})
invisible(lapply(warm, future::value))
band <- ext(-180, 180, 0, 30)
invisible(downscale_change(future$tmin, reference$tmin, crop(baseline$tmin, band),
                           filename = target("warm.vrt"), overwrite = TRUE))
worker_runs <- list(function() changed("tmin", target("workers.vrt")),
                    function() fused_run(target("fused-workers.vrt")))
names(worker_runs) <- sprintf(c("downscale_change(), tmin, %d workers, .vrt",
                                "fused, %d workers, .vrt"), workers)
compare(worker_runs)
future::plan(future::sequential)
stopifnot(same_layers(target("workers.vrt"), target("session.vrt")))
if (file.exists(target("fused-workers.vrt"))) {
  stopifnot(same_layers(target("fused-workers.vrt"), target("fused-session.vrt")))
}
clear()

cat("\nratios (medians)\n")
ratio <- function(label, a, b, goal = "") {
  r <- seconds(a) / seconds(b)
  if (is.na(r)) {
    cat(sprintf("  %-58s skipped\n", label))
  } else {
    cat(sprintf("  %-58s %5.2f %s\n", label, r, goal))
  }
}
ratio("ours / CDO, deflated NetCDF", "downscale_change(), tmin, .tif",
      "cdo add/remapbil/sub, nc4 deflate 1")
ratio("ours / CDO, plain NetCDF", "downscale_change(), tmin, .tif",
      "cdo add/remapbil/sub, plain nc")
ratio("two steps / bioclim() on fine files", "two steps: 3 x downscale_change(), bioclim(), .tif",
      "bioclim() alone, fine monthly files on disk, .tif")
ratio("fused / bioclim() on fine files", "fused, .tif",
      "bioclim() alone, fine monthly files on disk, .tif", "(target <= 1.3)")
ratio("fused / two steps", "fused, .tif",
      "two steps: 3 x downscale_change(), bioclim(), .tif", "(target <= 0.6)")
ratio(sprintf("downscale_change(): one session / %d workers", workers),
      "downscale_change(), tmin, one session, .vrt", names(worker_runs)[1L])
ratio(sprintf("fused: one session / %d workers", workers), "fused, one session, .vrt",
      names(worker_runs)[2L], "(target >= 5 with 15 workers)")
