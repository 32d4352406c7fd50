# Linear constraints A x = e on the latent field, for proper and intrinsic
# models alike, by one route that never needs to tell a null direction of Q
# from a near-null one.
#
# The route. Choose k pinned coordinates R (k = rows of A), the rest F, so
# that A_R is well conditioned: a column-pivoted QR of A with its columns
# scaled by 1 / sqrt(Q_jj) picks the coordinates the constraints act on most,
# relative to their prior spread. Factor Q_FF once. With
#
#   N = [N_F; I],  N_F = -Q_FF^-1 Q_FR   (k solves with that factor),
#
# Q N vanishes on F, so writing x_F = y + N_F z, x_R = z splits the prior
# into independent parts: x'Qx = y'Q_FF y + z'S z with the k x k Schur
# complement S = N'QN = Q_RR + Q_RF N_F (singular exactly when Q has null
# directions that the pins carry). The constraints A x = A_F y + (A N) z = 0
# give z = -G y with G = (A N)^-1 A_F, so y has precision Q_FF + G'S G: a
# positive semi-definite update of rank k of a positive-definite matrix. With
# V = Sigma_FF G' (k more solves), H = G V = G Sigma_FF G' and
# K = (I + H S)^-1,
#
#   Sigma_y = Sigma_FF - V W V',   W = (S^-1 + H)^-1 = S K,
#
# and x = P y with P = [I - N_F G; -G], so that, in the user's coordinates
# with Sigma_FF embedded (zero on R) and U = [N, V],
#
#   Sigma_x = Sigma_FF + U M U',   M = [ H K'   -K  ]
#                                      [ -K'    -S K ].
#
# Accuracy. Every term is formed without subtracting quantities that the
# constraints make large: the correction to Sigma_y is a rank-k positive
# semi-definite term that is zero in Q's null directions and small in its
# near-null ones, so it never cancels what the pins already took out; and
# the k x k blocks are taken in their product forms (H - H W H = H K',
# H W - I = -K, W = S K), never as differences. A coordinate that the constraints fix is pinned
# and its row of G set to the zero it is in exact arithmetic, so its
# variance and covariances come out as exact zeros. What remains is the
# accuracy of the factor of Q_FF (the entries of Sigma_FF to roughly
# eps * cond of the diagonally scaled Q_FF, entry by entry) and of the k x k
# algebra; on random walks of second order, whose conditioning grows like
# n^4, that is what limits the digits, and the route estimates it (see
# ACCURACY_LIMIT) and refuses where double precision cannot carry a result.
#
# If Q_FF is singular the pins missed a null direction of Q. Either the
# constraints do not remove Q's null space, or the pins went where the
# constraints act most but Q has no null direction (constraints that mix
# two components of an ICAR). So the pins are chosen once more with Q's
# approximate null directions put first (pins_by_null_space()); if Q_FF is
# still singular, the call is refused with a classed error,
# "quorvane_null_space_error" (pinning more coordinates than there are
# constraints would condition on more than A x = e). The same error answers
# an A N singular to rounding: the constraints then leave a null direction
# of Q free, or one that rounding cannot tell from one.

# Leverage diag(A'(AA')^-1 A) above 1 - this means e_j lies in A's row space:

# Leverage diag(A'(AA')^-1 A) above 1 - this means e_j lies in A's row space:
# the coordinate is fixed. A thin QR gives leverages to a few ulps.
FIXED_LEVERAGE_TOL <- 1e-10

# Rows of A normalised to length 1 whose smallest singular value is below
# this are linearly dependent to working precision.
CONSTRAINT_RANK_TOL <- 1e-10

# An eigenvalue of the diagonally scaled Schur complement S below
# -NEGATIVE_CURVATURE_TOL is a negative curvature of Q, not rounding.
NEGATIVE_CURVATURE_TOL <- 1e-8

# The shift under which a diagonally scaled positive semi-definite matrix
# factors: a negative eigenvalue below minus this is not rounding.
PSD_PROBE_SHIFT <- 1e-6

# A N whose reach (constraints_reach(): its smallest singular value once
# its largest terms are scaled to 1) is below this is singular to rounding,
# a few hundred eps: the constraints leave free a null
# direction of Q, or one that double precision cannot tell from one.
AN_SINGULAR_TOL <- 1e-13

# The shift of the diagonally scaled Q under which block inverse iteration
# looks for null directions when the first pins miss one: small enough that
# a few steps separate null directions from the smallest non-zero
# eigenvalues of the graphs users fit, large enough to factor any positive
# semi-definite matrix.
NULL_SEARCH_SHIFT <- 1e-10

