# Combinations and contractions of a constrained covariance with rows that lie
# largely along the constraints' row space.
#
# Under A x = e the covariance annihilates A's rows (Sigma A' = 0), so a row
# a = A'c + b has the variance of its part b off the row space, exactly: a
# pure constraint row has variance zero. The object stores the covariance as
# Sigma_base + U M U' (covariance.R), whose two terms are each large along
# the constraints' row space (Sigma_base is the covariance of the model with
# the pins held, which does not see the constraints) and cancel there. The
# entries themselves are accurate to the object's estimate relative to their
# own size, but a' Sigma a sums them with weights that are large along the
# row space, and the cancellation costs as many digits as the row's base
# variance along the row space, c' T c with T = A_o (Sigma_base + U |M| U') A_o'
# (A_o an orthonormal basis of the row space, |M| with M's eigenvalues taken
# by their magnitudes), exceeds its variance.
#
# Such rows are taken off the row space first, b = a - A'c, and b' Sigma b
# is formed from solves, which sum squares. The projection itself must not
# leave a part along the row space of the size of a's rounding (with c =
# 1e6 on an RW2's trend row of length 400 that would be 1e-6 of b), so c is
# refined three times against A exactly as the caller gave it, each
# residual a - A'c computed in double-double arithmetic (products split
# exactly, sums compensated): what is left along the row space is a few
# rounding errors of b itself. A row whose part off the row space is at the
# rounding level of the row lies in the row space: its variance is an exact
# zero, as it is in exact arithmetic.
#
# Taking a row off the row space spreads it over every coordinate the
# constraints touch (a unit row under a sum-to-zero constraint becomes e_j
# minus 1/n everywhere), and where those coordinates' base variances are
# far larger than the row's own (a badly scaled model, variances from 1e-14
# to 4e14) b' Sigma b sums terms far larger than a' Sigma a did: a unit
# row's variance of 0.0029 came back as 0.0034. The plain part off is kept
# where the terms it sums round within OFF_ROUTE_LOSS of its variance;
# elsewhere, since any part along the row space may be removed, the row is
# also taken off it in least squares weighted by the coordinates' variances
# (which leaves e_j of e_j + c 1 where the other coordinates' variances are
# far larger), and of the row and its two parts off the row space the one
# whose variance sums the smallest terms is taken (smallest_terms()); where
# that is the row itself, the direct value stands.

# A row whose base variance along the constraints' row space exceeds this
# multiple of its computed variance is taken off the row space first: below
# it, the cancellation costs less than a factor of this of the accuracy the
# object states (a unit row of an RW2 of length 400 under its two
# constraints sits at 2.6; a row along the trend at 1e10).
ALONG_CONSTRAINTS_RATIO <- 8
# A row whose part off the row space is within this many rounding errors of
# the row's own size lies in the row space.
IN_ROW_SPACE_ULPS <- 64

# The constraints' row space for an object: an orthonormal basis (n x k)
# and T = basis' Sigma_base basis, by k solves with the factor.
row_space <- function(s) {
  A <- s$constraints
  basis <- qr.Q(qr(t(A / sqrt(rowSums(A^2)))))
  # The low-rank term's size along the row space, with M's eigenvalues
  # taken by their magnitudes: where the constraints pin most coordinates,
  # Sigma_base is small along the row space and the cancellation is between
  # the low-rank term's own parts.
  e <- eigen(s$lowrank$M, symmetric = TRUE)
  UB <- crossprod(s$lowrank$U, basis)
  W <- crossprod(e$vectors, UB)
  list(basis = basis,
       T = crossprod(basis, base_solver(s)(basis)) + crossprod(W, abs(e$values) * W))
}

# The variance along the row space, c' T c (both terms taken by their
# sizes, row_space()), of each column of B (a dense or sparse n x m matrix
# of rows).
variance_along <- function(space, B) {
  C <- as.matrix(Matrix::crossprod(space$basis, B))
  colSums(C * (space$T %*% C))
}

# Which of the variances v (computed directly) of the columns of B lose
# digits to the cancellation along the row space.
lose_digits <- function(space, B, v) {
  along <- variance_along(space, B)
  along > ALONG_CONSTRAINTS_RATIO * pmax(v, 0) & along > 0
}

# The columns of dense B with their parts along A's row space removed:
# least-squares coefficients refined three times against A, each residual
# in double-double arithmetic; columns in the row space to rounding come out
# as exact zeros. With 'weights' (the covariance's diagonal with its terms
# taken by their sizes, term_sizes()), the least squares are weighted by
# them: any part along the row space may be removed, since Sigma
# annihilates it, and the weighted one leaves the part that sums the
# smallest terms where the coordinates' variances differ by orders of
# magnitude. NULL where the weighted coefficients are not determined (a
# coordinate of weight zero).
off_row_space <- function(A, B, weights = NULL) {
  B <- as.matrix(B)
  root <- if (is.null(weights)) 1 else sqrt(weights)
  size <- sqrt(colSums(B^2))
  # No rank test: nearly dependent rows (1 and 1 + m (1:n), m = 1e6) fall
  # under qr()'s default tolerance of 1e-7, and a coefficient dropped as
  # aliased is NA; the constraints' rank was checked when the object was
  # built, and the refinement recovers what their condition costs.
  rows <- qr(root * t(A), tol = 0)
  R <- B
  for (pass in 1:3) {
    C <- qr.coef(rows, root * R)
    if (anyNA(C)) return(NULL)
    R <- residual_dd(R, A, C)
  }
  # In the row space to rounding of the row's own entries, whatever the
  # weights.
  R[, sqrt(colSums(R^2)) <= IN_ROW_SPACE_ULPS * .Machine$double.eps * size] <- 0
  R
}

