# The models that the tests of the R interface share, and their dense
# references. The first, a small GMRF precision whose coordinates are shuffled
# and named, makes a slip between the user's ordering and the factor's show
# up as a wrong value or a wrong name.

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

# A random sparse symmetric positive-definite matrix, B'B + I (unlike
# helper-common.R's random_spd, not diagonally dominant).
crossprod_spd <- function(n = 30, density = 0.08, seed = 5) {
  set.seed(seed)
  B <- Matrix::rsparsematrix(n, n, density)
  as(Matrix::forceSymmetric(Matrix::crossprod(B) + Matrix::Diagonal(n)), "CsparseMatrix")
}

# A proper CAR precision D - rho W on the first m US counties that have a
# neighbour among them, named by county number.
us_car <- function(m = 250, rho = 0.9) {
  e <- new.env()
  utils::data(USCounties, package = "Matrix", envir = e)
  W <- e$USCounties[1:m, 1:m]
  keep <- Matrix::rowSums(W) > 0
  W <- W[keep, keep]
  Q <- as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - rho * W), "CsparseMatrix")
  nm <- paste0("county", which(keep))
  dimnames(Q) <- list(nm, nm)
  Q
}

# A symmetric matrix with random values on the given (row, column) pairs.
random_symmetric <- function(pairs, n, seed = 1) {
  set.seed(seed)
  lower <- unique(cbind(pmax(pairs[, 1], pairs[, 2]), pmin(pairs[, 1], pairs[, 2])))
  Matrix::sparseMatrix(i = lower[, 1], j = lower[, 2], x = rnorm(nrow(lower)),
                       dims = c(n, n), symmetric = TRUE)
}

# Pairs that the selected inverse of 's' does not hold.
off_pattern_pairs <- function(s) {
  S <- as.matrix(selinv_matrix(s))
  which(S == 0 & row(S) > col(S), arr.ind = TRUE)
}

# The dense constrained covariance of a badly scaled model, computed in the
# coordinates y = D x, D = sqrt(diag(Q)), where Q is well conditioned.
api_scaled_constrained_reference <- function(Q, A) {
  d <- sqrt(diag(Q))
  n <- length(d)
  api_constrained_reference(Q / d / rep(d, each = n), A / rep(d, each = nrow(A))) / d / rep(d, each = n)
}
