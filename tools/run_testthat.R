# Runs tests/testthat against the installed package and writes the counts of
# passed, failed and skipped expectations to the file named by the argument.
# OMBRELUX_TEST_FILES, when set, names the files to run ("stats climate").
out <- commandArgs(trailingOnly = TRUE)[1]
files <- strsplit(trimws(Sys.getenv("OMBRELUX_TEST_FILES")), " +")[[1]]
filter <- if (length(files)) paste0("^(", paste(files, collapse = "|"), ")$")
library(testthat)
library(ombrelux)

# Counts every result as it is reported: the results test_dir() returns leave
# out a skip at the top of a file, which skips the whole file.
CountReporter <- R6::R6Class("CountReporter", inherit = Reporter,
  public = list(
    counts = c(passed = 0, failed = 0, skipped = 0),
    add_result = function(context, test, result) {
      kind <- if (inherits(result, "expectation_success")) "passed"
        else if (inherits(result, c("expectation_failure", "expectation_error"))) "failed"
        else if (inherits(result, "expectation_skip")) "skipped"
      if (!is.null(kind)) self$counts[kind] <- self$counts[kind] + 1
    }
  )
)

# Where the terminal cannot redraw a line (a log, CI), the spinner would
# print a line per update: then only each file's closing line shows.
update_interval <- if (cli::is_dynamic_tty()) 0.1 else Inf
progress <- ProgressReporter$new(show_praise = FALSE,
                                 update_interval = update_interval)
counter <- CountReporter$new()
testthat::test_dir("tests/testthat", filter = filter,
                   package = "ombrelux",
                   load_package = "installed",
                   reporter = MultiReporter$new(list(progress, counter)),
                   stop_on_failure = FALSE)
writeLines(paste(counter$counts, collapse = " "), out)
