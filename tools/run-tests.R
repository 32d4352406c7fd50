# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed" (expectations), exiting non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# The developers' suite runs the heavy cases that a CRAN check leaves out.
Sys.setenv(NOT_CRAN = "true")
results <- test_dir("tests/testthat", package = "Quorvane", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE),
                    stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
