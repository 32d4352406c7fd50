# End to end, from a fresh precision matrix to its marginal variances:
# marginal_variances(Q) against Takahashi_Davis(Q) of the CRAN package
# sparseinv (its own factorization, then its double-precision Takahashi
# kernel), in the same run, with the split of our time into ordering and
# factorization, reading the factor, and the selected inverse.
#
# Run from the package root, against an installed build, with sparseinv in a
# private library (never a dependency of the package; installed there when
# missing):
#   QUORVANE_BENCH_LIB=<lib for sparseinv> R_LIBS=<lib> Rscript bench/variances-end-to-end.R
# The figures go to the record of the latest run, bench/latest.csv (common.R).
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
if (!use_peer("sparseinv")) stop("sparseinv could not be installed into ", bench_lib)
data(wrld_1deg, package = "Matrix", envir = environment())
problems <- list(
  "2-D lattice 244 x 244" = function() car_precision(lattice_graph(c(244, 244)), 0.1),
  "3-D lattice 25^3" = function() car_precision(lattice_graph(c(25, 25, 25)), 0.1),
  "USCounties CAR" = function() car_precision(us_counties_graph(), 0.1),
  "wrld_1deg CAR" = function() car_precision(wrld_1deg, 0.1)
)

# A copy without Matrix's factor cache, so that every call factors afresh
# (Cholesky() caches its factor in the matrix object it is given).
fresh <- function(Q) {
  Q@factors <- list()
  Q
}

ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
rows <- list()
for (name in names(problems)) {
  Q <- problems[[name]]()
  ours <- median_time(function() marginal_variances(fresh(Q)))
  theirs <- median_time(function() diag(sparseinv::Takahashi_Davis(fresh(Q))))
  # The split: CHOLMOD's ordering and factorization, then ours on its factor.
  factor_time <- median_time(function() Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE))
  F <- Cholesky(Q, perm = TRUE, LDL = FALSE, super = FALSE)
  inverse_time <- median_time(function() selinv(F))
  s <- selinv(F)
  agree <- max(abs(marginal_variances(Q) - diag(sparseinv::Takahashi_Davis(Q))) / marginal_variances(Q))
  cat(sprintf("%s: largest relative difference from sparseinv's variances %.2e\n", name, agree))
  n <- nrow(Q)
  products <- s$report$inner_products
  rows[[length(rows) + 1L]] <- rbind(
    record_row("marginal_variances", name, n, products, ours, "s", "sparseinv Takahashi_Davis", theirs,
               "comparison / ours", ordering),
    # The split of ours: the factorization, which sparseinv pays too, and the rest.
    record_row("split: Cholesky", name, n, products, factor_time, "s", "marginal_variances", ours,
               "ours / comparison", ordering),
    record_row("split: selinv of the factor", name, n, products, inverse_time, "s", "marginal_variances",
               ours, "ours / comparison", ordering))
}
res <- do.call(rbind, rows)
cat(sprintf("machine: %s; %s; Matrix %s; sparseinv %s; %d repetitions, medians (elapsed); load %s at the start\n",
            bench_machine(), R.version.string, packageVersion("Matrix"), packageVersion("sparseinv"), reps,
            format(bench_load)))
options(width = 250)
print(res[c("routine", "workload", "n", "products", "figure", "unit", "comparison", "comparison_figure", "ratio")],
      row.names = FALSE, right = FALSE)
record_results("variances-end-to-end.R", res)