# Eigenvalues of the diagonally scaled S (whose diagonal is at most 1) below
# this count as null directions of Q: they decide which eigenvalues the
# generalised determinant of an intrinsic model leaves out, and print().
NULL_DIRECTION_TOL <- 1e-8

# The estimated relative error (eps times the diagonally scaled condition of
# Q_FF, which bounds how far an entry of Sigma_FF may be off relative to the
# diagonal it scales with) above which a result is refused.
ACCURACY_LIMIT <- 1e-4

# The constraint matrix as a dense k x n base matrix, checked, with its
# columns in the matrix's order when they are named.
constraint_matrix <- function(constraints, n, names, arg = "constraints", call = sys.call(-1)) {
  if (is.null(constraints)) return(NULL)
  if (n == 1L) raise("constraints_none_for_one", arg, call = call)
  A <- constraints
  # A vector is one constraint; its names, like a matrix's column names, say
  # which coordinate each weight belongs to.
  if (is.numeric(A) && is.null(dim(A))) A <- matrix(A, nrow = 1L, dimnames = list(NULL, names(A)))
  if (!is_numeric_matrix(A, logical = TRUE)) raise("constraints_form", arg, call = call)
  cn <- colnames(A)
  A <- as.matrix(A)
  storage.mode(A) <- "double"
  if (ncol(A) != n) raise("constraints_columns", arg, n, ncol(A), call = call)
  if (nrow(A) == 0L) raise("constraints_rows", arg, call = call)
  if (nrow(A) >= n) raise("constraints_too_many", arg, n, call = call)
  if (!all(is.finite(A))) raise("constraints_finite", arg, call = call)
  # Named columns say which coordinate each weight belongs to.
  if (!is.null(cn) && !identical(as.character(cn), as.character(names))) {
    at <- if (is.null(names) || anyDuplicated(cn) || anyDuplicated(names)) NA else match(names, cn)
    if (anyNA(at)) raise("constraints_names", arg, call = call)
    A <- A[, at, drop = FALSE]
  }
  dimnames(A) <- NULL
  norms <- sqrt(rowSums(A^2))
  if (any(norms == 0)) raise("constraints_zero_row", arg, which(norms == 0)[1L], call = call)
  # Rows are normalised so that the test does not depend on their scales.
  if (min(svd(A / norms, nu = 0L, nv = 0L)$d) <= CONSTRAINT_RANK_TOL)
    raise("constraints_rank", arg, call = call)
  A
}

# A's columns scaled by the coordinates' prior spread 1 / sqrt(Q_jj): the
# form in which the constraints' action is compared across coordinates when
# pins are chosen. A coordinate without precision of its own (Q_jj = 0) gets
# a spread 1 / eps beyond the largest of the coordinates the constraints
# touch, so that it is pinned before them; the floor is relative to those
# coordinates only, so that a huge precision elsewhere in the model never
# lifts their small ones to it. Columns are scaled relative to the smallest
# touched precision, so nothing overflows.
scaled_constraints <- function(A, diagonal) {
  touched <- colSums(A != 0) > 0
  positive <- diagonal[touched & diagonal > 0]
  smallest <- if (length(positive)) min(positive) else 1
  relative <- pmax(diagonal / smallest, .Machine$double.eps^2)
  A / rep(sqrt(relative), each = nrow(A))
}

# Coordinates whose unit vector lies in the row space of A (leverage 1).
# Scaling a column keeps e_j in or out of the row space, so the leverages
# are taken with each column scaled to largest entry 1: a coordinate whose
# weight dwarfs the others' only by the model's units (or by its vague
# prior) would otherwise look fixed.
fixed_by_constraints <- function(A) {
  # Column maxima row by row (apply() over the columns calls a function per
  # coordinate).
  largest <- Reduce(pmax, lapply(seq_len(nrow(A)), function(r) abs(A[r, ])))
  Qa <- qr.Q(qr(t(A / rep(ifelse(largest > 0, largest, 1), each = nrow(A)))))
  which(rowSums(Qa^2) > 1 - FIXED_LEVERAGE_TOL)
}

