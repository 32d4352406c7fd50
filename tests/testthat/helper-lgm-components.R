# Dense references for the latent models of lgm(), each written from the
# model's definition with base R (no code of the package): Q(theta) as a
# dense matrix, the constrained covariance, and the scaling of intrinsic
# structures.

lc_call <- quote(latent(area, model = "m"))

# A component of 'model' over 'nodes' (a count or their names).
lc_build <- function(model, nodes, ...) {
  if (is.numeric(nodes)) nodes <- sprintf("n%02d", seq_len(nodes))
  Quorvane:::component_builder(model, lc_call)(nodes, list(...), lc_call)
}

# Q(theta) and dQ/dtheta of a component, dense.
lc_dense <- function(comp, theta) {
  v <- comp$values(theta)
  n <- comp$size
  P <- comp$pattern
  dense <- function(x) {
    P@x <- as.numeric(x)
    as.matrix(P)
  }
  list(Q = unname(dense(v$q)), dQ = lapply(seq_len(ncol(v$dq)), function(j) unname(dense(v$dq[, j]))))
}

# The covariance of x ~ N(0, Q^-1) under A x = 0: V (V'QV)^-1 V' with V an
# orthonormal basis of A's null space (Q^-1 without constraints).
lc_constrained_covariance <- function(Q, A = NULL) {
  if (is.null(A)) return(solve(Q))
  A <- as.matrix(A)
  k <- nrow(A)
  V <- qr.Q(qr(t(A)), complete = TRUE)[, -seq_len(k), drop = FALSE]
  V %*% solve(t(V) %*% Q %*% V, t(V))
}

lc_geometric_mean <- function(v) exp(mean(log(v)))

# Reachability classes of an adjacency matrix: each node's component number.
lc_components <- function(W) {
  m <- nrow(W)
  reach <- (diag(m) + (W != 0)) > 0
  for (step in seq_len(ceiling(log2(m)) + 1L)) reach <- (reach %*% reach) > 0
  match(apply(reach, 1L, function(r) which(r)[1L]), unique(apply(reach, 1L, function(r) which(r)[1L])))
}

# The scaled ICAR structure of W: each component of two or more nodes
# scaled by the geometric mean of its constrained variances (sum to zero),
# a node without neighbours given precision 1.
lc_scaled_icar <- function(W) {
  R <- diag(rowSums(W)) - W
  comp <- lc_components(W)
  for (g in unique(comp)) {
    b <- which(comp == g)
    if (length(b) == 1L) {
      R[b, b] <- 1
    } else {
      f <- lc_geometric_mean(diag(lc_constrained_covariance(R[b, b], matrix(1, 1, length(b)))))
      R[b, b] <- f * R[b, b]
    }
  }
  R
}

# Adjacency of a rows x cols lattice, nodes numbered down each column in
# turn (lattice_graph(), dense).
lc_lattice <- function(rows, cols) as.matrix(lattice_graph(c(rows, cols)))

# Random walks: R = D'D from the differences (rw_precision(), dense); the
# cyclic ones written out by their stencils (x_{t+1} - x_t and
# x_{t-1} - 2 x_t + x_{t+1} round the circle).
lc_random_walk <- function(m, order, cyclic = FALSE) {
  if (!cyclic) return(as.matrix(rw_precision(m, order)))
  D <- matrix(0, m, m)
  for (t in seq_len(m)) {
    at <- (t - 1 + 0:order) %% m + 1
    D[t, at] <- D[t, at] + if (order == 1) c(-1, 1) else c(1, -2, 1)
  }
  crossprod(D)
}

# The stationary AR(1) precision: the inverse of its covariance rho^|i-j| / kappa.
lc_ar1 <- function(m, theta) {
  kappa <- exp(theta[1])
  rho <- tanh(theta[2] / 2)
  solve(outer(seq_len(m), seq_len(m), function(i, j) rho^abs(i - j)) / kappa)
}

# Sum over windows of 'period' consecutive values, squared.
lc_seasonal <- function(m, period) {
  D <- t(sapply(seq_len(m - period + 1), function(t) as.numeric(seq_len(m) %in% t:(t + period - 1))))
  crossprod(D)
}

# The BYM2 precision of (b, u) at theta = (log tau, logit phi), dense.
lc_bym2 <- function(Qu, theta) as.matrix(bym2_precision(Qu, exp(theta[1]), plogis(theta[2])))

# tau (kappa^2 I + L)^2 with kappa = sqrt(8)/range, tau = 1/(4 pi kappa^2 sd^2).
lc_matern <- function(rows, cols, theta) {
  W <- lc_lattice(rows, cols)
  L <- diag(rowSums(W)) - W
  kappa2 <- 8 / exp(2 * theta[1])
  tau <- 1 / (4 * pi * kappa2 * exp(2 * theta[2]))
  M <- kappa2 * diag(nrow(W)) + L
  tau * M %*% M
}

# A derivative by the fourth-order central stencil (step 1e-3): its own
# truncation error, about h^4 times the fifth derivative, stays near 1e-12
# of the entries.
lc_difference <- function(f, theta, j, h = 1e-3) {
  at <- function(d) {
    t <- theta
    t[j] <- t[j] + d
    f(t)
  }
  (-at(2 * h) + 8 * at(h) - 8 * at(-h) + at(-2 * h)) / (12 * h)
}
