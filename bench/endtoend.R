# End to end, from a fresh precision matrix to its marginal variances:
# marginal_variances(Q) against Takahashi_Davis(Q) of the CRAN package
# sparseinv (its own factorization, then its double-precision Takahashi
# kernel), in the same run, with the split of our time into ordering and
# factorization, reading the factor, and the selected inverse.
#
# Run from the package root, against an installed build, with sparseinv in a
# private library (never a dependency of the package):
#   QUORVANE_BENCH_LIB=<lib with sparseinv> R_LIBS=<lib> Rscript bench/endtoend.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
bench_lib <- Sys.getenv("QUORVANE_BENCH_LIB", file.path(Sys.getenv("HOME"), ".cache", "quorvane", "bench-lib"))
dir.create(bench_lib, recursive = TRUE, showWarnings = FALSE)
if (!requireNamespace("sparseinv", lib.loc = bench_lib, quietly = TRUE))
  install.packages("sparseinv", lib = bench_lib, repos = "https://cloud.r-project.org")
invisible(loadNamespace("sparseinv", lib.loc = bench_lib))

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
data(USCounties, package = "Matrix", envir = environment())
data(wrld_1deg, package = "Matrix", envir = environment())
problems <- list(
  "2-D lattice 244 x 244" = function() car_precision(lattice_graph(c(244, 244)), 0.1),
  "3-D lattice 25^3" = function() car_precision(lattice_graph(c(25, 25, 25)), 0.1),
  "USCounties CAR" = function() car_precision(USCounties, 0.1),
  "wrld_1deg CAR" = function() car_precision(wrld_1deg, 0.1)
)

# A copy without Matrix's factor cache, so that every call factors afresh
# (Cholesky() caches its factor in the matrix object it is given).
fresh <- function(Q) {
  Q@factors <- list()
  Q
}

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
  rows[[length(rows) + 1L]] <- data.frame(
    problem = sprintf("%s, n %d, %.3g products", name, nrow(Q), s$report$inner_products),
    ours_s = ours, sparseinv_s = theirs, speedup = theirs / ours,
    factorization_s = factor_time, read_and_inverse_s = inverse_time,
    max_rel_difference = agree)
}
res <- do.call(rbind, rows)
cat(sprintf("machine: %s; %s; Matrix %s; sparseinv %s; %d repetitions, medians (elapsed)\n",
            Sys.info()[["machine"]], R.version.string, packageVersion("Matrix"),
            packageVersion("sparseinv", lib.loc = bench_lib), reps))
print(format(res, digits = 3), row.names = FALSE)
cat("\ncommand: QUORVANE_BENCH_LIB=<lib> Rscript bench/endtoend.R\n")
