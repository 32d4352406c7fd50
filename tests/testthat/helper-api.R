# Fixtures for the R interface: a small GMRF precision whose coordinates are
# shuffled and named, so that a slip between the user's ordering and the
# factor's shows up as a wrong value or a wrong name.

# First-order k x k lattice precision plus a diagonal shift, coordinates in a
# seeded random order, named "v1", "v2", ... in that order.
api_precision <- function(k = 6, shift = 0.2, seed = 11) {
  Q <- lattice_precision(k, shift, uplo = "U")
  set.seed(seed)
  shuffle <- sample.int(k * k)
  Q <- as(Matrix::forceSymmetric(as(Q[shuffle, shuffle], "CsparseMatrix")), "CsparseMatrix")
  nm <- paste0("v", seq_len(k * k))
  dimnames(Q) <- list(nm, nm)
  Q
}

# The (row, column) pairs, both orders, on which a dsCMatrix stores entries.
api_pairs <- function(S) {
  Tm <- as(S, "TsparseMatrix")
  cbind(c(Tm@i, Tm@j) + 1L, c(Tm@j, Tm@i) + 1L)
}

# Intrinsic CAR (ICAR) precision D - W of a k x k first-order lattice: singular,
# its null space the constant vector.
api_icar <- function(k) lattice_precision(k, shift = 0, uplo = "U")

# The ICAR precision of the US counties' neighbourhood graph shipped with Matrix.
api_us_icar <- function() {
  e <- new.env()
  utils::data(USCounties, package = "Matrix", envir = e)
  W <- e$USCounties
  as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - W), "CsparseMatrix")
}

# Random walk of order 1 or 2 on n points: the precision D'D of the
# differences, singular with the polynomials of degree < order as null space.
api_rw <- function(n, order) {
  weights <- if (order == 1) c(-1, 1) else c(1, -2, 1)
  D <- Matrix::bandSparse(n - order, n, k = 0:order, diagonals = lapply(weights, rep, n - order))
  as(Matrix::forceSymmetric(Matrix::crossprod(D)), "CsparseMatrix")
}

# Dense covariance of x ~ exp(-x'Qx/2) restricted to A x = e, for proper and
# intrinsic Q alike: with B an orthonormal basis of A's null space,
# x = x0 + B w and w has precision B'QB.
api_constrained_reference <- function(Q, A) {
  A <- as.matrix(A)
  B <- qr.Q(qr(t(A)), complete = TRUE)[, -seq_len(nrow(A)), drop = FALSE]
  B %*% solve(crossprod(B, as.matrix(Q) %*% B), t(B))
}

# Largest error relative to the largest reference value.
api_relative_error <- function(actual, expected) max(abs(actual - expected)) / max(abs(expected))