# The k pinned coordinates: the fixed ones first, then a column-pivoted QR of
# the rest of C (the scaled constraints, with the null directions that the
# pins must carry stacked on top when those are known), so that the pins are
# the coordinates the constraints act on most.
choose_pins <- function(C, fixed, k) {
  rest <- setdiff(seq_len(ncol(C)), fixed)
  Cr <- C[, rest, drop = FALSE]
  if (length(fixed)) {
    Qf <- qr.Q(qr(C[, fixed, drop = FALSE]))
    Cr <- Cr - Qf %*% crossprod(Qf, Cr)
  }
  more <- k - length(fixed)
  pivots <- if (more > 0L) rest[qr(Cr, LAPACK = TRUE)$pivot[seq_len(more)]] else integer(0)
  c(fixed, pivots)
}

# Pins chosen from the scaled constraints alone can all land where Q has no
# null direction (two ICAR components under constraints that mix them), and
# Q_FF is then singular although the constraints suffice. This second choice
# puts the approximate null directions Z of the diagonally scaled Q first:
# their rows outweigh the constraints' in C, so the first pivots make Z_R
# nonsingular (Q_FF then is), and the rest follow the constraints. Z comes
# from a few steps of block inverse iteration with a factor of the scaled Q
# shifted by NULL_SEARCH_SHIFT; near-null directions taken for null ones do
# no harm here, as they only steer the choice of pins.
pins_by_null_space <- function(Q, B, fixed) {
  k <- nrow(B)
  shifted <- shifted_scaled_factor(Q, NULL_SEARCH_SHIFT)
  scaled <- shifted$scaled
  probe <- shifted$factor
  if (is.null(probe)) return(NULL)
  # A fixed start, so that the same call always gives the same pins (and the
  # same bits), and the user's random stream is left alone.
  Z <- qr.Q(qr(outer(seq_len(nrow(Q)), seq_len(k + 2L), function(i, j) sin(0.618 * i * j + j))))
  for (step in 1:4) Z <- qr.Q(qr(as.matrix(Matrix::solve(probe, Z, system = "A"))))
  ritz <- eigen(crossprod(Z, as.matrix(scaled %*% Z)), symmetric = TRUE)
  null <- ritz$values <= NULL_DIRECTION_TOL
  if (!any(null)) return(NULL)
  Z <- Z %*% ritz$vectors[, null, drop = FALSE]
  choose_pins(rbind(t(Z) * (1e6 * max(abs(B))), B), fixed, k)
}

# The matrix that a factor's parts factor, in the user's ordering.
factored_matrix <- function(parts) {
  L <- factor_matrix(list(p = parts$p, i = parts$i, factor_x = parts$x))
  M <- as(forceSymmetric(Matrix::tcrossprod(L), uplo = "L"), "CsparseMatrix")
  M <- M[parts$position, parts$position, drop = FALSE]
  M <- as(forceSymmetric(M, uplo = "L"), "CsparseMatrix")
  M@factors <- list()
  M
}

