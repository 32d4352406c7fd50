# The model's log-determinant and log-density.
#
# determinant() is of the precision Q: log det Q for a proper model (with or
# without constraints), and for an intrinsic one the generalised
# determinant, the product of Q's non-zero eigenvalues. The route of
# constraints.R gives both without an eigendecomposition of Q: with the
# unimodular change of variables x = T (y, z), x_F = y + N_F z, x_R = z,
# Q becomes diag(Q_FF, S), so det Q = det Q_FF det S; when S has null
# directions Z_S (orthonormal), Q's null space is N Z_S and
#
#   |Q|* = det Q_FF * det(S + Z_S Z_S') * det(Z_S' N'N Z_S),
#
# the middle factor taken as det(Y'S Y) over the complement Y of Z_S (S's
# rounding in its null directions is in Q's units, which Z_S Z_S' would
# add to) and the last from a QR of N Z_S.
#
# log_density() is the Gaussian log-density; under constraints, that of x
# given A x = e with respect to the Lebesgue measure of the constrained
# space, -(n - k)/2 log 2 pi - 1/2 log pdet(Sigma_c) - 1/2 q, which for a
# proper model is Rue and Held's (2.3.3) and for an intrinsic model whose
# constraints span its null space (sum-to-zero of an ICAR, the constant and
# trend of an RW2) is their density of section 3.2 with n - r and |Q|*. With
# x = P y (constraints.R) and P of full column rank, pdet(Sigma_c) =
# det(Sigma_y) det(P'P), det(P'P) = det(AA') / det(A N)^2, and
# q = y'(Q_FF + G'S G) y for y = x_F - N_F x_R. A coordinate that the
# constraints fix has its exact value in the centre (model_centre()), and
# draws carry it exactly.

determinant.selinv <- function(x, logarithm = TRUE, ...) {
  call <- sys.call()
  call[[1L]] <- quote(determinant)
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_selinv(x, "x", call = call)
  check_flag(logarithm, "logarithm", call = call)
  value <- log_det_precision(x)
  modulus <- if (logarithm) value else exp(value)
  attr(modulus, "logarithm") <- logarithm
  structure(list(modulus = modulus, sign = 1L), class = "det")
}

log_density <- function(object, x, mean = NULL, b = NULL, e = NULL, ...) {
  call <- sys.call()
  if (missing(object)) raise("missing", "object", "pass a \"selinv\" object built with selinv()", call = call)
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_selinv(object, "object", call = call)
  if (missing(x)) raise("missing", "x", "pass the point, or a matrix of points one per column",
                        call = call)
  n <- object$dimension
  X <- check_points(x, n, object$names, "x", call = call)
  centre_parts <- model_centre(object, mean, b, e, call)
  size <- centre_parts$size
  centre <- centre_parts$centre
  if (is.null(object$constraints)) {
    quad <- colSums(as.matrix(Matrix::crossprod(factor_matrix(object),
                                                (X - centre)[factor_order(object$position), ,
                                                             drop = FALSE]))^2)
    return(-n / 2 * log(2 * pi) + log_det_precision(object) / 2 - quad / 2)
  }
  check_on_constraints(object, X, centre_parts$e, size, call)
  cond <- conditioning_parts(object)
  k <- nrow(object$constraints)
  D <- X - centre
  Y <- D - cond$N %*% D[object$pinned, , drop = FALSE]
  GY <- cond$G %*% Y
  quad <- base_quadratic(object, Y) + colSums(GY * (cond$S %*% GY))
  -(n - k) / 2 * log(2 * pi) - log_pdet_constrained(object, cond) / 2 - quad / 2
}

# y'Q_FF y (or y'Q y without constraints) for the columns of Y, zero on the
# pins, from the factor.
base_quadratic <- function(s, Y) {
  colSums(as.matrix(Matrix::crossprod(factor_matrix(s),
                                      Y[factor_order(s$position), , drop = FALSE]))^2)
}

# log det of the factored matrix, from the factor's diagonal.
log_det_base <- function(s) {
  m <- length(s$p) - 1L
  2 * sum(log(s$factor_x[s$p[seq_len(m)] + 1L]))
}

log_det_precision <- function(s) {
  if (is.null(s$constraints)) return(log_det_base(s))
  cond <- conditioning_parts(s)
  Z <- cond$null_basis
  if (!ncol(Z)) return(log_det_base(s) + log_det(cond$S))
  log_det_base(s) + log_det_off_null(cond$S, Z) + log_gram_det(cond$N %*% Z)
}

