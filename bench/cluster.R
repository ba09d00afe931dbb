# bioclim() on the global 5' grid of bench/raster.R (2160 x 4320 cells,
# about a quarter land) to a .vrt, as Slurm jobs through future.batchtools
# against multisession workers with the same count; and what one job costs
# from submission to completion, empty and loading the package, so that the
# scheduler's share of a strip can be read off.
#
# Usage, on the cluster tools/local_slurm.sh starts (or any Slurm whose
# nodes see this folder and the cache under the same paths):
#   eval "$(sh tools/local_slurm.sh start)"
#   R_LIBS=.lib Rscript bench/cluster.R [runs] [workers]
# The grid is made once, by bench/raster.R's own generator, into
# ~/.cache/ombrelux/bench/grid-5min (never committed).
suppressMessages(library(ombrelux))
library(terra)
stopifnot(requireNamespace("future.batchtools", quietly = TRUE))

argv <- commandArgs(trailingOnly = TRUE)
runs <- if (length(argv) >= 1L) as.integer(argv[[1L]]) else 3L
workers <- if (length(argv) >= 2L) as.integer(argv[[2L]]) else 8L
terraOptions(progress = 0)

# The global grid of bench/raster.R, made by the same generator.
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
})
source(file.path(script_dir, "global_grid.R"))
cache <- path.expand("~/.cache/ombrelux/bench")
grid_dir <- file.path(cache, "grid-5min")
out_dir <- file.path(cache, "out-cluster")
dir.create(grid_dir, recursive = TRUE, showWarnings = FALSE)
dir.create(out_dir, showWarnings = FALSE)
files <- make_grid(grid_dir)
r <- lapply(files, rast)

# batchtools asks Slurm for the jobs of $USER, unset in some containers.
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["effective_user"]])
# The registries go where the jobs can read them: beside the results.
options(future.cache.path = file.path(out_dir, ".future"))
template <- system.file("batchtools", "slurm.tmpl", package = "ombrelux")
slurm <- function() {
  future::plan(future.batchtools::batchtools_slurm, template = template,
               workers = workers, resources = list(ncpus = 1, memory = "2G"))
}
multisession <- function() {
  future::plan(future::multisession, workers = workers)
  # Workers that have loaded the packages, as in a session that has run once.
  warm <- lapply(seq_len(workers), function(i) {
    future::future(loadNamespace("ombrelux"), seed = NULL)
  })
  invisible(lapply(warm, future::value))
}

cat(sprintf("bioclim() on %d x %d cells, %d workers; %d cores; median of %d runs\n",
            nrow(r$tmin), ncol(r$tmin), workers, parallel::detectCores(), runs))
cat(sprintf("%s, future %s, future.batchtools %s, batchtools %s, %s\n",
            R.version.string, packageVersion("future"),
            packageVersion("future.batchtools"), packageVersion("batchtools"),
            system2("sinfo", "--version", stdout = TRUE)))

# One job's life as the session and the job see it: submitted, started
# (the job's R is up), finished, and its value back in the session.
job_times <- function(load_package) {
  submitted <- Sys.time()
  f <- future::future({
    started <- Sys.time()
    if (load_package) for (p in c("terra", "ombrelux")) loadNamespace(p)
    c(started = started, finished = Sys.time())
  }, globals = list(load_package = load_package), seed = NULL)
  seen <- future::value(f)
  back <- Sys.time()
  c(to_start = as.numeric(seen[["started"]] - submitted, units = "secs"),
    in_job = as.numeric(seen[["finished"]] - seen[["started"]], units = "secs"),
    to_back = as.numeric(back - seen[["finished"]], units = "secs"),
    total = as.numeric(back - submitted, units = "secs"))
}

slurm()
cat("\none job, submission to completion (median of", runs, "):\n")
for (load in c(FALSE, TRUE)) {
  t <- apply(vapply(seq_len(runs), function(i) job_times(load), numeric(4)), 1, median)
  cat(sprintf("  %-22s %5.2f s: %5.2f s to start, %5.2f s in the job, %5.2f s back\n",
              if (load) "loading terra, ombrelux" else "empty", t[["total"]],
              t[["to_start"]], t[["in_job"]], t[["to_back"]]))
}

vrt <- file.path(out_dir, "bio.vrt")
ours <- function() {
  bioclim(r$tmin, r$tmax, r$prec, filename = vrt, overwrite = TRUE,
          datatype = "FLT4S")
}
future::plan(future::sequential)
invisible(ours())
reference <- values(rast(vrt), mat = FALSE)
parts <- function() {
  length(list.files(sub("\\.vrt$", "_parts", vrt), pattern = "\\.tif$"))
}

# The two alternate, so that both see the same load on a shared machine.
times <- matrix(NA_real_, runs, 2, dimnames = list(NULL, c("slurm", "multisession")))
strips <- c(slurm = NA, multisession = NA)
for (i in seq_len(runs)) {
  for (how in c("slurm", "multisession")) {
    if (how == "slurm") slurm() else multisession()
    times[i, how] <- system.time(ours())[["elapsed"]]
    stopifnot(identical(values(rast(vrt), mat = FALSE), reference))
    strips[[how]] <- parts()
  }
}
future::plan(future::sequential)
m <- apply(times, 2, median)
cat("\nbioclim() to a .vrt:\n")
cat(sprintf("  %-22s %6.2f s, %d strips (runs: %s)\n", c("Slurm jobs", "multisession"), m,
            strips, apply(times, 2, function(t) paste(sprintf("%.1f", t), collapse = " "))))
cat(sprintf("  Slurm / multisession: %.2f\n", m[["slurm"]] / m[["multisession"]]))
unlink(list.files(out_dir, full.names = TRUE, all.files = TRUE, no.. = TRUE),
       recursive = TRUE)