# The object for precision Q (a dsCMatrix of our own) under constraints A
# (checked). 'factor0' and 'pins0', from an object being updated, reuse its
# pins and the symbolic analysis of its Q_FF; 'plan0', its
# constrained_plan(), is used where it was made for Q's pattern, those pins
# and these constraints, and made afresh otherwise.
constrained_selinv <- function(Q, A, names, source, options = list(perm = TRUE, super = FALSE),
                               analysis = NULL, call, factor0 = NULL, pins0 = NULL, plan0 = NULL,
                               arg = "x", constraints_arg = "constraints") {
  n <- Q@Dim[1L]
  k <- nrow(A)
  plan <- if (!is.null(pins0) && plan_fits(plan0, Q, A, pins0)) plan0
  diagonal <- if (is.null(plan)) Matrix::diag(Q) else plan_diagonal(plan, Q)
  if (any(diagonal < 0)) not_positive_definite("not_psd", arg, "a negative diagonal entry", call = call)
  if (is.null(plan)) {
    fixed <- fixed_by_constraints(A)
    if (is.null(pins0)) {
      B <- scaled_constraints(A, diagonal)
      plan <- constrained_plan(Q, A, choose_pins(B, fixed, k), fixed)
    } else {
      plan <- constrained_plan(Q, A, pins0, fixed)
    }
  }
  part <- free_part(Q, plan, diagonal, options, factor0, arg, call)
  if (is.null(part$base) && is.null(pins0)) {
    again <- pins_by_null_space(Q, B, plan$fixed)
    if (!is.null(again)) {
      plan <- constrained_plan(Q, A, again, plan$fixed)
      part <- free_part(Q, plan, diagonal, options, NULL, arg, call)
    }
  }
  if (is.null(part$base)) null_space_error(part$QFF, arg, constraints_arg, call)
  pins <- plan$pins
  free <- plan$free
  QFF <- part$QFF
  F <- part$factor
  base <- part$base
  solve_base <- free_solver(F, free, n)

  # The k x k and n x k parts below are base matrices: they are transposed
  # by base::t(), since Matrix's generic t() (imported for the sparse ones)
  # costs more in dispatch than the transposes themselves.

  # N and the Schur complement S = Q_RR + Q_RF N_F.
  QR <- plan_columns(plan, Q)
  QRR <- QR[pins, , drop = FALSE]
  QR[pins, ] <- 0
  N <- -solve_base(QR)
  S <- QRR + crossprod(QR, N)
  N[cbind(pins, seq_len(k))] <- 1
  S <- psd_part((S + base::t(S)) / 2, diag(QRR), arg, call)

  # G = (A N)^-1 A_F, from A's rows normalised to length 1: G does not
  # depend on the rows' scales, and rows of very different scales must not
  # look singular. The rows of fixed coordinates are zero exactly.
  row_norms <- plan$row_norms
  As <- plan$As
  AN <- As %*% N
  reach <- constraints_reach(AN, As, N)
  if (reach < AN_SINGULAR_TOL) null_space_error(QFF, arg, constraints_arg, call)
  G <- solve(AN, As)
  G[, pins] <- 0
  G[zero_rows(G, AN, As, plan$fixed_rows), ] <- 0
  V <- solve_base(base::t(G))
  H <- G %*% V
  H <- (H + base::t(H)) / 2
  K <- solve(diag(k) + H %*% S$matrix)
  M <- rbind(cbind(H %*% base::t(K), -K), cbind(-base::t(K), -S$matrix %*% K))
  M <- (M + base::t(M)) / 2
  sigma_diagonal <- base_diagonal(base) + rowSums((cbind(N, V) %*% M) * cbind(N, V))
  accuracy <- check_accuracy(max(base$accuracy, .Machine$double.eps / reach,
                                 dependence_accuracy(plan, solve_base, sigma_diagonal)),
                             arg, constraints_arg, call)

  if (!is.null(analysis)) {
    analysis$factor <- F
    analysis$plan <- plan
  }
  new_selinv(base, n, names, source, lowrank = list(U = cbind(N, V), M = M), constraints = A,
             pinned = pins, pinned_pairs = plan$pinned_pairs,
             null_directions = ncol(S$null_basis), accuracy = accuracy,
             conditioning = list(G = G, S = S$matrix, H = H, K = K, AN = AN, row_norms = row_norms,
                          null_basis = S$null_basis),
             analysis = analysis, options = options)
}

# What the route takes from Q's pattern, the pins and the constraints alone,
# worked out once for every Q of that pattern (the Newton iterates of a
# laplace() fit, the hyperparameters of a model): the free coordinates,
# Q_FF's pattern and where each of its entries sits among Q's, the same for
# Q's dense pinned columns and its diagonal, the plan of Q_FF's exact
# product, the precision's pairs that touch a pin, and the constraints'
# fixed coordinates, normalised rows, their spread and the log-determinant
# of their Gram matrix (log_pdet_constrained()). The places are read
# off Matrix's own subsetting of a copy of Q whose values number its stored
# entries, so that a Q of the pattern gives exactly what subsetting it would.
constrained_plan <- function(Q, A, pins, fixed) {
  n <- Q@Dim[1L]
  numbered <- Q
  numbered@x <- as.double(seq_along(Q@x))
  numbered@factors <- list()
  free <- setdiff(seq_len(n), pins)
  QFF <- numbered[free, free, drop = FALSE]
  QFF@factors <- list()
  at <- as.integer(QFF@x)
  columns <- as.matrix(numbered[, pins, drop = FALSE])
  stored <- which(columns != 0)
  from <- as.integer(columns[stored])
  columns[stored] <- 0
  d <- Matrix::diag(numbered)
  row_norms <- sqrt(rowSums(A^2))
  As <- A / row_norms
  spread <- svd(As, nu = 0L, nv = 0L)$d
  list(key = plan_key(Q, A, pins), pins = pins, free = free, fixed = fixed,
       fixed_rows = match(fixed, pins),
       diagonal = list(at = as.integer(d), names = names(d)),
       free_part = list(template = QFF, at = at, product = product_dd_plan(QFF)),
       columns = list(template = columns, at = stored, from = from),
       pinned_pairs = pinned_positions(Q, pins), row_norms = row_norms, As = As,
       spread = c(largest = max(spread), smallest = min(spread)), basis = qr.Q(qr(t(As))),
       gram_log_det = log_gram_det(t(As)))
}