# What route_terms() and the weights of off_row_space() read from the
# object, worked out once per call: the base's standard deviations, M's
# eigen-decomposition, and the covariance's diagonal with both terms taken
# by their sizes, diag(Sigma_base + U |M| U').
term_sizes <- function(s) {
  base <- pmax(base_diagonal(s), 0)
  e <- eigen(s$lowrank$M, symmetric = TRUE)
  UV <- as.matrix(s$lowrank$U %*% e$vectors)
  list(root = sqrt(base), eigen = e,
       weights = base + rowSums(UV^2 * rep(abs(e$values), each = nrow(UV))))
}

# b' Sigma_base b for each column b of P, from the factor's forward solve as
# a sum of squares.
base_squares <- function(s, P) {
  coord <- factor_order(s$position)
  Y <- as.matrix(Matrix::solve(factor_matrix(s), P[coord, , drop = FALSE]))
  colSums(Y^2)
}

# For each column of B (n x m), the form of it whose variance is taken: its
# part off the row space taken plainly (off_row_space()) wherever that
# keeps its digits, the rounding of the terms it sums within OFF_ROUTE_LOSS
# of the variance it gives (which that rounding bounds the error of, so a
# variance lost to it cannot pass); elsewhere whichever of the
# column itself and its parts off the row space, plain or weighted by the
# variances, sums the smallest terms (route_terms()). Sigma R = Sigma B
# whichever is taken. 'off' marks the columns replaced, 'squares' their
# base variances as sums of squares.
smallest_terms <- function(s, B, sizes = term_sizes(s)) {
  B <- as.matrix(B)
  m <- ncol(B)
  out <- list(R = B, off = logical(m), squares = numeric(m))
  # Columns 'to' of the result taken from columns 'from' of a part off the
  # row space, with their base variances.
  take <- function(to, part, from, squares) {
    out$R[, to] <<- part[, from]
    out$squares[to] <<- squares[from]
    out$off[to] <<- TRUE
  }
  P <- off_row_space(s$constraints, B)
  squares <- base_squares(s, P)
  terms <- route_terms(s, P, sizes, squares)
  v <- off_variances(s, P, squares)
  plain <- .Machine$double.eps * terms <= OFF_ROUTE_LOSS * pmax(v, 0)
  take(plain, P, plain, squares)
  rest <- which(!plain)
  if (!length(rest)) return(out)
  Br <- B[, rest, drop = FALSE]
  least <- route_terms(s, Br, sizes)
  better <- terms[rest] < least
  take(rest[better], P, rest[better], squares)
  least[better] <- terms[rest[better]]
  W <- off_row_space(s$constraints, Br, sizes$weights)
  if (is.null(W)) return(out)
  squares <- base_squares(s, W)
  better <- route_terms(s, W, sizes, squares) < least
  take(rest[better], W, better, squares)
  out
}

# b' Sigma b for each column b of P off the row space, given its base part
# b' Sigma_base b ('squares'): the low-rank part added.
off_variances <- function(s, P, squares) {
  UP <- crossprod(s$lowrank$U, P)
  squares + colSums((s$lowrank$M %*% UP) * UP)
}

# The relative rounding below which a variance taken off the row space
# plainly is kept as it is: the accuracy ?combination_variances states for
# rows along the constraints.
OFF_ROUTE_LOSS <- 1e-10

# R - A'C for dense n x m R, k x n A and k x m C, each product split into
# its exact high and low parts and the sum carried in two doubles, rounded
# once at the end.
residual_dd <- function(R, A, C) {
  hi <- R
  lo <- 0 * R
  for (t in seq_len(nrow(A))) {
    p <- two_product(rep(A[t, ], ncol(R)), rep(C[t, ], each = nrow(R)))
    s <- two_sum(hi, -p$value)
    hi <- s$value
    lo <- lo + (s$error - p$error)
  }
  matrix(hi + lo, nrow(R))
}

# The size of the terms that the variance of each column of R sums: from
# the stored entries (each accurate relative to the base's
# sqrt(Sigma_ii Sigma_jj), so their terms weigh (sum_i |r_i| sqrt(Sigma_ii))^2)
# or, given 'base_terms' (r' Sigma_base r, which the solves sum as squares),
# from solves; the low-rank part with M's eigenvalues by their magnitudes.
route_terms <- function(s, R, sizes, base_terms = NULL) {
  R <- as.matrix(R)
  if (is.null(base_terms)) base_terms <- colSums(abs(R) * sizes$root)^2
  e <- sizes$eigen
  W <- crossprod(e$vectors, as.matrix(Matrix::crossprod(s$lowrank$U, R)))
  base_terms + colSums(abs(e$values) * W^2)
}

