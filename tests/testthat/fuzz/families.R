# The interface fuzzer's exact families (the fuzzer itself: fuzz/runner.R):
# models whose covariances are checked entry by entry, each against a
# reference that keeps far more digits than the tolerance it is held to.
#
# A family builds a problem p (see fz_problem() in fuzz/generator.R)
# with, beyond what every problem carries:
#
#   ref(i, j)  the reference covariance at pairs (i, j);
#   var        the reference variances;
#   zero(i, j) TRUE where the covariance is zero by structure: a coordinate
#              that the constraints fix, or two coordinates that neither the
#              matrix nor a constraint connects once the fixed ones are
#              known. Those must come back exactly 0;
#   ew         the family's tolerance: every covariance g of reference r at
#              (i, j) must satisfy
#                |g - r| <= own |r| + floor sqrt(Sigma_ii Sigma_jj),
#              'own' the accuracy promised of each entry relative to its own
#              size, 'floor' what double precision leaves of an entry that
#              is a small difference of terms of its scale (a covariance
#              near a zero crossing, far apart on a pattern asked for, or
#              of a nearly singular matrix without its constraints): a
#              multiple of eps kappa, kappa = max_j Sigma_jj Q_jj, the
#              condition of the diagonally scaled problem that a double
#              route's error on an entry's scale is proportional to. Over
#              6,000 fuzzed calls the error on an entry's scale reached
#              8 eps kappa on random walks in a banded elimination order
#              (30 allowed), 12 on graphs (60), 17 on vague and nearly
#              intrinsic models and 18 on seasonal ones (100). Next to each
#              family, the measured errors that 'own' rests on;
#   logdet     determinant()'s reference: log det Q, or for an intrinsic
#              model the log of the product of Q's non-zero eigenvalues
#              (a vector of the values allowed, see the nearly intrinsic
#              family); logdet_tol its absolute tolerance;
#   logdet_c   log det(B'QB) for B an orthonormal basis of the null space of
#              the problem's constraints: what log_density() needs.
#
# The references: closed forms in exact or double-double arithmetic
# (helper-constrained-references.R) for random walks; a dense solve refined
# in double-double (fz_refined()) for the rest. Sizes: 'long' problems (the
# long run) reach the lengths at which the package's accuracy is measured;
# the suite's seeded run keeps them short.

fz_sizes <- function(long) {
  if (long) list(rw1 = 3000L, rw2 = 1000L, seasonal = 365L) else list(rw1 = 300L, rw2 = 120L, seasonal = 100L)
}

# Problems above this dimension carry no dense matrix: only the operations
# that read covariances pair by pair (fz_sparse_ops) are drawn for them.
fz_dense_max <- 400L

# ---------------------------------------------------------------------------
# The refined dense reference
# ---------------------------------------------------------------------------

# The covariance of x ~ exp(-x'Qx/2) on A x = 0 (A NULL: no constraints),
# for the stored Qd and A, to double-double accuracy. Everything happens in
# the coordinates y = s x, s the power of two nearest sqrt(diag(Qd)), in
# which badly scaled and vague models are well conditioned and into which
# the stored matrices go exactly (S = Qd / s s', As = A / s'). The residuals
# of the bordered system
#   S X + As' Lambda = I,  As X = 0
# are computed in double-double, so the answer is that of the stored model
# whatever the double solver loses (as cr_constrained_dense() does in the
# original coordinates, helper-constrained-references.R); in the scaled
# coordinates no term of a residual is much larger than the identity, so
# double-double keeps about 30 digits of every entry's scale. A correction
# for residuals (R1, R2) is
#   dX = P R2 + W (R1 - S P R2),  dLambda = P'(R1 - S dX)
# with P a right inverse of As (fz_right_inverse(); any serves) and
# W = B (B'SB)^-1 B' for B the basis of As's null space that solves the
# constraints for k coordinates chosen by a column-pivoted QR of As (its
# entries stay small, where an orthonormal basis would lose the small
# entries of badly scaled rows). The covariance is X / s s'.
fz_refined <- function(Qd, A = NULL, rounds = 60L) {
  n <- nrow(Qd)
  s <- ifelse(diag(Qd) > 0, 2^round(log2(sqrt(abs(diag(Qd))))), 1)
  ss <- outer(s, s)
  S <- Qd / ss
  Sm <- as(as(Matrix::Matrix(S, sparse = TRUE), "CsparseMatrix"), "generalMatrix")
  k <- if (is.null(A)) 0L else nrow(A)
  if (k) {
    As <- A / rep(s, each = k)
    pivot <- qr(As, LAPACK = TRUE)$pivot
    R <- pivot[seq_len(k)]
    F <- pivot[-seq_len(k)]
    B <- matrix(0, n, n - k)
    B[F, ] <- diag(n - k)
    # Solved with the pinned columns equilibrated: two constraints that
    # both weigh most on one coordinate differ in far smaller entries.
    top <- apply(abs(As[, R, drop = FALSE]), 2L, max)
    B[R, ] <- tryCatch(-solve(As[, R, drop = FALSE] / rep(top, each = k), As[, F, drop = FALSE]) / top,
                       error = function(e) stop(structure(class = c("fz_no_reference", "error", "condition"),
                                                          list(message = conditionMessage(e), call = NULL))))
    W <- B %*% solve(crossprod(B, S %*% B), t(B))
    P <- fz_right_inverse(As)
  } else {
    W <- solve(S)
  }
  X <- dd(W)
  # The multipliers of the double solve, so that the first residual is small.
  Lambda <- dd(if (k) crossprod(P, diag(n) - S %*% W) else matrix(0, 0L, n))
  correction <- Inf
  for (round in seq_len(rounds)) {
    R1 <- dd_sub(dd(diag(n)), dd_product(Sm, X))
    if (k) R1 <- dd_sub(R1, dd_dense_tproduct(As, Lambda))
    r1 <- dd_value(R1)
    if (k) {
      r2 <- -dd_value(dd_dense_product(As, X))
      Pr2 <- P %*% r2
      dx <- Pr2 + W %*% (r1 - S %*% Pr2)
      Lambda <- dd_add(Lambda, dd(crossprod(P, r1 - S %*% dx)))
    } else {
      dx <- W %*% r1
    }
    X <- dd_add(X, dd(dx))
    size <- pmax(apply(abs(X$hi), 2L, max), 1e-16 * max(abs(X$hi)))
    previous <- correction
    correction <- max(sweep(abs(dx), 2L, size, "/"))
    # Done at double-double level, or once a round gains nothing; a poor
    # double solver gains less per round but gets there.
    if (correction < 1e-29 || correction >= previous) break
  }
  # 1e-18 of each column's largest entry is ten orders below any tolerance
  # the fuzzer holds an entry to, on the smallest entries it checks.
  if (correction > 1e-18)
    stop(structure(class = c("fz_no_reference", "error", "condition"),
                   list(message = paste("the refinement did not converge, last correction", correction), call = NULL)))
  out <- dd_value(X) / ss
  out <- (out + t(out)) / 2
  structure(out, correction = correction, rounds = round)
}