# det(S + Z Z') for the orthonormal basis Z of S's null directions, as
# det(Y'S Y) over the orthonormal complement Y of Z: in exact arithmetic
# S Z = 0 and the two are equal, but S carries rounding of the size of its
# largest entries in its null directions, which Z Z' (of size 1, in no
# units of Q) would add to: a pin of a badly scaled model with Q_RR = 1e15
# has S = 2 where it is 0, and det(S + Z Z') = 3 where it is 1.
log_det_off_null <- function(S, Z) {
  k <- nrow(S)
  r <- ncol(Z)
  if (r >= k) return(0)
  Y <- qr.Q(qr(Z), complete = TRUE)[, -seq_len(r), drop = FALSE]
  M <- crossprod(Y, S %*% Y)
  log_det((M + t(M)) / 2)
}

# log det(W'W) from a QR of W, not from the Gram matrix (whose condition
# is W's squared).
log_gram_det <- function(W) 2 * sum(log(abs(diag(qr.R(qr(W))))))

# log pdet of the constrained covariance: log det Sigma_y + log det(P'P),
# with det(Q_FF + G'S G) = det Q_FF det(I + S H) and
#
#   det(P'P) = det(AA') / det(A N)^2.
#
# Proof: [P, N] = T [I 0; -G I] with T = [I N_F; 0 I] (in the order F, R),
# so det [P, N] = 1; with B an orthonormal basis of A's null space,
# [B'; A] [P, N] = [B'P B'N; 0 A N] (A P = 0), whence det(B'P)^2 det(A N)^2
# = det([B'; A] [B'; A]') = det(AA'), and det(P'P) = det(B'P)^2 as P's
# columns lie in A's null space. Forming P'P (or I + C Y'Y) instead adds and
# cancels terms of size |N_F|^2 |G|^2, which a badly scaled model makes
# 1e10 times det(P'P). The rows of A are normalised first, as for the
# conditioning's A N: the ratio does not depend on their scales. det(AA')
# comes from a QR of A', not from AA' itself: nearly dependent rows (1 and
# 1 + m (1:n) for m = 1e6) make AA' conditioned like m^2, which its LU
# factor loses every digit of, down to a determinant of 0 and a log-density
# of +Inf, where A's own condition m leaves nine.
# The constraints' part, log det(AA') of the normalised rows, depends on
# them alone: an object's plan (constrained_plan()) carries it for the
# constraints it was made for, and it is formed here for any other.
log_pdet_constrained <- function(s, cond) {
  plan <- s$analysis$plan
  gram <- if (!is.null(plan) && identical(plan$key$A, s$constraints) &&
              identical(plan$row_norms, cond$row_norms)) plan$gram_log_det else
    log_gram_det(t(s$constraints / cond$row_norms))
  -(log_det_base(s) + log_det(diag(nrow(s$constraints)) + cond$S %*% cond$H)) +
    gram - 2 * log_det(cond$AN)
}

log_det <- function(M) as.numeric(determinant(M, logarithm = TRUE)$modulus)

# A point satisfies A x = e when each residual is within this of the size of
# the terms it carries rounding from (check_on_constraints()): draws meet it
# with digits to spare.
CONSTRAINT_RESIDUAL_TOL <- 1e-8

# The columns of X must satisfy A x = e to rounding: each residual within
# CONSTRAINT_RESIDUAL_TOL of the size of the terms that a correct point
# carries rounding from, |A| (|x| + size) + |e| (and one rounding of x's
# largest entry), 'size' the centre's
# (model_centre()): a draw is centre + deviation, so its rounding is
# relative to the centre's terms as much as to x itself (a coordinate fixed
# at 0 whose mean is 1.3 may hold 2e-16), and the deviation is at most
# |x| + |centre|.
check_on_constraints <- function(s, X, e, size, call) {
  A <- s$constraints
  # A point that came out of a solve also carries its largest entry's
  # rounding in every coordinate (a pinned coordinate of a mode of size
  # 1e-8 may hold 4e-34 where 0 is due): one rounding of that size, times
  # the row's coefficients, is within the scale too.
  spread <- .Machine$double.eps * outer(Matrix::rowSums(abs(A)), apply(abs(as.matrix(X)), 2L, max))
  scale <- abs(A) %*% (abs(X) + size) + abs(e) + spread
  residual <- abs(A %*% X - e) / pmax(scale, .Machine$double.xmin)
  worst <- max(residual)
  if (worst > CONSTRAINT_RESIDUAL_TOL)
    raise("off_constraints", "x", format(signif(worst, 2)),
          ((which.max(residual) - 1L) %/% nrow(A)) + 1L, call = call)
}
