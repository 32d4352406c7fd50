# The context of pc_phi(): the eigenvalues and the mean constrained marginal
# variance of a scaled ICAR precision under its constraints, from which the
# prior's distance d(phi) is exact (no approximation of the divergence).
#
# Under constraints A x = 0 whose null space (orthonormal basis B) meets the
# precision's null space only in 0, the constrained covariance is
# S = B (B'QB)^(-1) B': its non-zero eigenvalues are the reciprocals of
# those of B'QB, and it has rank(A) null directions. With constraints that
# span Q's null space exactly (the bym2 model's: one sum to zero per
# connected component of two or more nodes), B'QB's eigenvalues are Q's
# non-zero ones and S is Q's pseudo-inverse.
#
# Cost: dense, O(n^3) time and O(n^2) memory (a QR of the constraints, one
# product B'QB and one symmetric eigen-decomposition): a few seconds at a
# few thousand nodes, which the bym2 component pays once, when pc_phi() is
# first evaluated.

# Eigenvalues of B'QB below this fraction of the largest are rounding of a
# null direction the constraints leave free: the constrained model is then
# improper. A scaled ICAR on a graph of thousands of nodes has its smallest
# non-zero eigenvalue above 1e-7 of its largest; rounding stays near 1e-13.
ICAR_NULL_TOLERANCE <- 1e-10

icar_context <- function(Q_scaled, constraints = NULL) {
  Q <- Matrix::Matrix(Q_scaled, sparse = TRUE)
  n <- Q@Dim[1L]
  if (is.null(constraints)) {
    # One sum to zero per connected component of two or more nodes; a node
    # without neighbours has a unit precision of its own after scaling.
    comp <- graph_components(Q)
    groups <- which(tabulate(comp) > 1L)
    constraints <- if (length(groups)) sum_to_zero(comp, groups) else matrix(0, 0L, n)
  }
  A <- as.matrix(constraints)
  if (nrow(A)) {
    decomposition <- qr(t(A))
    rank <- decomposition$rank
    B <- qr.Q(decomposition, complete = TRUE)[, seq.int(rank + 1L, length.out = n - rank),
                                              drop = FALSE]
  } else {
    rank <- 0L
    B <- diag(n)
  }
  M <- as.matrix(Matrix::crossprod(B, Q %*% B))
  e <- eigen((M + t(M)) / 2, symmetric = TRUE)
  gamma <- e$values
  if (!length(gamma) || min(gamma) <= ICAR_NULL_TOLERANCE * max(gamma))
    raise("prior_icar_context", paste(
      "the constraints leave a null direction of the precision free, so the constrained",
      "model is improper: constrain every connected component"))
  BU <- B %*% e$vectors
  variances <- drop(BU^2 %*% (1 / gamma))
  list(gamma = gamma, variance_mean = mean(variances), k = rank, n = n)
}