# A right inverse of A: with its columns equilibrated (A = Ac E),
# E^-1 Ac'(Ac Ac')^-1, as well conditioned as Ac, where A'(AA')^-1 would
# suffer from columns of very different scales.
fz_right_inverse <- function(A) {
  top <- apply(abs(A), 2L, max)
  top <- ifelse(top > 0, top, 1)
  Ac <- A / rep(top, each = nrow(A))
  t(solve(tcrossprod(Ac), Ac)) / top
}

# ---------------------------------------------------------------------------
# Structure: fixed coordinates and the blocks that the constraints leave apart
# ---------------------------------------------------------------------------

# Coordinates whose unit vector lies in A's row space. Whether e_j does is
# unchanged by scaling A's columns, so the test is made with each column's
# largest entry 1: a badly scaled constraint such as 0.2 x1 + 4e5 x2 = 0
# fixes neither coordinate, yet e2 has leverage 1 - 2e-13 in A as it is.
fz_fixed <- function(A, n) {
  if (is.null(A)) return(rep(FALSE, n))
  top <- apply(abs(A), 2L, max)
  A <- A / rep(ifelse(top > 0, top, 1), each = nrow(A))
  sv <- svd(t(A), nu = n)
  B0 <- sv$u[, -seq_len(sum(sv$d > 1e-10 * max(sv$d))), drop = FALSE]
  rowSums(B0^2) <= 1e-10
}

# Block numbers of the coordinates once the fixed ones are known: connected
# through an off-diagonal entry of Q (pairs nz) or through a constraint that
# involves both. Covariances across blocks, and of fixed coordinates, are 0.
fz_blocks <- function(n, nz, A, fixed) {
  free <- !fixed
  i <- nz[, 1L]
  j <- nz[, 2L]
  keep <- i != j & free[i] & free[j]
  e1 <- i[keep]
  e2 <- j[keep]
  if (!is.null(A)) for (r in seq_len(nrow(A))) {
    at <- which(A[r, ] != 0 & free)
    if (length(at) > 1L) { e1 <- c(e1, at[-1L]); e2 <- c(e2, rep(at[1L], length(at) - 1L)) }
  }
  cr_edge_labels(n, e1, e2)
}

fz_zero_rule <- function(fixed, block) {
  force(fixed)
  force(block)
  function(i, j) fixed[i] | fixed[j] | block[i] != block[j]
}

# ---------------------------------------------------------------------------
# Log-determinants
# ---------------------------------------------------------------------------

fz_log_det <- function(M) as.numeric(determinant(M, logarithm = TRUE)$modulus)

# log det Q of a positive-definite Qd, in the diagonally scaled coordinates.
fz_logdet_proper <- function(Qd) {
  s <- sqrt(diag(Qd))
  2 * sum(log(s)) + fz_log_det(Qd / outer(s, s))
}

# log det(B'QB), B an orthonormal basis of A's null space, for a matrix
# whose diagonally scaled form S = Q / s s' is well conditioned on that null
# space. With Z = [I; -G] (rows permuted), G = A_R^-1 A_F for k coordinates R,
# any basis serves: det(B'QB) = det(Z'QZ) / det(Z'Z), and det(Z'Z) =
# det(I + G G'), a k x k determinant (from a QR of [I; G'], since G's
# entries span the scales' range). Z'QZ = (sZ)' S (sZ) is formed in the
# scaled coordinates and its determinant taken with its own diagonal scaled
# out. R is chosen by a column-pivoted QR of A in those same coordinates,
# A / s: then sZ = [I; -Gs] with Gs = (A/s)_R^-1 (A/s)_F of modest size, a
# basis as well conditioned as the constraints, so neither badly scaled
# coordinates nor constraints dominated by one coordinate (a vague one's)
# cost digits, as det Q det(A Q^-1 A') / det(AA') would. Pivoting on A's
# columns equilibrated in the original coordinates instead could eliminate
# a coordinate of large precision for ones of small: with s from 1e-4 to 55
# sZ then had rows 5e5 times its identity's, Z'QZ was a rank-one term of
# 3e3 over the others' 1e-8, and log det 1.7e-6 off (seed 16000000, case
# 598, a badly scaled CAR under one constraint).
fz_logdet_constrained <- function(Qd, A) {
  n <- ncol(A)
  k <- nrow(A)
  s <- ifelse(diag(Qd) > 0, sqrt(abs(diag(Qd))), 1)
  As <- A / rep(s, each = k)
  pivot <- qr(As, LAPACK = TRUE)$pivot
  R <- pivot[seq_len(k)]
  F <- pivot[-seq_len(k)]
  Gs <- solve(As[, R, drop = FALSE], As[, F, drop = FALSE])
  sZ <- matrix(0, n, n - k)
  sZ[F, ] <- diag(n - k)
  sZ[R, ] <- -Gs
  if (n == k) return(0)
  # The basis in the original coordinates, sZ / s, is [I; -G] diag(1 / s_F)
  # with G = A_R^-1 A_F, so det(Z'Z) = det(I + G G') / prod(s_F)^2.
  G <- Gs / s[R] * rep(s[F], each = k)
  gram <- 2 * sum(log(abs(diag(qr.R(qr(rbind(diag(k), t(G)))))))) - 2 * sum(log(s[F]))
  M <- crossprod(sZ, (Qd / outer(s, s)) %*% sZ)
  M <- (M + t(M)) / 2
  m <- sqrt(diag(M))
  sum(2 * log(m)) + fz_log_det(M / outer(m, m)) - gram
}

