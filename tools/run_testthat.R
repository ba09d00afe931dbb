# Runs tests/testthat against the installed package and writes the counts of
# passed, failed and skipped expectations to the file named by the argument.
out <- commandArgs(trailingOnly = TRUE)[1]
library(testthat)
library(ombrelux)
results <- testthat::test_dir("tests/testthat", package = "ombrelux",
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
expectations <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], character(1))
}))
passed <- sum(expectations == "expectation_success")
failed <- sum(expectations %in% c("expectation_failure", "expectation_error"))
skipped <- sum(expectations == "expectation_skip")
writeLines(paste(passed, failed, skipped), out)
