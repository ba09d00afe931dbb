# Runs whose workers are batchtools jobs (future.batchtools, on Slurm or
# another scheduler): each task costs a round trip through the scheduler and
# leaves a registry folder behind, and asking whether a job is done costs a
# call to the scheduler, so such runs take few large strips, poll slowly and
# keep their registries in a folder of their own that goes when they end.

# TRUE when the future plan submits each future as a batchtools job.
on_batchtools <- function() {
  requireNamespace("future", quietly = TRUE) &&
    inherits(future::plan(), "batchtools")
}

# Seconds between two looks at the tasks under way: each look at a batchtools
# job asks the scheduler, which a busy loop would flood.
poll_interval <- function() {
  if (on_batchtools()) 0.5 else 0.005
}

# Sets up a run on a batchtools plan and returns the function that undoes
# it, for on.exit(); on other plans, one that does nothing. The run's
# registries go to a fresh folder inside `future.cache.path`, which a
# cluster's users point at its shared file system, and are removed with it
# however the run ends (future.batchtools keeps those of failed jobs).
# batchtools asks squeue about the jobs of $USER: where USER is unset (a
# container, cron), every job would look finished before it ran.
# A job starts a fresh R with the library path of the node's login, not
# this session's `.libPaths()`; sbatch hands a job the environment it was
# called in, so R_LIBS carries the session's path to jobs of any template.
batchtools_run <- function(fn) {
  if (!on_batchtools()) return(function() invisible())
  # future.batchtools counts a job that died as a busy worker for the rest
  # of the session; with none free the first launch would wait for ever.
  free <- tryCatch(future::nbrOfFreeWorkers(), error = function(e) NA)
  if (identical(as.numeric(free), 0)) {
    stop_in(fn, sprintf("future.batchtools counts all %d workers of the plan as busy: with jobs that died earlier in this session, or futures of your own still running. Start R afresh, or wait for those futures, before the next call.",
                        future::nbrOfWorkers()))
  }
  root <- getOption("future.cache.path", ".future")
  dir.create(root, recursive = TRUE, showWarnings = FALSE)
  folder <- tempfile("ombrelux-run-", normalizePath(root, mustWork = FALSE))
  if (!dir.create(folder, showWarnings = FALSE)) {
    stop_in(fn, sprintf("cannot make a folder for the batchtools registries in %s; set `options(future.cache.path = )` to a folder the cluster shares that you may write to.",
                        root))
  }
  old <- options(future.cache.path = folder, future.delete = TRUE)
  user_unset <- !nzchar(Sys.getenv("USER"))
  if (user_unset) Sys.setenv(USER = Sys.info()[["effective_user"]])
  old_libs <- Sys.getenv("R_LIBS", unset = NA)
  libs <- job_libraries()
  if (nzchar(libs)) Sys.setenv(R_LIBS = libs)
  function() {
    options(old)
    if (user_unset) Sys.unsetenv("USER")
    if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs)
    unlink(folder, recursive = TRUE)
    invisible()
  }
}

# The session's library path as R_LIBS spells it, without R's own base
# library: a job's R adds its own, and a node that runs another R version
# must not load base packages built for this one.
job_libraries <- function() {
  paste(setdiff(.libPaths(), .Library), collapse = .Platform$path.sep)
}

# Stops the run for a batchtools job that was not submitted or ended
# without a result, with the reason in its own words: the message of the
# Slurm command that failed, the error of the job's R, or the last lines of
# the job's log (read now: the registry that holds it goes with the run).
batchtools_failed <- function(e, what, fn) {
  said <- conditionMessage(e)
  lines <- function(x) {
    x <- trimws(strsplit(x, "\n", fixed = TRUE)[[1L]])
    x[nzchar(x)]
  }
  if (grepl("^Failed to submit", said)) {
    reason <- sub("^.*?The reason was: ", "", said)
    reason <- sub("\\s*TROUBLESHOOTING INFORMATION:.*$", "", reason)
    # sbatch's own words, or those of squeue, asked first for free slots.
    output <- regmatches(reason, regexec("Output: '(.*)'$", reason))[[1L]]
    if (length(output) == 2L) {
      reason <- output[2L]
    } else {
      reason <- sub("(?s)^.*?\noutput:\n", "", reason, perl = TRUE)
    }
    stop_in(fn, sprintf("the batchtools job for %s could not be submitted:\n%s%s",
                        what, indented(tail(lines(reason), 5L)),
                        slurm_conf_hint(reason)))
  }
  if (grepl("captured by batchtools: ", said, fixed = TRUE)) {
    reason <- sub("^.*?captured by batchtools: ", "", said)
    reason <- gsub("^[\u2018']|[\u2019']$", "", trimws(reason))
    missing <- regmatches(reason, regexec("Failed to load packages: ([[:alnum:]._, ]+)", reason))[[1L]]
    if (length(missing) == 2L) {
      stop_in(fn, sprintf("the batchtools job for %s could not load the package %s (%s). %s",
                          what, trimws(missing[2L]), reason, job_library_fix()))
    }
    stop_in(fn, sprintf("the batchtools job for %s failed before it computed them: %s",
                        what, reason))
  }
  if (grepl("The last few lines of the logged output:", said, fixed = TRUE)) {
    log <- lines(sub("^.*?The last few lines of the logged output:", "", said))
    # batchtools' own lines, and R's as it attaches packages, say only how
    # far the job got.
    own <- log[!grepl("^(### \\[bt\\]|Loading required package)", log)]
    last <- if (length(own)) tail(own, 3L) else tail(log, 1L)
    fix <- if (any(grepl("there is no package called", last, fixed = TRUE))) {
      paste0(" ", job_library_fix())
    } else ""
    stop_in(fn, sprintf("a worker died while computing %s (its batchtools job ended without a result). The last lines of its log:\n%s%s",
                        what, indented(last), fix))
  }
  if (grepl("No logged output exist", said, fixed = TRUE)) {
    stop_in(fn, sprintf("a worker died while computing %s (its batchtools job ended without a result, and left no log: it was cancelled before it started, or its node cannot write to the folder `future.cache.path` names, which the nodes must share).",
                        what))
  }
  stop_in(fn, sprintf("a worker died while computing %s (its batchtools job ended without a result: %s).",
                      what, lines(said)[1L]))
}

indented <- function(lines) paste0("  ", lines, collapse = "\n")

# Slurm's commands find the cluster through SLURM_CONF, else a default
# file or DNS; when they found none, say what SLURM_CONF holds.
slurm_conf_hint <- function(reason) {
  if (!grepl("config", reason, ignore.case = TRUE)) return("")
  conf <- Sys.getenv("SLURM_CONF")
  if (!nzchar(conf)) {
    "\nSLURM_CONF is not set in this session: set it to the cluster's slurm.conf, in the shell that starts R or with Sys.setenv(SLURM_CONF = )."
  } else if (!file.exists(conf)) {
    sprintf("\nSLURM_CONF names %s, which does not exist: set it to the cluster's slurm.conf.",
            conf)
  } else ""
}

# What to do when a job's R cannot load a package this session loaded.
job_library_fix <- function() {
  sprintf("The jobs are given this session's library path in R_LIBS (%s): those folders must be on a file system the nodes share, under the same paths, and a job template of your own that sets R_LIBS, or whose jobs start with `--export=NONE`, must export it as the package's template does.",
          job_libraries())
}

# Why a worker of another plan died, in a line: future's first, which
# names the worker.
died_reason <- function(e) {
  sub("[.]?\\s*(Post-mortem|\n).*", "", conditionMessage(e))
}
