# The package's main job on a built-in example: marginal variances of a
# Gaussian Markov random field on a 2-D lattice, without the dense inverse.
# Checked against diag(solve(Q)) on a small lattice, then timed on a large one.
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

# The standard models: lattice_precision(k, shift) is the first-order k x k
# lattice precision, each node tied to its 4 neighbours, plus a small
# diagonal term that makes the intrinsic field proper.
source(system.file("models.R", package = "Quorvane"))

seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

arith <- selinv_platform()
cat(sprintf("Quorvane: sums accumulated in long double (%d-bit significand, %d bytes)\n\n",
            arith[["long_double_mantissa"]], arith[["long_double_bytes"]]))

# Small case: the dense inverse is the oracle.
k <- 20
Q <- lattice_precision(k, shift = 0.01)
cat(sprintf("Small lattice %d x %d (n = %d): marginal variances vs diag(solve(Q))\n", k, k, k * k))
v <- marginal_variances(Q)
dense <- diag(solve(as.matrix(Q)))
rel <- max(abs(v - dense) / dense)
cat(sprintf("  largest relative difference: %.2e\n", rel))
corner <- selinv_entries(Q, c(1, 1), c(1, 2))
cat(sprintf("  covariances at (1,1) and (1,2): %.6f %.6f (dense: %.6f %.6f)\n",
            corner[1], corner[2], solve(as.matrix(Q))[1, 1], solve(as.matrix(Q))[1, 2]))
if (!(rel < 1e-10)) stop("marginal variances disagree with the dense inverse")
cat("  agreement: ok\n\n")

# Large case: 244 x 244 = 59,536 coordinates, near the dimension cap.
k <- 244
cat(sprintf("Large lattice %d x %d (n = %d)\n", k, k, k * k))
Q <- lattice_precision(k, shift = 0.01)
fac <- seconds(Cholesky(Q, perm = TRUE, LDL = FALSE, super = FALSE))
cat(sprintf("  Cholesky factor with fill-reducing ordering: %.2f s\n", fac$seconds))
inv <- seconds(selinv(fac$value))
s <- inv$value
cat(sprintf("  selected inverse: %.2f s\n", inv$seconds))
# The object says what it holds and what it cost (its recurrence products).
print(s)
v <- marginal_variances(s)
cat(sprintf("  marginal variances: corner %.3f, edge %.3f, centre %.3f (range %.3f to %.3f)\n",
            v[1], v[k %/% 2], v[(k %/% 2) * k + k %/% 2], min(v), max(v)))
one_call <- seconds(marginal_variances(Q))
cat(sprintf("  marginal_variances(Q) in one call (factor + inverse): %.2f s\n", one_call$seconds))
if (!identical(one_call$value, v)) stop("one-call and two-step variances differ")
cat("  reproducible: the one-call result is bit-identical to the two-step one\n")
