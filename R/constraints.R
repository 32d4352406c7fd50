# Linear constraints A x = e on the latent field, for proper and intrinsic
# models. The constrained covariance is kept as Sigma_base + U M U' (see
# covariance.R), with Sigma_base the selected inverse of a factored matrix and
# U a dense n x m matrix, m at most three times the number of constraints: no
# dense n x n matrix is ever formed.
#
# Proper model (Q positive definite): Sigma_c = Sigma - G (A G)^-1 G' with
# G = Sigma A', k solves with the factor, kept as Sigma - W W' with
# W = G R^-1 and R'R = A G.
#
# Intrinsic model (Q positive semi-definite with an r-dimensional null space
# N): a jitter Q + eps I followed by the correction above loses accuracy as
# eps / lambda_min, which for a random walk of second order is percents, not
# digits. Instead, r coordinates R are pinned so that the rest, F, is
# positive definite; then every x splits uniquely as x = y + N b with
# y_R = 0, y_F ~ N(0, Q_FF^-1) and b flat, since x'Qx = y_F' Q_FF y_F. The
# null space comes from the same factor: with N_R = I, Q N = 0 gives
# N_F = -Q_FF^-1 Q_FR. The constraints fix b given y: rotated so that
# A1 N = I (r rows) and A2 N = 0 (the k - r others, which constrain y alone),
#
#   x = (I - N A1) y  with y conditioned on A2 y = e2,
#
# exact in exact arithmetic, and in floating point as accurate as the factor
# of Q_FF. The pinned coordinates are the pivots that a tiny diagonal shift
# makes grow in proportion to the shift: a pivot of a null direction is the
# shift times a positive constant, any other pivot barely moves.

# The constraint matrix as a dense k x n base matrix, checked.
constraint_matrix <- function(constraints, n) {
  if (is.null(constraints)) return(NULL)
  A <- constraints
  if (is.numeric(A) && is.null(dim(A))) A <- matrix(A, nrow = 1L)
  numeric <- if (is(A, "Matrix")) is(A, "dMatrix") || is(A, "lMatrix") || is(A, "nMatrix")
             else is.matrix(A) && (is.numeric(A) || is.logical(A))
  if (!numeric)
    arg_error("'constraints' must be a numeric matrix (base or Matrix, dense or sparse) ",
              "with one row per constraint and one column per coordinate.")
  A <- as.matrix(A)
  storage.mode(A) <- "double"
  if (ncol(A) != n)
    arg_error("'constraints' must have one column per coordinate: ", n, " columns, not ",
              ncol(A), ".")
  if (nrow(A) == 0L) arg_error("'constraints' must have at least one row.")
  if (nrow(A) >= n)
    arg_error("'constraints' must have fewer rows than the matrix has coordinates (", n, ").")
  if (!all(is.finite(A))) arg_error("'constraints' must have finite entries (no NA, NaN or Inf).")
  dimnames(A) <- NULL
  # Repeated rows must be refused here: the intrinsic rotation below would
  # turn them into a rounding-level row whose (A Sigma A')^-1 looks regular.
  # Rows are normalised so that the test does not depend on their scale.
  norms <- sqrt(rowSums(A^2))
  if (any(norms == 0) || min(svd(A / norms, nu = 0L, nv = 0L)$d) <= 1e-10) constraint_rank_error()
  A
}

constraint_rank_error <- function() {
  arg_error("'constraints' must have full row rank: some constraints repeat others ",
            "(or are implied by them); remove the redundant rows.")
}

# The low-rank part of a proper model under constraints A: with G = Sigma A'
# and R'R = A Sigma A', Sigma_c = Sigma - W W' for W = G R^-1. A variance that
# the constraints nearly fix is the difference of two large terms: through
# the triangular solve it keeps its digits, where the rounding of an explicit
# (A Sigma A')^-1 is multiplied by the size of those terms (a variance of a
# badly scaled model came out a factor 3 off that way).
proper_lowrank <- function(s, A) {
  G <- base_solver(s)(t(A))
  R <- constraint_factor(A %*% G)
  W <- t(backsolve(R, t(G), transpose = TRUE))
  list(U = W, M = -diag(nrow(A)))
}

# The Cholesky factor of a symmetric positive-definite A Sigma A', and its
# inverse; a singular one means constraints that repeat one another.
constraint_factor <- function(S) {
  S <- (S + t(S)) / 2
  R <- tryCatch(chol(S), error = function(e) NULL)
  # R_jj^2 / S_jj is the share of constraint j's variance that the ones
  # before it leave unexplained: a test that does not depend on their scales,
  # which on a badly scaled model span more than twelve orders.
  if (is.null(R) || min(diag(R)^2 / diag(S)) <= 1e-12) constraint_rank_error()
  R
}

