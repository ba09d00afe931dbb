# Runs fn(...) in a fresh R that loads this build of the package, so that a
# crash fails the test instead of ending the run. Returns the exit status,
# fn's value and what the child printed on stderr (and on stdout too, with
# `stdout = TRUE`). With `new_group = TRUE` the child leads a process group
# of its own (setsid), so that it may interrupt itself and the workers it
# starts as Ctrl-C in a terminal does, reaching no other process.
run_in_child <- function(fn, ..., stdout = FALSE, timeout = 300, new_group = FALSE) {
  dir <- tempfile("child")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  environment(fn) <- globalenv()
  saveRDS(list(fn = fn, args = list(...)), file.path(dir, "call.rds"))
  value_path <- file.path(dir, "value.rds")
  script <- file.path(dir, "child.R")
  pkg <- find.package("ombrelux")
  writeLines(c(
    sprintf('stopifnot(normalizePath(find.package("ombrelux")) == %s)',
            deparse(normalizePath(pkg))),
    'invisible(loadNamespace("ombrelux"))',
    sprintf("call <- readRDS(%s)", deparse(file.path(dir, "call.rds"))),
    sprintf("saveRDS(do.call(call$fn, call$args), %s)", deparse(value_path))
  ), script)
  libs <- paste(unique(c(dirname(pkg), .libPaths())), collapse = .Platform$path.sep)
  out <- file.path(dir, "output.txt")
  command <- c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script))
  if (new_group) command <- c(Sys.which("setsid"), command)
  status <- system2(command[1L], command[-1L],
                    stdout = if (stdout) out else FALSE, stderr = out,
                    env = paste0("R_LIBS=", shQuote(libs)), timeout = timeout)
  list(status = status, value = if (file.exists(value_path)) readRDS(value_path),
       output = readLines(out, warn = FALSE))
}