# The log of the product of the non-zero eigenvalues of an intrinsic Qd with
# a null space of dimension r (small models: eigen() is accurate to eps
# times the largest eigenvalue, far below the smallest non-zero one here).
fz_logdet_intrinsic <- function(Qd, r) {
  ev <- eigen(Qd, symmetric = TRUE, only.values = TRUE)$values
  sum(log(ev[seq_len(nrow(Qd) - r)]))
}

# Kirchhoff: the product of the non-zero eigenvalues of the Laplacian of a
# connected graph on m nodes is m times its number of spanning trees, the
# determinant of the Laplacian without one row and column; for D L D with a
# positive diagonal D it is that number times the sum over the nodes j of
# prod_{i != j} d_i^2 (the (m - 1) x (m - 1) principal minors). Per
# component, with tau the weight: the log of pdet(tau D L D).
fz_logdet_laplacian <- function(L, comp, tau = 1, d = rep(1, nrow(L))) {
  total <- 0
  for (c in unique(comp)) {
    at <- which(comp == c)
    m <- length(at)
    if (m < 2L) next
    trees <- fz_log_det(L[at[-1L], at[-1L], drop = FALSE])
    total <- total + trees + (m - 1) * log(tau) + 2 * sum(log(d[at])) + log(sum(d[at]^-2))
  }
  total
}

# log det(B'QB) for an intrinsic Q with null space N (n x r) and r
# constraints A with A N invertible, from the generalised determinant: with
# orthonormal bases, det(B'QB) = pdet(Q) det(B'U)^2 for U spanning Q's
# range, and det(B'U)^2 = det(AN)^2 / (det(AA') det(N'N)), the squared
# cosines of the angles between the constrained space and Q's range.
fz_logdet_spanning <- function(logpdet, A, N) {
  logpdet + 2 * fz_log_det(A %*% N) - fz_log_det(tcrossprod(A)) - fz_log_det(crossprod(N))
}

# ---------------------------------------------------------------------------
# Shared pieces of the families
# ---------------------------------------------------------------------------

# A power of two, so that it scales integer matrices and closed forms exactly.
fz_tau <- function() 2^sample(-3:3, 1L)

# A whole number from lo to hi, uniform in its logarithm.
fz_log_uniform <- function(lo, hi) {
  if (hi <= lo) return(as.integer(lo))
  as.integer(min(hi, max(lo, round(exp(runif(1, log(lo), log(hi + 1)))))))
}

# The non-zero positions of a matrix (dense or sparse), both triangles and
# the diagonal, as a two-column matrix.
fz_nonzero_pairs <- function(M) {
  if (is.matrix(M)) return(unname(which(M != 0, arr.ind = TRUE)))
  Tm <- as(as(as(M, "CsparseMatrix"), "generalMatrix"), "TsparseMatrix")
  keep <- Tm@x != 0
  unique(cbind(c(Tm@i[keep], Tm@j[keep]) + 1L, c(Tm@j[keep], Tm@i[keep]) + 1L))
}

# Code for a sparse difference matrix of the given order on n coordinates,
# and for the m-window sums of the seasonal model: integer entries, so that
# crossprod() of it is exact.
fz_difference_code <- function(n, order) {
  if (order == 1L)
    return(sprintf("Matrix::sparseMatrix(i = rep(seq_len(%dL), each = 2L), j = c(rbind(1:%d, 2:%d)), x = rep(c(-1, 1), %dL), dims = c(%dL, %dL))",
                   n - 1L, n - 1L, n, n - 1L, n - 1L, n))
  sprintf("Matrix::sparseMatrix(i = rep(seq_len(%dL), each = 3L), j = c(rbind(1:%d, 2:%d, 3:%d)), x = rep(c(1, -2, 1), %dL), dims = c(%dL, %dL))",
          n - 2L, n - 2L, n - 1L, n, n - 2L, n - 2L, n)
}

fz_window_code <- function(n, m) {
  rows <- n - m + 1L
  sprintf("Matrix::sparseMatrix(i = rep(seq_len(%dL), each = %dL), j = as.vector(outer(0:%d, seq_len(%dL), \"+\")), x = 1, dims = c(%dL, %dL))",
          rows, m, m - 1L, rows, rows, n)
}

# Code for unit rows: x_at = 0.
fz_unit_rows_code <- function(n, at)
  sprintf("{a <- matrix(0, %dL, %dL); a[cbind(seq_len(%dL), %s)] <- 1; a}", length(at), n, length(at),
          fz_dput(as.integer(at)))

# Cached references of the structured models, keyed by their parameters: they
# are the same in every case that draws them.
fz_cache <- new.env(parent = emptyenv())
fz_cached <- function(key, make) {
  if (!exists(key, envir = fz_cache, inherits = FALSE)) assign(key, make(), envir = fz_cache)
  get(key, envir = fz_cache, inherits = FALSE)
}

