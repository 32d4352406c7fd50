# Benchmarks of the model-fitting workflow, each beside the selected inverse of
# the same matrix measured in the same run, on the 244 x 244 lattice
# (n = 59,536) with the precision Q = tau (R + kappa I), R the lattice's
# Laplacian:
#   - trace_product() with the two derivatives dQ/dtau and dQ/dkappa;
#   - combination_variances() for 100,000 projector rows of 3 entries (linear
#     interpolation in a triangle of the lattice, the projector's pairs added
#     with selinv(Q, pattern = crossprod(A))) and for 100 aggregate rows of
#     5,000 entries (block means, by solves), and for 10,000 random rows of 3
#     entries, in lattice cells (from the object and from the matrix) and
#     anywhere (from the object), against selinv(Q);
#   - update() against a fresh selinv() at new parameter values.
# Figures are medians of several repetitions (CPU time); each repetition times
# the reference and ours back to back, and the ratio is the median of theirs.
# The figures go to the record of the latest run, bench/latest.csv (common.R).
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/workflow-calls.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

k <- 244
n <- k * k
id <- matrix(seq_len(n), k, k)
R <- lattice_precision(k, shift = 0)
precision <- function(tau, kappa) tau * (R + kappa * Diagonal(n))
Q <- precision(2, 0.1)
dQ <- list(tau = precision(1, 0.1), kappa = 2 * Diagonal(n))

# Projector: a random point in the lower-left triangle of a random lattice cell,
# with its barycentric weights on the triangle's three nodes.
set.seed(1)
m <- 100000
r <- sample.int(k - 1, m, TRUE)
c <- sample.int(k - 1, m, TRUE)
u <- runif(m)
w <- runif(m) * (1 - u)
A_proj <- sparseMatrix(i = rep(seq_len(m), 3),
                       j = c(id[cbind(r, c)], id[cbind(r + 1, c)], id[cbind(r, c + 1)]),
                       x = c(1 - u - w, u, w), dims = c(m, n))

# Aggregates: means over 100 random 50 x 100 blocks of the lattice.
blocks <- lapply(seq_len(100), function(b) {
  r0 <- sample.int(k - 50, 1)
  c0 <- sample.int(k - 100, 1)
  c(id[r0 + 0:49, c0 + 0:99])
})
A_agg <- sparseMatrix(i = rep(seq_along(blocks), lengths(blocks)), j = unlist(blocks),
                      x = 1 / 5000, dims = c(100, n))

# Random combinations of 3 coordinates with random weights: 3 of the 4
# corners of a random lattice cell (two of them diagonal to each other, a
# pair off the matrix's pattern), and 3 coordinates anywhere.
m_random <- 10000
cr <- sample.int(k - 1, m_random, TRUE)
cc <- sample.int(k - 1, m_random, TRUE)
corners <- cbind(id[cbind(cr, cc)], id[cbind(cr + 1, cc)], id[cbind(cr, cc + 1)],
                 id[cbind(cr + 1, cc + 1)])
picked <- t(apply(corners, 1L, sample, 3L))
A_cell <- sparseMatrix(i = rep(seq_len(m_random), 3), j = c(picked), x = rnorm(3 * m_random),
                       dims = c(m_random, n))
A_any <- sparseMatrix(i = rep(seq_len(m_random), 3), j = c(replicate(m_random, sample.int(n, 3L))),
                      x = rnorm(3 * m_random), dims = c(m_random, n))

s <- selinv(Q)
sp <- selinv(Q, pattern = crossprod(A_proj))
off_pattern <- sum(!Quorvane:::on_factor_pattern(
  s, id[cbind(r + 1, c)], id[cbind(r, c + 1)]))
Q2 <- precision(3, 0.2)

