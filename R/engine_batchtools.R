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
batchtools_run <- function(fn) {
  if (!on_batchtools()) return(function() invisible())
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
  function() {
    options(old)
    if (user_unset) Sys.unsetenv("USER")
    unlink(folder, recursive = TRUE)
    invisible()
  }
}

# Why a worker died, in a line: future's first (which names the worker),
# or for a batchtools job the scheduler's own word from the job's log, such
# as Slurm's "*** JOB 12 ON node1 CANCELLED AT ... ***" (the registry that
# future names is removed by the time the message is read).
died_reason <- function(e) {
  message <- conditionMessage(e)
  if (!inherits(e, "BatchtoolsFutureError")) {
    return(sub("[.]?\\s*(Post-mortem|\n).*", "", message))
  }
  lines <- trimws(strsplit(message, "\n", fixed = TRUE)[[1L]])
  said <- grep("\\*\\*\\*.*\\*\\*\\*|oom[- ]kill|out of memory", lines,
               ignore.case = TRUE, value = TRUE)
  paste0("its batchtools job ended without a result",
         if (length(said)) paste0(": ", said[length(said)]))
}
