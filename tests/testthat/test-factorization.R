# Factoring a precision matrix: refusals that leave Matrix able to factor
# again, the choice between the simplicial and the supernodal factorization,
# and fill-reducing orderings given by the user.

# Runs R code in a fresh R process that loads this build of the package, and
# returns its exit status and its output.
run_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("R_LIBS=", shQuote(libs)), "R_TESTS=")))
  list(status = attr(out, "status") %||% 0L, output = out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("refused supernodal factorizations leave Matrix able to factor other matrices", {
  # A supernodal factorization of a matrix that is not positive definite,
  # left by a jump out of Matrix's warning, crashed R at a later supernodal
  # factorization of a matrix of another size (Matrix 1.5-3 and 1.6-5). The
  # sequence runs in a child process so that a crash fails this test
  # instead of ending the suite: refusals of a fresh matrix and of update()
  # under either ordering, each followed by factorizations of other sizes.
  child <- run_child(c(
    "suppressPackageStartupMessages({library(Matrix); library(Quorvane)})",
    "n <- 40",
    "d <- seq(0.5, 2, length.out = n)",
    "rw <- crossprod(diff(diag(n)))",
    "Q <- forceSymmetric(as(d * t(d * rw), 'CsparseMatrix'))",
    "set.seed(1)",
    "refused <- 0L",
    "for (round in 1:3) for (perm in c(TRUE, FALSE)) {",
    "  r <- tryCatch(selinv(Q, perm = perm, super = TRUE), quorvane_not_positive_definite_error = function(e) 1L)",
    "  refused <- refused + identical(r, 1L)",
    "  s <- selinv(Q, perm = perm, super = TRUE, constraints = rep(1, n))",
    "  s0 <- selinv(Q + Diagonal(n), perm = perm, super = TRUE)",
    "  r <- tryCatch(update(s0, Q), quorvane_not_positive_definite_error = function(e) 1L)",
    "  refused <- refused + identical(r, 1L)",
    "  for (k in c(10, 39, 80)) F <- Cholesky(crossprod(rsparsematrix(2 * k, k, 0.2)) + Diagonal(k), super = TRUE)",
    "}",
    "cat('refused', refused, '\\n')"))
  expect_identical(child$status, 0L, label = paste(child$output, collapse = "\n"))
  expect_identical(tail(child$output, 1L), "refused 12 ")
})
