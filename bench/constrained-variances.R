# Constrained marginal variances and the scaling factor of intrinsic models,
# each beside the unconstrained marginal variances of the proper model on the
# same graph (the same precision plus 0.1 on the diagonal), in the same run.
# The figures go to the record of the latest run, bench/latest.csv (common.R).
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/constrained-variances.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

problems <- list(
  "ICAR 2-D lattice 244 x 244" = lattice_precision(244, shift = 0),
  "ICAR USCounties (connected counties)" = car_precision(us_counties_graph(connected = TRUE))
)

ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
rows <- list()
for (name in names(problems)) {
  Q <- problems[[name]]
  n <- nrow(Q)
  A <- component_constraints(Q)
  proper <- Q + 0.1 * Diagonal(n)
  t_proper <- median_time(function() marginal_variances(proper))
  t_constrained <- median_time(function() marginal_variances(selinv(Q, constraints = A)))
  t_scale <- median_time(function() scale_precision(Q))
  workload <- sprintf("%s, %d constraint%s", name, nrow(A), if (nrow(A) > 1) "s" else "")
  versus <- "marginal_variances of the proper model, Q + 0.1 I"
  rows[[length(rows) + 1L]] <- rbind(
    record_row("marginal_variances, constrained", workload, n, NA, t_constrained, "s", versus, t_proper,
               "ours / comparison", ordering),
    record_row("scale_precision", workload, n, NA, t_scale, "s", versus, t_proper,
               "ours / comparison", ordering))
}
# Second-order random walks under their constant and trend, beside the
# proper RW2 + 0.1 I of the same length.
for (n in c(1000L, 5000L)) {
  Q <- as(forceSymmetric(crossprod(diff(Diagonal(n), differences = 2))), "CsparseMatrix")
  A <- rbind(1, seq_len(n))
  proper <- Q + 0.1 * Diagonal(n)
  t_proper <- median_time(function() marginal_variances(proper))
  t_constrained <- median_time(function() marginal_variances(selinv(Q, constraints = A)))
  rows[[length(rows) + 1L]] <- record_row(
    "marginal_variances, constrained", sprintf("RW2 n = %d, constant and trend", n), n, NA,
    t_constrained, "s", "marginal_variances of the proper model, Q + 0.1 I", t_proper,
    "ours / comparison", ordering)
}
res <- do.call(rbind, rows)
cat(sprintf("machine: %s; %s; Matrix %s; %d repetitions, medians; load %s at the start\n",
            bench_machine(), R.version.string, packageVersion("Matrix"), reps, format(bench_load)))
options(width = 250)
print(res[c("routine", "workload", "n", "figure", "unit", "comparison", "comparison_figure", "ratio")],
      row.names = FALSE, right = FALSE)
record_results("constrained-variances.R", res)
