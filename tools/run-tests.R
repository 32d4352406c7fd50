# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed" (expectations), exiting non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# The developers' suite runs the heavy cases that a CRAN check leaves out.
Sys.setenv(NOT_CRAN = "true")
results <- test_dir("tests/testthat", package = "Quorvane", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE),
                    stop_on_failure = FALSE, stop_on_warning = FALSE)
# Counted from the expectations themselves: testthat's summary data frame
# counts an error raised inside expect_error() (a condition of another class
# than the one expected) neither as failed nor as an error, and such a run
# would report no failure.
kinds <- vapply(unlist(lapply(results, `[[`, "results"), recursive = FALSE),
                function(e) class(e)[1L], character(1))
failed <- sum(kinds %in% c("expectation_failure", "expectation_error"))
passed <- sum(kinds == "expectation_success")
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