# Everything a problem derives from its reference function ref(i, j) (and
# its dense Sigma when it has one): the variances, the structural zeros, the
# estimate kappa = max_j Sigma_jj Q_jj (eps times it is the error a double
# route may leave on an entry's scale, the scale-invariant condition of the
# problem) and the tolerance pair.
fz_exact_fields <- function(p, ref, own, floor_factor) {
  n <- p$n
  p$fixed <- fz_fixed(p$A, n)
  p$block <- fz_blocks(n, p$nz, p$A, p$fixed)
  p$zero <- fz_zero_rule(p$fixed, p$block)
  zero <- p$zero
  p$ref <- function(i, j) { r <- ref(i, j); r[zero(i, j)] <- 0; r }
  p$var <- p$ref(seq_len(n), seq_len(n))
  p$kappa <- max(p$var * p$qdiag)
  p$ew <- list(own = own, floor = max(floor_factor * .Machine$double.eps * p$kappa, 1e-15),
               factor = floor_factor)
  p
}

# ---------------------------------------------------------------------------
# The families. Each returns the problem's model: its matrix (dense Qd, and
# the code that builds it), constraints A (and their code), the null space N
# of an intrinsic Q, the reference and its tolerance. fz_problem() adds
# names and what every problem carries.
# ---------------------------------------------------------------------------

# The common start of a model from the code of its precision (a general
# sparse or dense Matrix expression, evaluated here exactly as the case will
# evaluate it).
fz_model <- function(family, q_code, dense = TRUE) {
  M <- eval(parse(text = q_code))
  n <- nrow(M)
  p <- list(family = family, n = n, q_code = q_code, intrinsic = FALSE, null_dim = 0L,
            sparse_only = !dense || n > fz_dense_max)
  p$nz <- fz_nonzero_pairs(M)
  if (p$sparse_only) {
    p$qdiag <- Matrix::diag(M)
    p$quad_abs <- function(d) sum(abs(d) * as.vector(abs(M) %*% abs(d)))
  } else {
    p$Qd <- unname(as.matrix(M))
    p$qdiag <- diag(p$Qd)
  }
  p
}

# A dense reference matrix as a reference function.
fz_dense_ref <- function(Sigma) { force(Sigma); function(i, j) Sigma[cbind(i, j)] }

# Log-determinant tolerance: rounding in a factorization perturbs log det by
# about tr(Sigma E), |E| within a few eps |L||L'|, so by n eps kappa at most;
# the references are exact or better. Measured: RW2 of length 1000 at
# 1e-10, random walks and lattices far below 1e-11.
fz_logdet_tol <- function(p) max(1e-10, 10 * p$n * .Machine$double.eps * p$kappa)

# A random walk in a shuffled coordinate order (new coordinate i is old
# perm[i]): the same model, its reference read through the permutation. A
# factorization in the order given (perm = FALSE) is then no longer banded.
fz_shuffled <- function(p, ref) {
  force(ref)
  n <- p$n
  perm <- sample.int(n)
  pc <- fz_dput(perm)
  q <- fz_model(p$family, sprintf("(%s)[%s, %s]", p$q_code, pc, pc), dense = !p$sparse_only)
  q[c("intrinsic", "null_dim", "closed_form")] <- p[c("intrinsic", "null_dim", "closed_form")]
  q$N <- p$N[perm, , drop = FALSE]
  q$A <- p$A[, perm, drop = FALSE]
  q$a_code <- sprintf("(%s)[, %s, drop = FALSE]", p$a_code, pc)
  quad <- p$quad
  back <- order(perm)
  q$quad <- function(d) quad(d[back])
  list(p = q, ref = function(i, j) ref(perm[i], perm[j]))
}

# A random walk of the given order on n nodes, tau times D'D for the
# difference matrix D, intrinsic with null space N.
fz_walk <- function(family, n, order, tau, N) {
  p <- fz_model(family, sprintf("%s * Matrix::crossprod(%s)", fz_num(tau), fz_difference_code(n, order)),
                dense = n <= fz_dense_max)
  p$intrinsic <- TRUE
  p$null_dim <- ncol(N)
  p$N <- N
  p
}

# A random walk's fields once its constraints and their closed form
# (for tau = 1) are chosen: the quadratic form, now and then a shuffled
# order, the entry tolerance ('own' of each entry) and the determinants,
# 'log_pdet' that of D'D.
fz_walk_fields <- function(p, n, order, tau, closed, own, log_pdet) {
  p$closed_form <- TRUE
  Dm <- eval(parse(text = fz_difference_code(n, order)))
  p$quad <- function(d) tau * sum(as.vector(Dm %*% d)^2)
  ref <- function(i, j) closed(i, j) / tau
  if (runif(1) < 0.2) { s <- fz_shuffled(p, ref); p <- s$p; ref <- s$ref }
  p <- fz_exact_fields(p, ref, own = own, floor_factor = 30)
  p$logdet <- log_pdet + (n - p$null_dim) * log(tau)
  p$logdet_c <- fz_logdet_spanning(p$logdet, p$A, p$N)
  p
}

# First-order random walk under sum-to-zero, or with one coordinate pinned
# (x_p = 0: the walk's two halves on either side are independent, their
# covariances exactly 0), sometimes in a shuffled order. Exact closed forms
# (helper-constrained-references.R) in integers, divided once; tau a power
# of two.
# Tolerance: 1e-8 of each entry (measured: 3e-13 on the stored pattern at
# n = 3000, 2e-12 on covariances of at least a tenth of their scale anywhere).
fz_family_rw1 <- function(long) {
  n <- fz_log_uniform(3L, fz_sizes(long)$rw1)
  tau <- fz_tau()
  p <- fz_walk("rw1_exact", n, 1L, tau, matrix(1, n, 1L))
  pin <- if (runif(1) < 0.3) sample.int(n, 1L) else NULL
  if (is.null(pin)) {
    p$A <- matrix(1, 1L, n)
    p$a_code <- sprintf("matrix(1, 1L, %dL)", n)
    closed <- cr_rw1_sum_to_zero(n)
  } else {
    p$A <- cr_unit_rows(n, pin)
    p$a_code <- fz_unit_rows_code(n, pin)
    closed <- cr_rw1_pinned(pin)
  }
  fz_walk_fields(p, n, 1L, tau, closed, own = 1e-8, log_pdet = log(n))
}