# Each repetition times the reference and then ours, so that both see the
# same load; the ratio is the median of the per-repetition ratios. CPU time:
# every routine here runs on one thread, and on a shared machine the wall
# clock also counts the time other jobs hold the core.
paired <- function(ours, theirs, times = reps) {
  t <- vapply(seq_len(times), function(k) c(theirs = median_time(theirs, 1L, clock = "cpu"),
                                            ours = median_time(ours, 1L, clock = "cpu")), numeric(2))
  c(ours = median(t["ours", ]), theirs = median(t["theirs", ]),
    ratio = median(t["ours", ] / t["theirs", ]))
}
fresh <- function() selinv(Q)
fresh_pattern <- function() selinv(Q, pattern = crossprod(A_proj))
b_trace <- paired(function() trace_product(s, dQ), fresh)
b_proj <- paired(function() combination_variances(sp, A_proj), fresh_pattern)
b_agg <- paired(function() combination_variances(s, A_agg), fresh, times = min(reps, 3L))
b_cell_object <- paired(function() combination_variances(s, A_cell), fresh)
b_cell_matrix <- paired(function() combination_variances(Q, A_cell), fresh)
b_any <- paired(function() combination_variances(s, A_any), fresh, times = min(reps, 3L))
b_update <- paired(function() update(s, Q2), function() selinv(Q2))
b_pattern <- paired(fresh_pattern, fresh)
# What the two ratios above cannot go below: the lookups of the projector's
# 300,000 off-diagonal pairs alone, and Matrix's refactorization alone beside
# a first factorization (ordering, symbolic analysis and numeric).
pairs <- cbind(c(id[cbind(r, c)], id[cbind(r, c)], id[cbind(r + 1, c)]),
               c(id[cbind(r + 1, c)], id[cbind(r, c + 1)], id[cbind(r, c + 1)]))
M2 <- Quorvane:::as_precision(Q2)$matrix
b_lookups <- paired(function() selinv_entries(sp, pairs), fresh_pattern)
b_refactor <- paired(function() update(s$analysis$factor, M2),
                     function() { M <- M2; M@factors <- list(); Cholesky(M, LDL = FALSE, super = FALSE) })

# The answers the timings stand for, checked against identities.
check_trace <- trace_product(s, dQ)[["tau"]] - n / 2
check_update <- max(abs(marginal_variances(update(s, Q2)) - marginal_variances(selinv(Q2))))

ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
row <- function(routine, workload, b, versus)
  record_row(routine, workload, n, NA, b[["ours"]], "s", versus, b[["theirs"]],
             "ours / comparison", ordering, ratio = b[["ratio"]])
tab <- rbind(
  row("trace_product", "2-D lattice 244 x 244, 2 derivatives (dQ/dtau, dQ/dkappa)", b_trace, "selinv(Q)"),
  row("combination_variances", "2-D lattice 244 x 244, 100,000 projector rows of 3", b_proj,
      "selinv(Q, pattern)"),
  row("combination_variances", "2-D lattice 244 x 244, 100 aggregate rows of 5,000", b_agg, "selinv(Q)"),
  row("combination_variances", "2-D lattice 244 x 244, 10,000 random rows of 3 in lattice cells, from the object",
      b_cell_object, "selinv(Q)"),
  row("combination_variances", "2-D lattice 244 x 244, 10,000 random rows of 3 in lattice cells, from the matrix",
      b_cell_matrix, "selinv(Q)"),
  row("combination_variances", "2-D lattice 244 x 244, 10,000 random rows of 3 anywhere, from the object",
      b_any, "selinv(Q)"),
  row("update", "2-D lattice 244 x 244, new tau and kappa", b_update, "selinv(Q2)"),
  row("selinv(Q, pattern = crossprod(A))", "2-D lattice 244 x 244, projector pairs", b_pattern, "selinv(Q)"),
  row("floor: selinv_entries", "2-D lattice 244 x 244, the 300,000 projector pairs alone", b_lookups,
      "selinv(Q, pattern)"),
  row("floor: Matrix update(F, Q2)", "2-D lattice 244 x 244, refactorization alone", b_refactor,
      "Cholesky(Q2)"))

cat(sprintf("machine: %s; %s; Matrix %s; %d repetitions, medians of CPU time; load %s at the start\n",
            bench_machine(), R.version.string, format(packageVersion("Matrix")), reps, format(bench_load)))
cat(sprintf("n = %d; factor entries %s, with the projector's pattern %s (%s positions added); ",
            n, format(s$report$factor_entries, big.mark = ","),
            format(sp$report$factor_entries, big.mark = ","), format(sp$analysis$added, big.mark = ",")))
cat(sprintf("projector rows off the plain factor's pattern: %s of %s\n",
            format(off_pattern, big.mark = ","), format(m, big.mark = ",")))
cat(sprintf("checks: tr(Sigma dQ/dtau) - n/tau = %.2e; update vs fresh variances, max difference %.2e\n\n",
            check_trace, check_update))
options(width = 250)
print(tab[c("routine", "workload", "figure", "unit", "comparison", "comparison_figure", "ratio")],
      row.names = FALSE, right = FALSE)
record_results("workflow-calls.R", tab)
