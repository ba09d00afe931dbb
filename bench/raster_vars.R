# bioclim() on the global 5' grid of bench/raster.R in one session: a few
# chosen variables against all 19, each to a single-precision GeoTIFF. The
# chosen variables read only the inputs they need; the target for
# vars = c(1, 12) is at most 0.5 x the time of all 19.
#
# Usage: R_LIBS=.lib Rscript bench/raster_vars.R [rounds]
suppressMessages(library(ombrelux))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "global_grid.R"))

argv <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(argv) >= 1L) as.integer(argv[1L]) else 3L
cache <- path.expand("~/.cache/ombrelux/bench")
out_dir <- file.path(cache, "out")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
terraOptions(progress = 0)
future::plan(future::sequential)

files <- make_grid(file.path(cache, "grid-5min"))
r <- lapply(files, rast)
cat(sprintf("grid: %d x %d cells; %d cores; medians of %d interleaved rounds\n",
            nrow(r$tmin), ncol(r$tmin), parallel::detectCores(), rounds))

calls <- list(
  `all 19` = list(),
  `vars = c(1, 12)` = list(vars = c(1, 12)),
  `vars = 12:17` = list(vars = 12:17),
  `quarter = "calendar"` = list(quarter = "calendar")
)
run <- function(choice) {
  target <- file.path(out_dir, "bio_vars.tif")
  args <- c(list(r$tmin, r$tmax, r$prec, filename = target, overwrite = TRUE,
                 datatype = "FLT4S"), choice)
  seconds <- system.time(do.call(bioclim, args))[["elapsed"]]
  unlink(target)
  seconds
}
times <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
for (i in seq_len(rounds)) {
  for (k in sample(names(calls))) {
    invisible(gc())
    times[i, k] <- run(calls[[k]])
  }
}
med <- apply(times, 2, stats::median)
for (k in names(calls)) {
  target <- if (k == "vars = c(1, 12)") " (target <= 0.5)" else ""
  cat(sprintf("  %-22s %6.2f s  %.3f x all 19%s\n", k, med[[k]],
              med[[k]] / med[["all 19"]], target))
}