# Second-order random walk under its null space (the constant and the trend,
# plain or centred) or with both ends pinned, sometimes in a shuffled order.
# Closed forms in double-double, good to about 30 digits. Tolerance: 1e-8 of
# each entry up to n = 365, cr_rw2_1000_tolerance (5e-7) beyond: the accuracy
# ?selinv states, measured at 6.6e-10 at 365 and 1.0e-7 at 1000 (the free
# block is conditioned like n^4) in a banded elimination order, 1.8e-10 to
# n = 120 here. In another order (perm = FALSE on shuffled coordinates, or a
# fill-reducing one after far pairs are added) the error is 20 to 40 times
# larger.
# pdet(D'D) = det(DD') = n^2 (n^2 - 1) / 12.
fz_family_rw2 <- function(long) {
  n <- fz_log_uniform(4L, fz_sizes(long)$rw2)
  tau <- fz_tau()
  p <- fz_walk("rw2_exact", n, 2L, tau, cbind(1, seq_len(n)))
  kind <- sample(c("trend", "centred", "ends"), 1L, prob = c(6, 1, 3))
  if (kind == "ends") {
    p$A <- cr_unit_rows(n, c(1L, n))
    p$a_code <- fz_unit_rows_code(n, c(1L, n))
    closed <- cr_rw2_pinned_ends(n)
  } else {
    p$A <- if (kind == "trend") rbind(1, seq_len(n)) else rbind(1, seq_len(n) - (n + 1) / 2)
    p$a_code <- if (kind == "trend") sprintf("rbind(1, seq_len(%dL))", n)
                else sprintf("rbind(1, seq_len(%dL) - %s)", n, fz_num((n + 1) / 2))
    closed <- fz_cached(paste("rw2", n), function() cr_rw2_null_space(n))
  }
  fz_walk_fields(p, n, 2L, tau, closed, own = if (n <= 365L) 1e-8 else cr_rw2_1000_tolerance,
                 log_pdet = log(n^2 * (n^2 - 1) / 12))
}

# Seasonal model of period m (every sum of m consecutive values N(0, 1/tau)),
# under constraints that span its null space, or those and the trend
# (helper-constrained-references.R, cr_seasonal_constraints()). Reference:
# the refined dense solve, cached per (n, m, trend). Tolerance: 1e-8 of each
# entry (measured: 1.2e-12 on covariances of a tenth of their scale or
# more; covariances of 1e-5 of their scale, which the floor covers, within
# 1.2e-8 of themselves at period 7, n = 365).
# pdet(S'S) = det(SS') for the window sums S.
fz_family_seasonal <- function(long) {
  m <- sample(c(2L, 3L, 4L, 7L, 12L), 1L)
  n <- fz_log_uniform(2L * m + 1L, max(2L * m + 1L, fz_sizes(long)$seasonal))
  trend <- runif(1) < 0.3
  tau <- fz_tau()
  p <- fz_model("seasonal", sprintf("%s * Matrix::crossprod(%s)", fz_num(tau), fz_window_code(n, m)))
  p$intrinsic <- TRUE
  p$null_dim <- m - 1L
  p$A <- cr_seasonal_constraints(n, m, trend)
  p$a_code <- sprintf("{r <- (seq_len(%dL) - 1L) %%%% %dL + 1L; A <- t(vapply(seq_len(%dL), function(k) (r == k) - (r == %dL), numeric(%dL))); %s}",
                      n, m, m - 1L, m, n, if (trend) sprintf("rbind(A, seq_len(%dL))", n) else "A")
  p$N <- t(cr_seasonal_constraints(n, m, FALSE))
  p$closed_form <- TRUE
  unit <- fz_cached(paste("seasonal", n, m, trend), function()
    fz_refined(as.matrix(cr_seasonal_precision(n, m)), p$A))
  p <- fz_exact_fields(p, fz_dense_ref(unit / tau), own = 1e-8, floor_factor = 100)
  S <- as.matrix(eval(parse(text = fz_window_code(n, m))))
  p$logdet <- fz_log_det(tcrossprod(S)) + (n - m + 1) * log(tau)
  p$logdet_c <- if (trend) fz_logdet_constrained(p$Qd, p$A)
                else fz_logdet_spanning(p$logdet, p$A, p$N)
  p
}

# The dense model of a matrix Qd and constraints A with the refined
# reference; code is the dput of Qd.
fz_refined_model <- function(family, Qd, A, own, floor_factor) {
  p <- list(family = family, n = nrow(Qd), Qd = Qd, A = A, intrinsic = FALSE, null_dim = 0L,
            sparse_only = FALSE, qdiag = diag(Qd), nz = fz_nonzero_pairs(Qd))
  Sigma <- fz_refined(Qd, A)
  fz_exact_fields(p, fz_dense_ref(Sigma), own, floor_factor)
}

# One sum-to-zero row per connected component of a graph (a single node:
# x_i = 0), components numbered by their smallest node, as
# component_constraints() numbers them.
fz_component_rows <- function(W) {
  comp <- cr_components(Matrix::Matrix(W, sparse = TRUE))
  list(comp = comp, A = cr_component_sums(comp))
}

fz_laplacian <- function(W) diag(rowSums(W), nrow(W)) - W

# A random graph with some isolated nodes and several components.
fz_graph_isolated <- function(n) {
  W <- fz_graph(n)
  lone <- sample.int(n, min(n - 2L, sample.int(3L, 1L)))
  W[lone, ] <- 0
  W[, lone] <- 0
  W
}

