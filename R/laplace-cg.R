# Newton steps of laplace() by preconditioned conjugate gradients, their
# cost model and their budget.
#
# A step need not factor H afresh. Between neighbouring iterates H changes
# little, and a factor of an earlier H is a preconditioner under which
# conjugate gradients solve H d = g in a few iterations, each a pair of
# triangular solves and a product with H; where H is well conditioned, its
# diagonal alone does (an iteration then costs a product with H). Where a
# factorization costs more than the iterations predicted (a 2-D lattice:
# about ten with the factor, eighty with the diagonal), the middle steps of
# the iteration and the first steps from a neighbouring fit's mode are
# taken that way (iterative_step()). The solve need only be as accurate as
# the step is close to the mode (a forcing term): an inexact step slows
# convergence, never moves its fixed point.

# ---- Steps by preconditioned conjugate gradients -----------------------------------

# A step of relative size s solved to a forcing term f (0 for a factored
# step) leaves the next one at about f s + C s^2, C near 1 for the usual
# families near their mode. Steps are factored again once that prediction
# is below CONFIRMING_STEP * tol: the step that confirms convergence then
# moves by about that much, and the factor it leaves is H at the returned
# mode to well within tol (its log-determinant is the value's only term
# that is not stationary at the mode, and so the only one that an iterate
# off the mode by tol moves by tol).
CONFIRMING_STEP <- 0.1

# The forcing term of the first iterative steps: each solves H d = g to this
# share of g (in the preconditioner's norm), later ones to the share the
# last step moved the iterate by.
MAX_FORCING <- 1e-2

# A factorization of H and an iteration of conjugate gradients, in
# nanoseconds per flop and per call from R: the factorization's flops are
# sum(c^2) over the factor's column counts c; an iteration preconditioned
# with the factor (two triangular solves, a product with H) takes
# 4 (sum(c) + nnz(H)), one preconditioned with H's diagonal 4 nnz(H) + 10 n.
# Fitted to Matrix's calls on the package's benchmark machine, lattices of
# 900 to 59,536 coordinates and the US counties (the 244 x 244 lattice:
# 112 ms a factorization, 11.7 ms an iteration with the factor, 1.3 ms one
# with the diagonal; the counties: 1.6 ms, 0.38 ms and 0.09 ms). Only the
# choice between the kinds of step depends on them, never a result's
# accuracy.
STEP_NS <- list(factorization = c(per_flop = 0.5, per_call = 6e5),
                by_factor = c(per_flop = 1.3, per_call = 5e4),
                by_diagonal = c(per_flop = 1.0, per_call = 2e4))

# How many iterations of each kind cost as much as a factorization.
iteration_budget <- function(F, structure) {
  c <- as.double(factor_column_counts(F))
  nnz <- length(structure$i)
  cost <- function(flops, ns) ns[["per_flop"]] * flops + ns[["per_call"]]
  factorization <- cost(sum(c^2), STEP_NS$factorization)
  c(factor = floor(factorization / cost(4 * (sum(c) + nnz), STEP_NS$by_factor)),
    diagonal = floor(factorization / cost(4 * nnz + 10 * structure$n, STEP_NS$by_diagonal)))
}

# The step from H d = g by conjugate gradients: preconditioned with F, the
# factor of H at earlier weights F_weights (NULL when F comes from another
# Q), within as many iterations as a factorization costs; else with H's
# diagonal within half that, which converges fast where H is well
# conditioned (observations that dominate the prior) and needs no factor
# near H. Each is skipped where it is predicted to need more: with the
# factor, from the bound on its condition where F_weights are known; for
# both, from the rate at which it last converged ('rates', returned
# updated). Returns d = NULL where neither converged, with the work spent.
iterative_step <- function(H, F, g, weights, F_weights, model, budget, forcing, rates) {
  spent <- c(solves = 0L, products = 0L)
  most <- budget[["factor"]]
  if (most >= 1L && rate_suffices(rates[["factor"]], forcing, most) &&
      (is.null(F_weights) || !is.null(model$local) ||
       predicted_iterations(weights, F_weights, forcing) <= most)) {
    cg <- preconditioned_cg(H, function(r) as.vector(Matrix::solve(F, r, system = "A")), g,
                            forcing, most)
    spent <- spent + c(cg$iterations + 1L, cg$iterations)
    rates[["factor"]] <- cg$rate
    if (!is.null(cg$d)) return(list(d = cg$d, spent = spent, rates = rates))
  }
  most <- budget[["diagonal"]] %/% 2L
  if (most >= 1L && rate_suffices(rates[["diagonal"]], forcing, most)) {
    h <- h_diagonal(H)
    cg <- preconditioned_cg(H, function(r) r / h, g, forcing, most)
    spent[["products"]] <- spent[["products"]] + cg$iterations
    rates[["diagonal"]] <- cg$rate
    if (!is.null(cg$d)) return(list(d = cg$d, spent = spent, rates = rates))
  }
  list(d = NULL, spent = spent, rates = rates)
}

# Whether iterations that last reduced the residual by 'rate' each (NA: no
# record) reach 'forcing' within 'most' of them.
rate_suffices <- function(rate, forcing, most) {
  is.na(rate) || (rate < 1 && log(forcing) / log(rate) <= most)
}

# With Q shared, the eigenvalues of M^-1 H (M = Q + A' W_F A) lie between
# the smallest and the largest of 1 and the ratios W / W_F, which bounds
# the error of conjugate gradients after m iterations by 2 rho^m,
# rho = (sqrt(kappa) - 1) / (sqrt(kappa) + 1).
predicted_iterations <- function(weights, F_weights, forcing) {
  ratio <- weights / F_weights
  ratio[weights == F_weights] <- 1
  # A weight that changed sign (a likelihood that is not log-concave) or
  # left zero gives the bound nothing to hold on to: no prediction.
  if (anyNA(ratio) || any(ratio <= 0)) return(Inf)
  kappa <- max(1, ratio) / min(1, ratio)
  if (!is.finite(kappa)) return(Inf)
  if (kappa == 1) return(1)
  rho <- (sqrt(kappa) - 1) / (sqrt(kappa) + 1)
  ceiling(log(forcing / 2) / log(rho))
}

# Conjugate gradients on H d = g from d = 0 with the preconditioner
# M^-1 = 'precondition', to r' M^-1 r <= forcing^2 g' M^-1 g within 'most'
# iterations (d = NULL where they do not get there), with the mean factor
# by which an iteration reduced sqrt(r' M^-1 r) (1 where one found no
# curvature).
preconditioned_cg <- function(H, precondition, g, forcing, most) {
  d <- numeric(length(g))
  r <- g
  z <- precondition(r)
  p <- z
  rz <- sum(r * z)
  first <- rz
  goal <- forcing^2 * first
  rate <- 1
  for (k in seq_len(most)) {
    Hp <- as.vector(H %*% p)
    curvature <- sum(p * Hp)
    if (!is.finite(curvature) || curvature <= 0) break
    alpha <- rz / curvature
    d <- d + alpha * p
    r <- r - alpha * Hp
    z <- precondition(r)
    next_rz <- sum(r * z)
    rate <- (max(next_rz, 0) / first)^(1 / (2 * k))
    if (next_rz <= goal) return(list(d = d, iterations = k, rate = rate))
    p <- z + (next_rz / rz) * p
    rz <- next_rz
  }
  list(d = NULL, iterations = k, rate = rate)
}
