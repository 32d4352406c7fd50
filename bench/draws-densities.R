# Draws, determinants and densities on the 244 x 244 lattice: simulate() on
# the proper CAR (graph Laplacian + 0.1 I) and on the ICAR under its
# sum-to-zero constraint, each beside the same number of draws made with
# Matrix's own solves on the CAR's factor in the same run; determinant() of
# an object beside Matrix::determinant() of the matrix.
# The figures go to the record of the latest run, bench/latest.csv (common.R).
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/draws-densities.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

nsim <- 1000L
icar <- lattice_precision(244, shift = 0)
n <- nrow(icar)
car <- icar + 0.1 * Diagonal(n)
ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
workload <- sprintf("2-D lattice 244 x 244, %d draws", nsim)

# Matrix's way to draw from N(0, Q^-1): z standard normal, then L^-T z and
# the permutation back, on a factor made beforehand.
F <- Cholesky(car, perm = TRUE, LDL = FALSE, super = FALSE)
matrix_draws <- function() {
  Z <- matrix(rnorm(n * nsim), n)
  solve(F, solve(F, Z, system = "Lt"), system = "Pt")
}
t_matrix <- median_time(matrix_draws)

s_car <- selinv(car)
s_icar <- selinv(icar, constraints = matrix(1, 1, n))
t_car <- median_time(function() simulate(s_car, nsim = nsim, seed = 1))
t_icar <- median_time(function() simulate(s_icar, nsim = nsim, seed = 1))
versus <- "Matrix: solve(F, solve(F, z, \"Lt\"), \"Pt\") on the CAR's factor"

t_det <- median_time(function() determinant(s_car))
# On a copy without the factor that Cholesky() cached in 'car' above.
t_matrix_det <- median_time(function() {
  fresh <- car
  fresh@factors <- list()
  Matrix::determinant(fresh)
})
t_build_det <- median_time(function() determinant(selinv(car)))

res <- rbind(
  record_row("simulate", paste(workload, "(CAR)"), n, NA, t_car, "s", versus, t_matrix,
             "ours / comparison", ordering),
  record_row("simulate", paste(workload, "(ICAR, sum-to-zero)"), n, NA, t_icar, "s", versus,
             t_matrix, "ours / comparison", ordering),
  record_row("determinant", "2-D lattice 244 x 244 (CAR), of a built object", n, NA, t_det, "s",
             "Matrix::determinant(Q)", t_matrix_det, "ours / comparison", ordering),
  record_row("determinant", "2-D lattice 244 x 244 (CAR), selinv() and determinant()", n, NA,
             t_build_det, "s", "Matrix::determinant(Q)", t_matrix_det, "ours / comparison", ordering))
cat(sprintf("machine: %s; %s; Matrix %s; %d repetitions, medians; load %s at the start\n",
            bench_machine(), R.version.string, packageVersion("Matrix"), reps, format(bench_load)))
options(width = 250)
print(res[c("routine", "workload", "figure", "unit", "comparison", "comparison_figure", "ratio")],
      row.names = FALSE, right = FALSE)
record_results("draws-densities.R", res)
