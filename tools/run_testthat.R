# Runs tests/testthat against the installed package and writes the counts of
# passed, failed and skipped expectations to the file named by the argument.
# OMBRELUX_TEST_FILES, when set, names the files to run ("stats climate").
out <- commandArgs(trailingOnly = TRUE)[1]
files <- strsplit(trimws(Sys.getenv("OMBRELUX_TEST_FILES")), " +")[[1]]
filter <- if (length(files)) paste0("^(", paste(files, collapse = "|"), ")$")
library(testthat)
library(ombrelux)
# Where the terminal cannot redraw a line (a log, CI), the spinner would
# print a line per update: then only each file's closing line shows.
update_interval <- if (cli::is_dynamic_tty()) 0.1 else Inf
reporter <- ProgressReporter$new(show_praise = FALSE,
                                 update_interval = update_interval)
results <- testthat::test_dir("tests/testthat", filter = filter,
                              package = "ombrelux",
                              load_package = "installed",
                              reporter = reporter,
                              stop_on_failure = FALSE)
expectations <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], character(1))
}))
passed <- sum(expectations == "expectation_success")
failed <- sum(expectations %in% c("expectation_failure", "expectation_error"))
skipped <- sum(expectations == "expectation_skip")
writeLines(paste(passed, failed, skipped), out)