# Everything a plan depends on: a plan is used only for the Q, A and pins
# whose key is identical to its own.
plan_key <- function(Q, A, pins)
  list(class = class(Q), p = Q@p, i = Q@i, Dim = Q@Dim, Dimnames = Q@Dimnames, uplo = Q@uplo,
       A = A, pins = pins)

plan_fits <- function(plan, Q, A, pins) !is.null(plan) && identical(plan$key, plan_key(Q, A, pins))

# Matrix::diag(Q) from the plan: the stored diagonal, zero where Q stores none.
plan_diagonal <- function(plan, Q) {
  at <- plan$diagonal$at
  d <- numeric(length(at))
  d[at > 0L] <- Q@x[at[at > 0L]]
  names(d) <- plan$diagonal$names
  d
}

# as.matrix(Q[, pins]) from the plan.
plan_columns <- function(plan, Q) {
  out <- plan$columns$template
  out[plan$columns$at] <- Q@x[plan$columns$from]
  out
}

# Of the rows of G that belong to fixed coordinates, those that are zero to
# rounding (e_t'(A N)^-1 A_F, zero in exact arithmetic): only those are set
# to their exact zero, so that a misjudged coordinate keeps its constraint.
zero_rows <- function(G, AN, A, rows) {
  if (!length(rows)) return(rows)
  bound <- PIVOT_ROUNDING_MARGIN * .Machine$double.eps * nrow(A) *
    max(abs(solve(AN))) * max(abs(A))
  rows[apply(abs(G[rows, , drop = FALSE]), 1L, max) <= bound]
}

# Q_FF for the plan's pins, its factor (afresh or as a refactorization of
# an object's) and its selected inverse embedded in the user's ordering;
# 'base' is NULL when Q_FF is singular, for the caller to choose other pins
# or to refuse.
free_part <- function(Q, plan, diagonal, options, factor0, arg, call) {
  n <- Q@Dim[1L]
  free <- plan$free
  QFF <- with_values(plan$free_part$template, Q@x[plan$free_part$at])
  out <- list(free = free, QFF = QFF, factor = NULL, base = NULL)
  F <- tryCatch(
    if (is.null(factor0)) factorize(QFF, options$perm, options$super, arg = arg, call = call)
    else refactor(factor0, QFF, arg = arg, call = call),
    quorvane_not_positive_definite_error = function(e) NULL)
  if (is.null(F)) return(out)
  parts <- chm_factor_parts(F, diagonal = diagonal[free], call = call)
  parts$source <- "matrix"
  position <- integer(n)
  position[free] <- parts$position
  parts$position <- position
  out$factor <- F
  base <- inverse_of_factor(parts, call)
  if (!base$rounding_pivots)
    out$base <- with_measured_accuracy(base, QFF, F, diagonal[free], plan$free_part$product)
  out
}

# Sigma_FF %*% B for dense n x m B (its rows on the pins ignored, zero
# there in the result), by CHOLMOD's solve with the factor of Q_FF itself,
# which needs no transposed copy of L (a tenth of the route on a large
# lattice).
free_solver <- function(F, free, n) {
  function(B) {
    out <- matrix(0, n, ncol(B))
    out[free, ] <- solve_factor(F, as.matrix(B)[free, , drop = FALSE])
    out
  }
}

# How far A N (rows of A normalised) is from singular, relative to the terms
# its entries sum: the smallest singular value of A N with its rows and
# columns scaled so that the largest of those terms is 1. Rounding perturbs
# each entry by a few eps of its terms, so G = (A N)^-1 A_F carries a
# relative error of about eps over this.
constraints_reach <- function(AN, As, N) {
  terms <- abs(As) %*% abs(N)
  rows <- apply(terms, 1L, max)
  columns <- apply(terms / rows, 2L, max)
  scaled <- AN / rows / rep(columns, each = nrow(AN))
  if (!all(is.finite(scaled))) return(0)
  min(svd(scaled, nu = 0L, nv = 0L)$d)
}