# ICAR on a random graph with isolated nodes and islands, under the
# constraints component_constraints() gives (one sum-to-zero per component:
# an isolated node is fixed at 0). Covariances across components and of
# isolated nodes are exactly 0. Reference: the refined dense solve.
# Tolerance: 1e-8 of each entry (the US counties are measured within it;
# here 2.4e-14).
fz_family_isolated <- function(long) {
  n <- sample.int(57L, 1L, prob = 1 / sqrt(seq_len(57L))) + 3L
  W <- fz_graph_isolated(n)
  tau <- fz_tau()
  Qd <- tau * fz_laplacian(W)
  cr <- fz_component_rows(W)
  if (nrow(cr$A) >= n) return(fz_family_isolated(long))
  p <- fz_refined_model("isolated", Qd, cr$A, own = 1e-8, floor_factor = 60)
  p$intrinsic <- TRUE
  p$null_dim <- nrow(cr$A)
  p$N <- t(cr$A)
  p$a_code <- "component_constraints(Q)"
  p$logdet <- fz_logdet_laplacian(fz_laplacian(W), cr$comp, tau)
  p$logdet_c <- fz_logdet_spanning(p$logdet, p$A, p$N)
  p
}

# ICAR + delta I, delta = 2^-13 .. 2^-40 (1e-4 .. 1e-12), on a lattice, a
# path or a random graph (isolated nodes included: their precision is delta
# alone), tau and delta powers of two so that tau L + delta I is stored
# exactly. Constraints: one sum-to-zero per component, sometimes one more.
# Reference: the refined dense solve. Tolerance: 1e-8 of each entry (ICAR +
# delta I measured within it from delta = 1e-11). Without its constraints
# the model is nearly singular (kappa up to 1e13): the floor then covers the
# 1e-4 measured on entries that all sit near 1 / (n delta).
# determinant(): log det Q = sum log(tau lambda + delta) over the Laplacian's
# eigenvalues, its zero ones exactly 0. A component whose near-null direction
# the package's threshold (1e-8 on the scaled Schur complement, about
# n_c delta / (tau d) for a pin of degree d) counts as null is left out:
# where that estimate is within a factor of 4 of the threshold either answer
# is allowed.
fz_family_nearly_intrinsic <- function(long) {
  shape <- sample(c("lattice", "path", "graph"), 1L)
  n <- sample.int(58L, 1L, prob = 1 / sqrt(seq_len(58L))) + 2L
  W <- switch(shape,
    lattice = { k1 <- sample.int(min(8L, n), 1L); fz_lattice(k1, max(2L, n %/% k1)) },
    path = fz_lattice(n, 1L),
    graph = fz_graph(n))
  n <- nrow(W)
  tau <- fz_tau()
  delta <- 2^-sample(13:40, 1L)
  L <- fz_laplacian(W)
  Qd <- tau * L + diag(delta, n)
  cr <- fz_component_rows(W)
  A <- cr$A
  extra <- runif(1) < 0.2 && nrow(A) + 1L < n
  if (extra) A <- rbind(A, round(rnorm(n), 2))
  if (nrow(A) >= n) return(fz_family_nearly_intrinsic(long))
  p <- fz_refined_model("nearly_intrinsic", Qd, A, own = 1e-8, floor_factor = 100)
  p$a_code <- if (!extra && runif(1) < 0.5) "component_constraints(Q)" else NULL
  ev <- sort(eigen(L, symmetric = TRUE, only.values = TRUE)$values)
  ev[seq_len(max(cr$comp))] <- 0
  logdet <- sum(log(tau * ev + delta))
  deg <- rowSums(W)
  must <- maybe <- 0L
  for (c in seq_len(max(cr$comp))) {
    at <- cr$comp == c
    if (sum(at) < 2L) next
    lo <- sum(at) * delta / (tau * max(deg[at])) / 4
    hi <- 4 * sum(at) * delta / (tau * min(deg[at]))
    if (hi < 1e-8) must <- must + 1L else if (lo <= 1e-8) maybe <- maybe + 1L
  }
  p$logdet <- logdet - (must + 0:maybe) * log(delta)
  p$logdet_q <- logdet
  p$logdet_c <- fz_logdet_constrained(Qd, A)
  p
}