# The selected inverse of an intrinsic model under constraints A, from the
# precision Q (a dsCMatrix of our own, lower triangle stored).
intrinsic_selinv <- function(Q, A, names, perm, super) {
  n <- Q@Dim[1L]
  pinned <- null_pivots(Q, perm)
  free <- setdiff(seq_len(n), pinned)
  r <- length(pinned)
  QFF <- Q[free, free, drop = FALSE]
  QFF@factors <- list()
  F <- cholesky_or_stop(QFF, perm = perm, super = super)
  parts <- chm_factor_parts(F, diagonal = Matrix::diag(QFF))
  parts$source <- "matrix"
  position <- integer(n)
  position[free] <- parts$position
  parts$position <- position
  parts$names <- names
  s <- tryCatch(selinv_from_factor(parts), quorvane_singular_error = function(e)
    singular_error("'x' is singular beyond the null directions that could be separated: ",
                   "its null space could not be identified."))

  # N: identity on the pinned coordinates, -Q_FF^-1 Q_FR on the others.
  QR <- as.matrix(Q[, pinned, drop = FALSE])
  QR[pinned, ] <- 0
  solve_base <- base_solver(s)
  N <- -solve_base(QR)
  N[cbind(pinned, seq_len(r))] <- 1
  # Q N = 0 certifies that the pinned coordinates span the null space; a
  # pinned coordinate that is not a null direction leaves a residual of the
  # size of Q itself.
  residual <- max(abs(as.matrix(Q %*% N))) / (max(abs(Q@x)) * max(abs(N)))
  if (!is.finite(residual) || residual > 1e-6)
    quorvane_error("'x' is not positive semi-definite, or its null space could not be ",
                   "identified (residual ", signif(residual, 3), ").",
                   class = "quorvane_not_positive_definite_error")

  # Rotate the constraints: A1 N = I, A2 N = 0.
  AN <- A %*% N
  sv <- svd(AN, nu = nrow(AN))
  # A N of rank r, with a margin for rounding relative to the sizes of A and N.
  if (length(sv$d) < r || min(sv$d) <= 1e-10 * sqrt(sum(A^2)) * sqrt(max(colSums(N^2))))
    arg_error("'constraints' do not remove the null space of 'x': the model has ", r,
              " null direction", if (r > 1L) "s", " and A N must have rank ", r,
              " (for example a sum-to-zero constraint per connected component of an ",
              "ICAR model, or the constant and the linear trend of a second-order random walk).")
  Ut <- t(sv$u)
  A1 <- sv$v %*% (Ut[seq_len(r), , drop = FALSE] %*% A / sv$d)
  A2 <- Ut[-seq_len(r), , drop = FALSE] %*% A

  Y1 <- solve_base(t(A1))
  # As for a proper model, y's conditioning on A2 y = e2 is kept as W W'
  # with W = G R^-1 (R'R = A2 G), never through an explicit inverse.
  if (nrow(A2) > 0L) {
    G <- solve_base(t(A2))
    R2 <- constraint_factor(A2 %*% G)
    W2 <- t(backsolve(R2, t(G), transpose = TRUE))
    H <- Y1 - W2 %*% backsolve(R2, A2 %*% Y1, transpose = TRUE)
  } else {
    W2 <- matrix(0, n, 0L)
    H <- Y1
  }
  C <- A1 %*% H
  C <- (C + t(C)) / 2
  m2 <- ncol(W2)
  M <- matrix(0, m2 + 2L * r, m2 + 2L * r)
  if (m2 > 0L) M[cbind(seq_len(m2), seq_len(m2))] <- -1
  iN <- m2 + seq_len(r)
  iH <- m2 + r + seq_len(r)
  M[iN, iN] <- C
  M[cbind(iN, iH)] <- -1
  M[cbind(iH, iN)] <- -1
  s$lowrank <- list(U = cbind(W2, N, H), M = M)
  s$dimension <- n
  s$pinned <- pinned
  # The matrix's own pattern in the pinned rows and columns, so that
  # selinv_matrix() covers every position of 'x' as it does without pins.
  Tq <- as(Q, "TsparseMatrix")
  touch <- (Tq@i + 1L) %in% pinned | (Tq@j + 1L) %in% pinned
  pairs <- rbind(cbind(Tq@i[touch], Tq@j[touch]) + 1L, cbind(pinned, pinned))
  s$pinned_pairs <- unique(pairs)
  s
}

# User coordinates of the pivots that belong to null directions of Q. The
# diagonally scaled matrix is factored with two small shifts (sharing one
# symbolic analysis): a null direction's pivot is proportional to the shift,
# any other pivot is its unshifted value plus a term of the shift's size.
null_pivots <- function(Q, perm) {
  n <- Q@Dim[1L]
  d <- Matrix::diag(Q)
  scale <- 1 / sqrt(ifelse(d > 0, d, 1))
  Qs <- forceSymmetric(Matrix::Diagonal(x = scale) %*% Q %*% Matrix::Diagonal(x = scale),
                       uplo = "L")
  Qs <- as(Qs, "CsparseMatrix")
  Qs@factors <- list()
  # The squared pivots of a simplicial LL' factor: the first entry of each
  # column (CHOLMOD keeps the diagonal first).
  shifted <- function(F) F@x[F@p[seq_len(n)] + 1L]^2
  F1 <- tryCatch(suppressWarnings(Cholesky(Qs, perm = perm, LDL = FALSE, super = FALSE,
                                           Imult = 1e-10)),
                 error = function(e) NULL)
  p1 <- if (is.null(F1)) NA else shifted(F1)
  if (!all(is.finite(p1) & p1 > 0))
    quorvane_error("'x' is not positive semi-definite: it has negative eigenvalues, so it ",
                   "is the precision of no model, intrinsic or proper.",
                   class = "quorvane_not_positive_definite_error")
  p2 <- shifted(Matrix::update(F1, Qs, mult = 1e-8))
  position <- which(p2 / p1 > 10)
  coord <- F1@perm + 1L
  if (length(coord) != n) coord <- seq_len(n)
  sort(coord[position])
}