# Q_FF singular or indefinite: the constraints leave a null direction of Q
# free, or Q is not positive semi-definite. A factorization of the
# diagonally scaled Q_FF shifted by PSD_PROBE_SHIFT tells which: it
# succeeds when every eigenvalue is at least about minus the shift.
null_space_error <- function(QFF, arg, constraints_arg, call) {
  probe <- shifted_scaled_factor(QFF, PSD_PROBE_SHIFT)$factor
  pivots <- if (is.null(probe)) NA else probe@x[probe@p[seq_len(probe@Dim[1L])] + 1L]
  if (!all(is.finite(pivots) & pivots > 0))
    not_positive_definite("not_psd", arg, "negative eigenvalues", call = call)
  raise("null_space", constraints_arg, arg,
        class = c("quorvane_null_space_error", "quorvane_argument_error"), call = call)
}

# M diagonally scaled to unit diagonal (a coordinate without precision of
# its own keeps its scale), and CHOLMOD's simplicial factor of it plus
# 'shift' times the identity, NULL where that does not factor.
shifted_scaled_factor <- function(M, shift) {
  d <- Matrix::diag(M)
  scaled <- scale_symmetric(M, 1 / sqrt(ifelse(d > 0, d, 1)))
  factor <- tryCatch(suppressWarnings(Cholesky(scaled, perm = TRUE, LDL = FALSE, super = FALSE,
                                               Imult = shift)),
                     error = function(e) NULL)
  list(scaled = scaled, factor = factor)
}

# The positive semi-definite part of a symmetric k x k S: eigenvalues of its
# diagonally scaled form that are negative by rounding are set to zero, a
# clearly negative one means Q is not positive semi-definite. Also an
# orthonormal basis of its null space (the null directions of Q that the
# pins carry), for the generalised determinant.
psd_part <- function(S, scale, arg, call) {
  d <- 1 / sqrt(pmax(scale, .Machine$double.xmin))
  e <- eigen(S * d * rep(d, each = nrow(S)), symmetric = TRUE)
  if (any(e$values < -NEGATIVE_CURVATURE_TOL))
    not_positive_definite("not_psd", arg, "negative eigenvalues", call = call)
  if (any(e$values < 0)) {
    values <- pmax(e$values, 0)
    S <- (e$vectors %*% (values * t(e$vectors))) / d / rep(d, each = nrow(S))
  }
  null <- e$vectors[, e$values <= NULL_DIRECTION_TOL, drop = FALSE] * d
  list(matrix = S, null_basis = if (ncol(null)) qr.Q(qr(null)) else null)
}

# The estimate is the largest of the base's (inverse_of_factor(): eps c
# max_j Sigma_jj Q_jj over the free coordinates, raised to twice the error
# measured with the factor of Q_FF, with_measured_accuracy()), eps over the reach of the
# constraints (the relative error of G) and the constraints' own
# conditioning (dependence_accuracy()). On RW2 of length 365 to 2000 in
# band, fill-reducing and shuffled orders, and with far pairs added to the
# pattern, the measured worst error on each entry's scale is within a factor
# of three of the estimate.
check_accuracy <- function(estimate, arg, constraints_arg, call) {
  if (estimate > ACCURACY_LIMIT)
    raise("accuracy", arg, constraints_arg, format(signif(estimate, 2)),
          class = "quorvane_accuracy_error", call = call)
  estimate
}

# Nearly dependent constraint rows (two rows that span their space only
# through a large multiple of one another) fix the row space only to eps
# times the condition of the rows normalised to length 1, and the
# covariance moves with the row space by as much as Sigma_base along it
# exceeds the covariance itself: the square root of the ratio of their
# largest variances. (RW2 of length 400 under the constant and the trend
# mixed by a factor m: the estimate follows the measured error from m = 1e2
# to 1e6.)
dependence_accuracy <- function(plan, solve_base, sigma_diagonal) {
  basis <- plan$basis
  along <- max(diag(crossprod(basis, solve_base(basis))))
  .Machine$double.eps * plan$spread[["largest"]] / plan$spread[["smallest"]] *
    sqrt(max(along / max(sigma_diagonal), 1))
}

# The matrix's own pairs in the pinned rows and columns, and the pins'
# diagonal, so that selinv_matrix() covers every position of Q.
pinned_positions <- function(Q, pins) {
  Tq <- as(Q, "TsparseMatrix")
  touch <- (Tq@i + 1L) %in% pins | (Tq@j + 1L) %in% pins
  pairs <- rbind(cbind(Tq@i[touch], Tq@j[touch]) + 1L, cbind(pins, pins))
  # Each position once, as (row, column) of the lower triangle.
  unique(cbind(pmax(pairs[, 1L], pairs[, 2L]), pmin(pairs[, 1L], pairs[, 2L])))
}
