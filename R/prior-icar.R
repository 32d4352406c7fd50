# The context of pc_phi(): the eigenvalues and the mean constrained marginal
# variance of a scaled ICAR precision under its constraints, from which the
# prior's distance d(phi) is exact (no approximation of the divergence).
#
# Under constraints A x = 0 whose null space (orthonormal basis B) meets the
# precision's null space only in 0, the constrained covariance is
# S = B (B'QB)^(-1) B': its non-zero eigenvalues are the reciprocals of
# those of B'QB, and it has rank(A) null directions. The mean of its
# diagonal is its trace over n, the sum of those reciprocals over n, so no
# eigenvector is needed. With constraints that span Q's null space exactly
# (the bym2 model's: one sum to zero per connected component of two or more
# nodes), S is Q's pseudo-inverse and the gamma_i are Q's non-zero
# eigenvalues: Q's own eigenvalues are all that is computed.
#
# Cost: dense, O(n^2) memory and O(n^3) time for the eigenvalues of Q (of
# B'QB, after a complete QR of the constraints, for other constraints):
# about 10 s of one core with the reference BLAS at the 3,111 nodes of the US
# counties graph, paid once per model, when pc_phi() is first evaluated.

# Eigenvalues below this fraction of the largest are rounding of a null
# direction. A scaled ICAR on a graph of thousands of nodes has its smallest
# non-zero eigenvalue above 1e-7 of its largest; rounding stays near 1e-13.
ICAR_NULL_TOLERANCE <- 1e-10

icar_context <- function(Q_scaled, constraints = NULL) {
  Q <- methods::as(Matrix::Matrix(Q_scaled, sparse = TRUE), "CsparseMatrix")
  n <- Q@Dim[1L]
  if (is.null(constraints)) {
    # One sum to zero per connected component of two or more nodes; a node
    # without neighbours has a unit precision of its own after scaling.
    comp <- graph_components(Q)
    groups <- which(tabulate(comp) > 1L)
    constraints <- if (length(groups)) sum_to_zero(comp, groups) else matrix(0, 0L, n)
  }
  A <- as.matrix(constraints)
  rank <- if (nrow(A)) qr(t(A))$rank else 0L
  scale <- max(abs(Q@x))
  in_null_space <- rank == 0L ||
    max(abs(as.matrix(Q %*% t(A)))) <= ICAR_NULL_TOLERANCE * scale * max(rowSums(abs(A)))
  if (in_null_space) {
    # Q A' = 0 makes at least 'rank' eigenvalues null: the constraints remove
    # the 'rank' smallest, and the check below that no other is.
    values <- eigen(as.matrix(Q), symmetric = TRUE, only.values = TRUE)$values
    gamma <- values[seq_len(n - rank)]
  } else {
    decomposition <- qr(t(A))
    B <- qr.Q(decomposition, complete = TRUE)[, seq.int(rank + 1L, length.out = n - rank),
                                              drop = FALSE]
    M <- as.matrix(Matrix::crossprod(B, as.matrix(Q %*% B)))
    gamma <- eigen((M + t(M)) / 2, symmetric = TRUE, only.values = TRUE)$values
  }
  if (!length(gamma) || min(gamma) <= ICAR_NULL_TOLERANCE * max(gamma))
    raise("prior_icar_context", paste(
      "the constraints leave a null direction of the precision free, so the constrained",
      "model is improper: constrain every connected component"))
  list(gamma = gamma, variance_mean = sum(1 / gamma) / n, k = rank, n = n)
}
