# Constrained marginal variances and the scaling factor of intrinsic models,
# each beside the unconstrained marginal variances of the proper model on the
# same graph (the same precision plus 0.1 on the diagonal), in the same run.
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/constraints.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

data(USCounties, package = "Matrix", envir = environment())
keep <- rowSums(USCounties) > 0
problems <- list(
  "ICAR 2-D lattice 244 x 244" = car_precision(lattice_graph(c(244, 244))),
  "ICAR USCounties (connected counties)" = car_precision(USCounties[keep, keep])
)

rows <- list()
for (name in names(problems)) {
  Q <- problems[[name]]
  n <- nrow(Q)
  comp <- Quorvane:::graph_components(Q)
  A <- t(sparseMatrix(i = seq_len(n), j = comp, x = 1))
  proper <- Q + 0.1 * Diagonal(n)
  t_proper <- median_time(function() marginal_variances(proper))
  t_constrained <- median_time(function() marginal_variances(selinv(Q, constraints = A)))
  t_scale <- median_time(function() scale_precision(Q))
  rows[[length(rows) + 1L]] <- data.frame(
    problem = sprintf("%s, n %d, %d constraint%s", name, n, nrow(A), if (nrow(A) > 1) "s" else ""),
    unconstrained_s = t_proper, constrained_s = t_constrained,
    constrained_ratio = t_constrained / t_proper, scale_precision_s = t_scale,
    scale_ratio = t_scale / t_proper)
}
res <- do.call(rbind, rows)
cat(sprintf("machine: %s; %s; Matrix %s; %d repetitions, medians\n",
            Sys.info()[["machine"]], R.version.string, packageVersion("Matrix"), reps))
print(format(res, digits = 3), row.names = FALSE)
cat("\ncommand: Rscript bench/constraints.R\n")
