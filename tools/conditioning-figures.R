# Figures of the cases where conditioning, not the model, limits the digits:
#
#   R_LIBS=<lib> Rscript tools/conditioning-figures.R
#
# 1. Combinations along the constraints: combination_variances() of
#    c * A_i + e_j and of pure constraint rows, on RW2 (n = 400, constant
#    and trend), ICAR (30 x 30, sum-to-zero) and BYM2 (two components),
#    against Var(x_j) from a refined dense reference (RW2 and BYM2) or the
#    graph Laplacian's pseudo-inverse column (ICAR).
# 2. A vague coordinate: a proper CAR (D - 0.75 W, 10 x 10) centred on an
#    intercept of prior precision delta, in both orderings: the object's
#    estimate beside the measured worst entry error (closed-form reference),
#    eliminated in the matrix's own order (perm = FALSE).
# 3. Nearly dependent constraint rows: an RW2 of length 400 under the
#    constant and the trend mixed by a factor m: estimate and measured error
#    against the unmixed constraints' answer.

root <- normalizePath(file.path(dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)))), ".."))
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(root, "inst", "models.R"))
source(file.path(root, "tests", "testthat", "helper-constrained-references.R"))
source(file.path(root, "tests", "testthat", "helper-conditioning.R"))
source(file.path(root, "tests", "testthat", "helper-models.R"))

cat("1. combination_variances() of c A_i + e_j, relative error against Var(x_j)\n")
R2 <- cr_symmetric(bdiag(cr_lattice_precision(4), cr_rw1_precision(3)))
comp <- c(rep(1, 16), rep(2, 3))
cases <- list(
  list(name = "RW2 n = 400", Q = cr_rw2_precision(400), A = rbind(1, seq_len(400))),
  list(name = "ICAR 30 x 30", Q = cr_lattice_precision(30), A = matrix(1, 1, 900)),
  list(name = "BYM2 19 areas", Q = cr_symmetric(bym2_precision(R2, tau = 2, phi = 0.6)), A = cbind(matrix(0, 2, 19), rbind(comp == 1, comp == 2) * 1)))
for (case in cases) {
  n <- nrow(case$Q)
  j <- n %/% 2L + 1L
  ref <- if (grepl("ICAR", case$name)) cr_laplacian_columns(case$Q, j)[j, 1L] else
    cr_constrained_dense(case$Q, case$A)[j, j]
  s <- selinv(case$Q, constraints = case$A)
  for (cc in c(1, 100, 1e4, 1e6)) {
    a <- cc * case$A[nrow(case$A), ]
    a[j] <- a[j] + 1
    v <- combination_variances(s, rbind(a))
    cat(sprintf("  %-14s c = %-6g %.3e\n", case$name, cc, abs(v - ref) / ref))
  }
  set.seed(1)
  pure <- rbind(3 * case$A[1, ] - 2 * case$A[nrow(case$A), ],
                crossprod(matrix(rnorm(5 * nrow(case$A)), nrow(case$A)), case$A))
  w <- combination_variances(s, pure)
  cat(sprintf("  %-14s pure constraint rows: min %g, max %g\n", case$name, min(w), max(w)))
}

cat("\n2. vague intercept: estimate and measured worst entry error (elimination in the matrix's order)\n")
for (first in c(FALSE, TRUE)) for (k in c(10, 17, 20, 24, 27, 30)) {
  m <- vague_intercept(2^-k, first = first)
  r <- tryCatch({
    s <- selinv(m$Q, perm = FALSE)
    sprintf("estimate %.2e  measured %.2e", s$accuracy, worst_entry_error(s, m$S))
  }, error = function(e) paste("refused:", class(e)[1L]))
  cat(sprintf("  delta = 2^-%d, intercept %-5s %s\n", k, if (first) "first" else "last", r))
}

cat("\n3. nearly dependent constraint rows (RW2, n = 400)\n")
Q <- cr_rw2_precision(400)
A <- rbind(1, seq_len(400))
v <- marginal_variances(selinv(Q, constraints = A))
for (m in c(1e2, 1e4, 1e5, 1e6, 1e7, 1e8)) {
  r <- tryCatch({
    s <- selinv(Q, constraints = matrix(c(1, 0, m, 1), 2) %*% A)
    sprintf("estimate %.2e  measured %.2e", s$accuracy, max(abs(marginal_variances(s) - v) / v))
  }, error = function(e) paste("refused:", class(e)[1L]))
  cat(sprintf("  m = %-6g %s\n", m, r))
}
