# The one scheduler of the raster functions: tasks (a strip of blocks, a
# chunk of blocks of points) launched as futures, a task per worker under
# way at a time, polled without waiting. A task that fails stops the run
# with its error; a worker that dies stops it naming the task's rows and
# leaves the plan's workers started afresh; a worker that cannot load the
# package stops it saying how to mend its library path. After an error the
# tasks under way are waited for, so that no worker still writes into a
# folder about to be removed and the next call finds the workers free; after
# an interrupt they are cancelled or left behind, and the session returns at
# once.

# Workers to spread blocks over: those of the future plan when there are
# several and every input lives in files the workers reopen as the session
# reads them, else 1. One worker is asked first whether it reads the
# inputs' sampled cells as this session does (see engine_inputs.R); one
# that cannot answer (it cannot load the package, say) is left to the run,
# which says why. A batchtools plan is not asked: each question would be a
# job of its own, and each task checks the same cells anyway.
block_workers <- function(inputs, nrows) {
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  n <- future::nbrOfWorkers()
  if (n <= 1) return(1L)
  if (!all(vapply(inputs, reopens_alike, logical(1)))) return(1L)
  if (!on_batchtools() && !workers_read_alike(inputs)) return(1L)
  as.integer(min(n, nrows, 256))
}

workers_read_alike <- function(inputs) {
  job <- serialize(list(recipes = lapply(inputs, input_recipe), wd = getwd()), NULL)
  said <- tryCatch({
    f <- future::future(as.call(list(reading_on_worker, job)), substitute = FALSE,
                        globals = FALSE, packages = "ombrelux", seed = NULL)
    future::value(f)
  }, error = function(e) NULL)
  is.null(said) || !any(said == "unlike")
}

# What every task of a run shares, serialized once for all of them: the
# inputs as the recipes each worker reopens them from, the function that
# runs a task on a worker, called as work(inputs, task, context), and the
# `context` it is given.
worker_job <- function(inputs, work, context) {
  serialize(list(recipes = lapply(inputs, input_recipe), wd = getwd(),
                 work = work, context = context), NULL)
}

# On a worker, in the session's working directory: reopens the job's
# inputs, checks that they read as in the session, starts reading them and
# runs one task. `fn` names the function called, for errors.
run_task <- function(job, task, fn) {
  job <- unserialize(job)
  restore <- in_folder(job$wd)
  on.exit(restore())
  inputs <- reopen_inputs(job$recipes, fn)
  opened <- open_inputs(inputs)
  on.exit(stop_reading(opened), add = TRUE, after = FALSE)
  job$work(inputs, task, job$context)
}

# Runs the tasks on the workers, handing each value to keep(i, value) as it
# comes, so the session only hands out tasks and gathers their results.
# `what` names each task's rows for errors, `size` counts its blocks for the
# progress bar.
run_on_workers <- function(job, tasks, workers, fn, what, size, keep,
                           wopt = list()) {
  # The call carries its function and arguments as values: a future given
  # its globals as a list takes tens of milliseconds to launch with older
  # future releases, one this way, and the session launches every task.
  launch <- function(i) {
    future::future(as.call(list(run_task, job, tasks[[i]], fn)),
                   substitute = FALSE, globals = FALSE, packages = "ombrelux",
                   seed = NULL)
  }
  bar <- progress_bar(sum(size), wopt)
  # The plan is asked once: asking is a call to the scheduler on some plans.
  interval <- poll_interval()
  under_way <- list()
  end_run <- batchtools_run(fn)
  interrupted <- FALSE
  on.exit({
    if (!is.null(bar)) close(bar)
    if (interrupted) abandon(under_way, fn) else wait_for(under_way)
    end_run()
  })
  finished <- 0
  next_task <- 1L
  withCallingHandlers(
    interrupt = function(i) interrupted <<- TRUE,
    while (next_task <= length(tasks) || length(under_way) > 0L) {
      while (next_task <= length(tasks) && length(under_way) < workers) {
        f <- tryCatch(launch(next_task), FutureError = function(e) e)
        if (inherits(f, "FutureError")) {
          # A worker found dead on launch: name the task it was running.
          polled <- lapply(under_way, function(u) poll_task(u$future))
          dead <- which(vapply(polled, `[[`, "", "state") == "died")
          if (length(dead) == 0L) {
            task_failed(list(state = "died", error = f), what[next_task],
                        under_way, fn)
          }
          i <- under_way[[dead[1L]]]$i
          under_way <- under_way[-dead]
          task_failed(polled[[dead[1L]]], what[i], under_way, fn)
        }
        under_way[[length(under_way) + 1L]] <- list(i = next_task, future = f)
        next_task <- next_task + 1L
      }
      polled <- lapply(under_way, function(u) poll_task(u$future))
      state <- vapply(polled, `[[`, "", "state")
      if (all(state == "running")) {
        Sys.sleep(interval)
        next
      }
      failed <- which(state != "running" & state != "done")
      if (length(failed) > 0L) {
        k <- failed[1L]
        i <- under_way[[k]]$i
        under_way <- under_way[-failed]
        task_failed(polled[[k]], what[i], under_way, fn)
      }
      for (k in which(state == "done")) {
        i <- under_way[[k]]$i
        keep(i, polled[[k]]$value)
        finished <- finished + size[i]
      }
      if (!is.null(bar)) utils::setTxtProgressBar(bar, finished)
      under_way <- under_way[state == "running"]
    }
  )
  invisible()
}