# Vague coordinates: u with precision 2^-33 .. 2^-46 (1e-10 .. 1e-14), either
# alone in Q and tied by a constraint to a sum or mean of the others
# (sum_S x - c u = 0), or the vague mean of a proper CAR (x | u centred at u,
# Q = T' diag(M, prec) T with y = x - 1 u) under sum(x) = 0; sometimes a
# random constraint more; coordinates shuffled. M = (D + I) - W on a lattice
# (integer, M 1 = 1) or a random SPD matrix, so that the corner n0 + prec is
# stored exactly. Reference: the refined dense solve. determinant(): log det
# M + sum log prec. Tolerance: 1e-8 of each entry (vague coordinates are
# measured within it); without the constraints, as the nearly intrinsic
# family.
fz_family_vague <- function(long) {
  variant <- sample(c("tied", "mean"), 1L)
  base <- if (variant == "mean") "lattice" else sample(c("lattice", "random_spd"), 1L)
  n0 <- sample.int(39L, 1L, prob = 1 / sqrt(seq_len(39L))) + 1L
  if (base == "lattice") {
    k1 <- sample.int(min(6L, n0), 1L)
    W <- fz_lattice(k1, max(1L, n0 %/% k1))
    # (D + I) - W, or the proper CAR D - 0.75 W whose row sums 0.25 D are
    # exact.
    M <- if (variant == "mean" && runif(1) < 0.5) diag(rowSums(W), nrow(W)) - 0.75 * W
         else diag(rowSums(W) + 1, nrow(W)) - W
    if (any(diag(M) == 0)) M <- diag(rowSums(W) + 1, nrow(W)) - W
  } else M <- fz_random_spd(n0)
  n0 <- nrow(M)
  v <- if (variant == "mean") 1L else sample.int(2L, 1L)
  # A vague mean (an intercept centring a CAR) from 2^-10 to 2^-46: the
  # package answers it to its stated accuracy or refuses it, in any order.
  # Without the constraint (drawn below) only to 2^-30: the double solve
  # that the refined reference starts from needs its condition below 1/eps.
  proper <- variant == "mean" && runif(1) < 0.5
  prec <- 2^-sample(if (proper) 10:30 else if (variant == "mean") 10:46 else 33:46, v, replace = TRUE)
  n <- n0 + v
  if (variant == "tied") {
    Qd <- matrix(0, n, n)
    Qd[seq_len(n0), seq_len(n0)] <- M
    Qd[cbind(n0 + seq_len(v), n0 + seq_len(v))] <- prec
    A <- matrix(0, v, n)
    for (l in seq_len(v)) {
      at <- if (runif(1) < 0.5) seq_len(n0) else sample.int(n0, sample.int(n0, 1L))
      A[l, at] <- 1
      A[l, n0 + l] <- -(if (runif(1) < 0.5) 1 else length(at))
    }
  } else {
    one <- rep(1, n0)
    Qd <- rbind(cbind(M, -M %*% one), c(-one %*% M, sum(M) + prec))
    # Under sum(x) = 0, or none: a proper model whose one direction is vague.
    A <- if (!proper) matrix(c(rep(1, n0), 0), 1L)
  }
  if (runif(1) < 0.2 && !is.null(A) && nrow(A) + 1L < n) A <- rbind(A, round(rnorm(n), 2))
  # The vague coordinate first, last, or anywhere: a factorization in the
  # order given (perm = FALSE) meets it first or last.
  placement <- if (variant == "mean") sample(c("first", "last", "anywhere"), 1L) else "anywhere"
  shuffle <- switch(placement, first = c(n, sample.int(n - 1L)), last = c(sample.int(n - 1L), n),
                    anywhere = sample.int(n))
  Qd <- Qd[shuffle, shuffle]
  A <- A[, shuffle, drop = FALSE]
  p <- fz_refined_model("vague", Qd, A, own = 1e-8, floor_factor = 100)
  p$logdet_q <- p$logdet <- fz_logdet_proper(M) + sum(log(prec))
  if (variant == "mean") {
    # A vague mean's direction, 1, has precision far below the threshold at
    # which determinant() takes a direction for a null one (an eigenvalue of
    # the scaled Schur complement, about prec / Q_jj, below 1e-8): the
    # answer is then the generalised determinant of the model with prec = 0,
    # pdet(Q0) = det(Q0 + 1 1') / n.
    Q0 <- Qd
    Q0[shuffle == n, shuffle == n] <- sum(M)
    pdet <- fz_log_det(Q0 + 1) - log(n)
    # Near the threshold either answer is allowed; well above it, log det Q.
    ratio <- prec / (sum(M) + prec)
    p$logdet <- if (ratio < 1e-8 / 4) pdet else if (ratio > 4e-8) p$logdet_q else c(p$logdet_q, pdet)
  }
  if (!is.null(A)) p$logdet_c <- fz_logdet_constrained(Qd, A)
  p
}

# Nearly dependent constraint rows: T rbind(1, 1:n) with T = [1 m; 0 1],
# m from 1 to 1e7 (integers, so stored exactly), on a second-order random
# walk (whose null space they remove), a proper CAR or a random SPD matrix.
# Their row space is that of rbind(1, 1:n) whatever m, so the reference is
# the refined dense solve under those well conditioned rows; only the
# package sees the ill-conditioned ones. It must answer within its stated
# accuracy (the constraints' conditioning added to the estimate) or refuse
# with a class of its own naming 'constraints' (fz_case()).
# Tolerance: 1e-8 of each entry plus the stated accuracy on its scale.
fz_family_near_dependent <- function(long) {
  base <- sample(c("rw2", "car", "random_spd"), 1L)
  n <- sample.int(57L, 1L, prob = 1 / sqrt(seq_len(57L))) + 3L
  tau <- fz_tau()
  Qd <- switch(base,
    rw2 = tau * fz_rw(n, 2L),
    car = { W <- fz_lattice(n, 1L); diag(rowSums(W) + runif(1, 0.05, 1), n) - runif(1, 0.2, 1) * W },
    random_spd = fz_random_spd(n))
  A0 <- rbind(rep(1, n), seq_len(n))
  m <- round(10^runif(1, 0, 7))
  A <- matrix(c(1, 0, m, 1), 2L) %*% A0
  p <- fz_refined_model("near_dependent", Qd, A0, own = 1e-8, floor_factor = 100)
  p$A <- A
  p$A_reference <- A0
  p$a_code <- sprintf("matrix(c(1, 0, %s, 1), 2L) %%*%% rbind(1, seq_len(%dL))", fz_num(m), n)
  p$near_dependent <- TRUE
  if (base == "rw2") {
    p$intrinsic <- TRUE
    p$null_dim <- 2L
    p$N <- t(A0)
    p$trend_null <- TRUE
    p$logdet <- fz_logdet_intrinsic(Qd, 2L)
  } else {
    p$logdet <- p$logdet_q <- fz_logdet_proper(Qd)
  }
  p$logdet_c <- fz_logdet_constrained(Qd, A0)
  p
}