# The variances v of the combinations (the columns of At) with those that
# lose digits along the constraints' row space taken off it first, a
# block of columns at a time, where that sums smaller terms
# (smallest_terms()): b' Sigma b, never negative (a variance that rounding
# makes negative is a zero), a sum of squares plus the low-rank part.
variances_along_constraints <- function(s, At, v) {
  lost <- which(lose_digits(row_space(s), At, v))
  if (!length(lost)) return(v)
  block <- max(1L, WORK_BLOCK %/% s$dimension)
  sizes <- term_sizes(s)
  for (start in seq.int(1L, length(lost), by = block)) {
    k <- lost[start:min(length(lost), start + block - 1L)]
    best <- smallest_terms(s, At[, k, drop = FALSE], sizes)
    if (!any(best$off)) next
    v[k[best$off]] <- pmax(off_variances(s, best$R[, best$off, drop = FALSE], best$squares[best$off]), 0)
  }
  v
}

# The observations whose projected rows lose digits along the constraints'
# row space ('lost'), given the directly computed blocks Q, and their
# contractions taken again off it: observation i's rows are a_r = sum_l
# Lambda[r, l] e_index[i, l]; with R their parts off the row space (or a
# row itself, where its parts off sum larger terms, smallest_terms():
# Sigma R is the same either way), Q_i = R' Sigma R and Lambda S_i =
# (Sigma R)[index[i, ], ]', whose curvature-weighted sum is 'trace'. An
# observation none of whose rows is taken off keeps its direct blocks.
contractions_along_constraints <- function(s, index, design, curvature, Q) {
  obs <- nrow(index)
  h <- nrow(design)
  space <- row_space(s)
  lost <- logical(obs)
  for (r in seq_len(h)) {
    C <- 0
    for (l in seq_len(ncol(index))) C <- C + design[r, l] * space$basis[index[, l], , drop = FALSE]
    along <- rowSums(C * (C %*% space$T))
    lost <- lost | (along > ALONG_CONSTRAINTS_RATIO * pmax(Q[, r, r], 0) & along > 0)
  }
  lost <- which(lost)
  trace <- matrix(0, h, ncol(index))
  if (!length(lost)) return(list(lost = lost, Q = Q, trace = trace))
  base <- base_solver(s)
  lr <- s$lowrank
  n <- s$dimension
  taken <- logical(length(lost))
  sizes <- term_sizes(s)
  for (k in seq_along(lost)) {
    i <- lost[k]
    idx <- index[i, ]
    B <- matrix(0, n, h)
    for (l in seq_along(idx)) B[idx[l], ] <- B[idx[l], ] + design[, l]
    best <- smallest_terms(s, B, sizes)
    if (!any(best$off)) next
    taken[k] <- TRUE
    R <- best$R
    SR <- base(R) + as.matrix(lr$U %*% (lr$M %*% as.matrix(Matrix::crossprod(lr$U, R))))
    Qi <- crossprod(R, SR)
    Q[i, , ] <- (Qi + t(Qi)) / 2
    trace <- trace + matrix(curvature[i, , ], h) %*% t(SR[idx, , drop = FALSE])
  }
  list(lost = lost[taken], Q = Q, trace = trace)
}

# A trace tr(Sigma B) whose terms cancel by more than this, relative to the
# result and at the accuracy the object states, is refused: it would keep
# fewer than six digits.
TRACE_LOSS_LIMIT <- 1e-6

# tr(Sigma B) is the sum of tr(Sigma_base B) and tr(M U'BU), which cancel
# where B lies along the constraints' row space (B = a a' with a along a
# constraint row, say); unlike a combination's row, a matrix's part along
# the row space cannot be taken off without filling it in. 'trace' is the
# computed value, 'tri' B's lower triangle (symmetric_lower_entries()).
# The entries' own terms cancel too, where B's weights are large along the
# row space and the entries they weigh nearly cancel in exact arithmetic (a
# a' with a = 1e5 (e_2 - e_3) + w e_4 under x_2 - x_3 = e sums terms of 1e10
# to a trace of 0.17): every entry carries at least its own rounding, so
# 'terms', the sum of |B_ij Sigma_ij| that the trace summed, loses digits
# at eps relative to itself whatever the two parts do.
check_trace_along_constraints <- function(s, tri, trace, label, call, terms = 0) {
  n <- s$dimension
  B <- Matrix::sparseMatrix(i = tri$i, j = tri$j, x = tri$x, dims = c(n, n), symmetric = TRUE)
  U <- s$lowrank$U
  low <- sum(s$lowrank$M * crossprod(U, as.matrix(B %*% U)))
  loss <- max(max(s$accuracy, .Machine$double.eps) * (abs(trace - low) + abs(low)),
              .Machine$double.eps * terms) / abs(trace)
  if (is.nan(loss) || loss > TRACE_LOSS_LIMIT)
    raise("trace_along_constraints", label, label, class = "quorvane_accuracy_error", call = call)
}