wait_for <- function(under_way) {
  for (u in under_way) suppressWarnings(try(future::value(u$future), silent = TRUE))
}

# After an interrupt nothing is waited for: a task may have minutes to go,
# and a worker that had the interrupt too (Ctrl-C in a terminal reaches the
# workers it started) drops its task and never answers. The tasks are
# cancelled where future can cancel; where tasks are left running, the
# plan's workers are started afresh, so that the next call finds them free.
# A task that runs on writes nowhere: its part's folder is gone by then.
abandon <- function(under_way, fn) {
  can_cancel <- "cancel" %in% getNamespaceExports("future")
  if (can_cancel) {
    cancel <- getExportedValue("future", "cancel")
    for (u in under_way) try(cancel(u$future, interrupt = TRUE), silent = TRUE)
  }
  # Collected now, or future warns of them in the next call.
  ended <- vapply(under_way, function(u) {
    isTRUE(tryCatch(future::resolved(u$future), error = function(e) TRUE))
  }, logical(1))
  wait_for(under_way[ended])
  then <- if (length(under_way) == 0L) {
    ""
  } else if (can_cancel) {
    "; the tasks under way on the workers were cancelled"
  } else if (all(ended)) {
    ""
  } else if (restart_workers()) {
    "; the workers of the future plan were started afresh"
  } else {
    "; start the workers afresh with `p <- future::plan(\"list\"); future::plan(p)` before the next call"
  }
  message(sprintf("%s(): the run was interrupted%s.", fn, then))
}

# A task's state without waiting: "running", "done" (with its value),
# "failed" (with the error) or "died" (its worker is gone). An error while
# the result is fetched is the end of the worker or its job, whatever its
# class (a batchtools job cancelled early has no log to read); an error in
# the value is the task's own.
poll_task <- function(f) {
  fetched <- tryCatch({
    if (!future::resolved(f)) return(list(state = "running"))
    future::result(f)
    NULL
  }, error = function(e) list(state = "died", error = e))
  if (!is.null(fetched)) return(fetched)
  tryCatch(list(state = "done", value = future::value(f)),
           FutureError = function(e) list(state = "died", error = e),
           error = function(e) list(state = "failed", error = e))
}

# Stops with an error from the package that names the task's rows, `what`.
# A worker that died leaves the plan's workers broken: once the other tasks
# under way are finished they are started afresh, so that the next call
# works. A worker that cannot load the package is alive and stays as it is.
task_failed <- function(polled, what, under_way, fn) {
  e <- polled$error
  if (polled$state == "failed") {
    if (inherits(e, "ombrelux_error")) stop(e)
    stop_in(fn, sprintf("computing %s on a worker failed: %s", what,
                        conditionMessage(e)))
  }
  # A batchtools job is a fresh one for each future: no worker to restart.
  if (on_batchtools()) batchtools_failed(e, what, fn)
  missing <- missing_package(e)
  if (!is.na(missing)) cannot_load(missing, fn)
  wait_for(under_way)
  then <- if (restart_workers()) {
    " The workers of the future plan have been started afresh."
  } else {
    " Start the workers afresh with `p <- future::plan(\"list\"); future::plan(p)` before the next call."
  }
  stop_in(fn, sprintf("a worker died while computing %s (%s).%s", what,
                      died_reason(e), then))
}

# Set again, the plan replaces its workers; evaluated first, since plan()
# reads an unevaluated argument as the strategy itself. FALSE when that
# fails.
restart_workers <- function() {
  tryCatch({
    strategies <- future::plan("list")
    future::plan(strategies)
    TRUE
  }, error = function(e) FALSE)
}

# The package that loadNamespace() says is missing in a worker's error (in
# English, or in this session's language, which the workers share), or NA.
missing_package <- function(e) {
  said <- conditionMessage(e)
  forms <- unique(c("there is no package called %s",
                    gettext("there is no package called %s", domain = "R-base")))
  for (form in forms) {
    at <- regexpr(sub("%s.*", "", form), said, fixed = TRUE)
    if (at < 0) next
    rest <- substring(said, at + attr(at, "match.length"))
    name <- regmatches(rest, regexpr("[[:alpha:]][[:alnum:].]*[[:alnum:]]", rest))
    if (length(name) == 1L) return(name)
  }
  NA_character_
}

# The workers start with their own library path, which need not hold the
# folder this session loaded the package (or one it imports) from.
cannot_load <- function(missing, fn) {
  what <- if (missing == "ombrelux") "ombrelux" else sprintf("%s, which ombrelux needs", missing)
  from <- find.package(missing, quiet = TRUE)
  fix <- if (length(from) == 1L) {
    sprintf("This session loaded it from %s: put that folder on the workers' library path, in R_LIBS or in .libPaths() before the plan starts its workers.",
            dirname(from))
  } else {
    sprintf("Install %s in a library on the workers' library path.", missing)
  }
  stop_in(fn, sprintf("the workers of the future plan cannot load the package %s. %s",
                      what, fix))
}