# Diagonal scalings over 1e-8 .. 1e8 of a proper CAR on a lattice, a random
# SPD matrix (both with random constraints or none) or an ICAR on a random
# graph, the last under one sum-to-zero per component of the scaled
# coordinates or of the original ones (rows times the scaling). Reference:
# the refined dense solve of the stored matrix, which is well conditioned in
# the diagonally scaled coordinates it works in. Tolerance: 1e-8 of each
# entry, the accuracy ?selinv states for badly scaled models.
# determinant(): log det Q from the scaled matrix; for the ICAR, pdet(tau D L D)
# by Kirchhoff (fz_logdet_laplacian()), its null space D^-1 times the
# components' indicators.
fz_family_badly_scaled <- function(long) {
  base <- sample(c("car", "random_spd", "icar"), 1L)
  n <- sample.int(59L, 1L, prob = 1 / sqrt(seq_len(59L))) + 1L
  A <- NULL
  if (base == "car") {
    k1 <- sample.int(min(8L, n), 1L)
    W <- fz_lattice(k1, max(1L, n %/% k1))
    M <- exp(rnorm(1)) * (diag(rowSums(W) + runif(1, 0.05, 1), nrow(W)) - runif(1, 0.2, 1) * W)
  } else if (base == "random_spd") {
    M <- fz_random_spd(n)
  } else {
    W <- fz_graph(max(n, 2L))
    tau <- exp(rnorm(1))
    M <- tau * fz_laplacian(W)
    cr <- fz_component_rows(W)
  }
  n <- nrow(M)
  d <- 10^runif(n, -8, 8)
  Qd <- d * t(d * M)
  Qd <- (Qd + t(Qd)) / 2
  if (base == "icar") {
    scaled_rows <- runif(1) < 0.5
    A <- if (scaled_rows) cr$A * rep(d, each = nrow(cr$A)) else cr$A
    if (nrow(A) >= n) return(fz_family_badly_scaled(long))
  } else if (n >= 2L && runif(1) < 0.6) {
    k <- sample.int(min(3L, n - 1L), 1L)
    A <- matrix(rnorm(k * n) * (runif(k * n) < 0.6), k, n)
    A[cbind(seq_len(k), sample.int(n, k))] <- 1
  }
  p <- fz_refined_model("badly_scaled", Qd, A, own = 1e-8, floor_factor = 100)
  if (base == "icar") {
    p$intrinsic <- TRUE
    p$null_dim <- nrow(cr$A)
    p$N <- t(cr$A) / d
    p$logdet <- fz_logdet_laplacian(fz_laplacian(W), cr$comp, tau, d)
    p$logdet_c <- fz_logdet_spanning(p$logdet, A, p$N)
  } else {
    p$logdet <- fz_logdet_proper(Qd)
    if (!is.null(A)) p$logdet_c <- fz_logdet_constrained(Qd, A)
  }
  p
}

# Named constraints in a shuffled order: a model of another family (an ICAR
# with isolated nodes, a first-order walk, a proper CAR or random SPD matrix
# under random constraints), always named, whose constraints come as a matrix
# (base, sparse or dense Matrix) with column names in a random order, or as
# component_constraints(Q) with its columns shuffled. The package must match
# the names to the matrix's. Refusals, with class "quorvane_argument_error",
# are due for a column name that is not the matrix's, a repeated one, and
# names on the constraints of a matrix that has none. A named vector (one
# constraint) in a shuffled order must be matched by name or refused.
# Tolerance: that of the model's own family.
fz_family_named <- function(long) {
  base <- sample(c("isolated", "rw1", "proper"), 1L)
  p <- switch(base,
    isolated = fz_family_isolated(long),
    rw1 = fz_family_rw1(FALSE),
    proper = {
      n <- sample.int(40L, 1L) + 2L
      M <- if (runif(1) < 0.5) fz_random_spd(n) else {
        k1 <- sample.int(min(6L, n), 1L)
        W <- fz_lattice(k1, max(1L, n %/% k1))
        diag(rowSums(W) + runif(1, 0.05, 1), nrow(W)) - runif(1, 0.2, 1) * W
      }
      n <- nrow(M)
      k <- sample.int(min(3L, n - 1L), 1L)
      A <- matrix(round(rnorm(k * n), 2) * (runif(k * n) < 0.6), k, n)
      A[cbind(seq_len(k), sample.int(n, k))] <- 1
      q <- fz_refined_model("named", M, A, own = 1e-8, floor_factor = 60)
      q$logdet <- fz_logdet_proper(M)
      q$logdet_c <- fz_logdet_constrained(M, A)
      q
    })
  p$family <- "named"
  n <- p$n
  k <- nrow(p$A)
  p$names <- paste0("v", sample.int(10L * n, n))
  perm <- sample.int(n)
  cols <- p$names[perm]
  p$constraints_expect <- "valid"
  what <- sample(c("valid", "unknown", "repeated", "no_names", "vector"), 1L, prob = c(6, 1, 1, 1, 1))
  if (what == "vector" && k > 1L) what <- "valid"
  if (what == "unknown") { cols[sample.int(n, 1L)] <- "no_such_name"; p$constraints_expect <- "refusal" }
  if (what == "repeated") { cols[2L] <- cols[1L]; p$constraints_expect <- "refusal" }
  if (what == "no_names") { p$names <- NULL; p$constraints_expect <- "refusal" }
  if (what == "vector") {
    p$a_code <- sprintf("{a <- %s; names(a) <- %s; a}", fz_dput(as.vector(p$A[, perm])), fz_dput(cols))
    p$constraints_expect <- "either"
    p$constraints_vector <- TRUE
    return(p)
  }
  shuffled <- p$A[, perm, drop = FALSE]
  form <- sample(c("base", "sparse", "dense", if (base == "isolated" && what != "no_names") "components"), 1L)
  p$a_code <- switch(form,
    base = sprintf("{a <- %s; colnames(a) <- %s; a}", fz_dput(shuffled), fz_dput(cols)),
    sparse = sprintf("{a <- Matrix::Matrix(%s, sparse = TRUE); dimnames(a) <- list(NULL, %s); a}",
                     fz_dput(shuffled), fz_dput(cols)),
    dense = sprintf("{a <- Matrix::Matrix(%s, sparse = FALSE); dimnames(a) <- list(NULL, %s); a}",
                    fz_dput(shuffled), fz_dput(cols)),
    components = sprintf("{a <- component_constraints(Q)[, %s, drop = FALSE]; %sa}", fz_dput(perm),
                         if (what == "valid") "" else sprintf("colnames(a) <- %s; ", fz_dput(cols))))
  p
}

fz_exact_families <- list(rw1_exact = fz_family_rw1, rw2_exact = fz_family_rw2, seasonal = fz_family_seasonal,
                          isolated = fz_family_isolated, nearly_intrinsic = fz_family_nearly_intrinsic,
                          vague = fz_family_vague, badly_scaled = fz_family_badly_scaled,
                          named = fz_family_named, near_dependent = fz_family_near_dependent)
