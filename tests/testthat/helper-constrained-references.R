# References for constrained covariances that do not lose digits themselves,
# the models they belong to, and the table of accuracy cases that
# test-routes-constrained-accuracy.R checks and tools/constrained-accuracy.R reports.
#
# The package is held to every entry's own size (|got - ref| <= tol |ref|),
# so a reference must be good to far more than 1e-8 of each entry, including
# entries much smaller than the largest. Three kinds are used:
#
# - exact closed forms evaluated in integer arithmetic that fits in a double
#   (RW1 under sum-to-zero or with a pinned node, RW2 with pinned end points),
#   rounded once at the final division;
# - a closed form evaluated in double-double arithmetic (RW2 under its null
#   space constraints; the 2 x 2 cases; the cosine eigen-sums of lattices);
# - a double solve refined to double-double accuracy with residuals computed
#   in double-double, on the bordered system of the constraints (small dense
#   models) or on a grounded Laplacian (large graphs). The residual of the
#   refined answer certifies it: the last correction is reported.

# ---------------------------------------------------------------------------
# Double-double arithmetic, vectorised: a value is list(hi, lo) with
# |lo| <= ulp(hi) / 2, together carrying about 106 bits. Error-free
# transformations (TwoSum, Veltkamp splitting and TwoProd) need IEEE double
# rounding on each operation, which R's arithmetic gives on x86-64 (SSE2, no
# contraction into fused multiply-adds).
# ---------------------------------------------------------------------------

dd <- function(hi, lo = 0 * hi) list(hi = hi, lo = lo)

dd_two_sum <- function(a, b) {
  s <- a + b
  v <- s - a
  list(hi = s, lo = (a - (s - v)) + (b - v))
}

# Exact when |a| >= |b| (or a == 0).
dd_fast_two_sum <- function(a, b) {
  s <- a + b
  list(hi = s, lo = b - (s - a))
}

# a = hi + lo with each part on 26 bits, so that products of parts are exact.
dd_split <- function(a) {
  t <- 134217729 * a
  hi <- t - (t - a)
  list(hi = hi, lo = a - hi)
}

dd_two_prod <- function(a, b) {
  p <- a * b
  x <- dd_split(a)
  y <- dd_split(b)
  list(hi = p, lo = ((x$hi * y$hi - p) + x$hi * y$lo + x$lo * y$hi) + x$lo * y$lo)
}

dd_add <- function(x, y) {
  s <- dd_two_sum(x$hi, y$hi)
  t <- dd_two_sum(x$lo, y$lo)
  u <- dd_fast_two_sum(s$hi, s$lo + t$hi)
  dd_fast_two_sum(u$hi, u$lo + t$lo)
}

dd_neg <- function(x) list(hi = -x$hi, lo = -x$lo)

dd_sub <- function(x, y) dd_add(x, dd_neg(y))

dd_mul <- function(x, y) {
  p <- dd_two_prod(x$hi, y$hi)
  dd_fast_two_sum(p$hi, p$lo + (x$hi * y$lo + x$lo * y$hi))
}

# Long division: three quotient digits, each from the remainder left by the
# ones before.
dd_div <- function(x, y) {
  q1 <- x$hi / y$hi
  r <- dd_sub(x, dd_mul(y, dd(q1)))
  q2 <- r$hi / y$hi
  r <- dd_sub(r, dd_mul(y, dd(q2)))
  q3 <- r$hi / y$hi
  dd_add(dd_fast_two_sum(q1, q2), dd(q3))
}

dd_index <- function(x, i) list(hi = x$hi[i], lo = x$lo[i])

dd_rows <- function(x, i) list(hi = x$hi[i, , drop = FALSE], lo = x$lo[i, , drop = FALSE])

# Sum of a dd vector (or of each column of a dd matrix) by pairwise halving:
# log2(n) vectorised additions, each term's error bounded by the partial sums
# it enters.
dd_sum <- function(x) {
  if (is.matrix(x$hi)) return(dd_colsums(x))
  dd_colsums(list(hi = matrix(x$hi), lo = matrix(x$lo)))
}

dd_colsums <- function(x) {
  hi <- x$hi
  lo <- x$lo
  if (nrow(hi) == 0L) return(dd(numeric(ncol(hi))))
  while (nrow(hi) > 1L) {
    if (nrow(hi) %% 2L) {
      hi <- rbind(hi, 0)
      lo <- rbind(lo, 0)
    }
    odd <- seq.int(1L, nrow(hi), by = 2L)
    s <- dd_add(list(hi = hi[odd, , drop = FALSE], lo = lo[odd, , drop = FALSE]),
                list(hi = hi[odd + 1L, , drop = FALSE], lo = lo[odd + 1L, , drop = FALSE]))
    hi <- s$hi
    lo <- s$lo
  }
  list(hi = drop(hi), lo = drop(lo))
}

# The double nearest a dd value.
dd_value <- function(x) {
  v <- x$hi + x$lo
  dim(v) <- dim(x$hi)
  v
}

# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------

# Lower-triangle dsCMatrix, the form the package's callers usually pass.
cr_symmetric <- function(M) {
  as(Matrix::forceSymmetric(as(M, "CsparseMatrix"), uplo = "L"), "CsparseMatrix")
}

# Random walks of order 1 and 2 (rw_precision()), the lower triangle stored.
cr_rw1_precision <- function(n) rw_precision(n, 1L, uplo = "L")

cr_rw2_precision <- function(n) rw_precision(n, 2L, uplo = "L")

# Seasonal model of period m: every sum of m consecutive values is N(0, 1).
# Its null space is the m-periodic sequences whose period sums to zero, of
# dimension m - 1.
cr_seasonal_precision <- function(n, m) {
  rows <- n - m + 1L
  S <- Matrix::sparseMatrix(i = rep(seq_len(rows), each = m),
                            j = as.vector(outer(0:(m - 1L), seq_len(rows), "+")),
                            x = 1, dims = c(rows, n))
  cr_symmetric(Matrix::crossprod(S))
}

# Constraints that remove the seasonal null space: its basis, the periodic
# sequences e_r - e_m (r = 1..m - 1), as rows, so that the covariance is Q's
# Moore-Penrose inverse; trend = TRUE adds sum_t t x_t = 0, one constraint
# beyond the null space. (Sums over the residue classes also remove the
# null space, but leave most covariances within a period exactly zero by
# cancellation, values that no floating-point route returns as 0 and that
# have no size of their own to be judged against.)
cr_seasonal_constraints <- function(n, m, trend = FALSE) {
  r <- (seq_len(n) - 1L) %% m + 1L
  A <- t(vapply(seq_len(m - 1L), function(k) (r == k) - (r == m), numeric(n)))
  if (trend) A <- rbind(A, seq_len(n))
  A
}

# The graph Laplacian D - W of a k1 x k2 lattice (lattice_precision(), nodes
# numbered along the first extent) plus shift on the diagonal.
cr_lattice_precision <- function(k1, k2 = k1, shift = 0) lattice_precision(c(k1, k2), shift)

# Laplacian of the US counties' neighbourhood graph, unit weights on the
# non-zero pattern of Matrix's USCounties (four counties have no neighbour).
cr_us_counties_precision <- function() cr_symmetric(car_precision(us_counties_graph(binary = TRUE)))

# Connected components of a symmetric matrix's graph (off-diagonal
# non-zeros), numbered 1, 2, ... by their smallest node.
cr_components <- function(Q) {
  Tm <- as(Q, "TsparseMatrix")
  keep <- Tm@i != Tm@j & Tm@x != 0
  root <- cr_edge_labels(nrow(Q), Tm@i[keep] + 1L, Tm@j[keep] + 1L)
  match(root, unique(root))
}

# Each of n nodes labelled by the smallest node of its component in the
# graph of edges (e1, e2).
cr_edge_labels <- function(n, e1, e2) {
  root <- seq_len(n)
  repeat {
    a <- root[e1]
    b <- root[e2]
    apart <- a != b
    if (!any(apart)) break
    # Hook the larger label under the smaller; written largest first, so
    # that where one label meets several, the smallest is the one kept.
    lo <- pmin(a, b)[apart]
    hi <- pmax(a, b)[apart]
    o <- order(lo, decreasing = TRUE)
    root[hi[o]] <- pmin(root[hi[o]], lo[o])
    repeat {
      up <- root[root]
      if (identical(up, root)) break
      root <- up
    }
  }
  root
}

# One sum-to-zero row per component: on a single node, x_i = 0.
cr_component_sums <- function(comp) {
  t(vapply(seq_len(max(comp)), function(k) as.numeric(comp == k), numeric(length(comp))))
}

cr_unit_rows <- function(n, at) {
  A <- matrix(0, length(at), n)
  A[cbind(seq_along(at), at)] <- 1
  A
}

# ---------------------------------------------------------------------------
# Closed forms
# ---------------------------------------------------------------------------

# RW1 on n nodes under sum-to-zero: the pseudo-inverse of the path Laplacian.
# With x_1 = 0 the walk has Cov = min(i, j) - 1 = min(a, b) (a = i - 1,
# b = j - 1); centring it, x - mean(x), gives
#   Sigma_ij = min(a, b) - a (2n - 1 - a) / (2n) - b (2n - 1 - b) / (2n)
#              + (n - 1)(2n - 1) / (6n),
# so 6n Sigma_ij is an integer below 2^53 for n up to millions: computed
# exactly, then rounded once by the division.
cr_rw1_sum_to_zero <- function(n) {
  force(n)
  function(i, j) {
    a <- i - 1
    b <- j - 1
    stopifnot(6 * n * n < 2^53)
    (6 * n * pmin(a, b) - 3 * a * (2 * n - 1 - a) - 3 * b * (2 * n - 1 - b) +
       (2 * n - 1) * (n - 1)) / (6 * n)
  }
}

# The same matrix from the path Laplacian's eigenpairs (eigenvalue
# 4 sin^2(pi k / 2n), eigenvector cos(pi k (i - 1/2) / n)); for checking the
# closed form, not accurate beyond a few ulps of the largest entry.
cr_rw1_eigen <- function(n, i, j) {
  k <- seq_len(n - 1L)
  vapply(seq_along(i), function(t)
    sum((2 / n) * cospi(k * (2 * i[t] - 1) / (2 * n)) * cospi(k * (2 * j[t] - 1) / (2 * n)) /
          (4 * sinpi(k / (2 * n))^2)), 0)
}

# RW1 with x_p = 0 and no other constraint: two independent walks away
# from p, Cov = the number of increments the two paths to p share.
cr_rw1_pinned <- function(p) {
  force(p)
  function(i, j) ifelse((i - p) * (j - p) > 0, pmin(abs(i - p), abs(j - p)), 0)
}

# The RW2 path with w_1 = w_2 = 0 and w_t = sum_{s=3}^t (t - s + 1) e_s has
# second differences e_3, ..., e_n, and any x with the same differences is
# w + a + b t. Cov(w) = K with, for m = min(i, j),
#   K_ij = sum_{s=3}^m (i + 1 - s)(j + 1 - s)
#        = (m - 2)(i + 1)(j + 1) - (i + j + 2)(m(m + 1)/2 - 3) + m(m + 1)(2m + 1)/6 - 5,
# an integer exact in double for n up to about 2e5.
cr_rw2_path_cov <- function(i, j) {
  m <- pmin(i, j)
  p <- i + 1
  q <- j + 1
  (m - 2) * p * q - (p + q) * (m * (m + 1) / 2 - 3) + m * (m + 1) * (2 * m + 1) / 6 - 5
}

# Prefix sums of an integer dd vector by doubling (Hillis-Steele): exact
# while the values stay below 2^106.
dd_cumsum <- function(x) {
  n <- length(x$hi)
  step <- 1L
  while (step < n) {
    at <- seq.int(step + 1L, length.out = n - step)
    s <- dd_add(dd_index(x, at), dd_index(x, at - step))
    x$hi[at] <- s$hi
    x$lo[at] <- s$lo
    step <- 2L * step
  }
  x
}

dd_rev <- function(x) list(hi = rev(x$hi), lo = rev(x$lo))

# RW2 on n nodes under constraints spanning its null space {1, t}: the
# Moore-Penrose inverse of Q. Conditioning w + a + b t on X'x = 0 (X = [1, d]
# with the centred trend d = 2t - n - 1, so X'X is diagonal: n and
# D = n(n^2 - 1)/3) gives x = (I - H) w, H = 1 1'/n + d d'/D, and
#   Sigma_ij = K_ij - (s_i + s_j)/n - (d_i u_j + d_j u_i)/D
#              + S/n^2 + (d_i + d_j) P/(nD) + d_i d_j R/D^2
# with s = K1, u = Kd, S = 1's, P = 1'u, R = d'u. K = L L' for the lower
# triangular L_ts = t - s + 1 (s >= 3), so s and u are two reversed and two
# forward prefix sums: integers, kept exact in double-double, as are S, P
# and R. Only the final combination rounds, each term at about 1e-32 of
# K_ij, which is of the order n^3: the result keeps about 30 digits of
# n^3, and so of entries down to 1e-20 n^3.
cr_rw2_null_space <- function(n) {
  t <- seq_len(n)
  d <- 2 * t - n - 1
  D <- n * (n - 1) * (n + 1) / 3
  head0 <- function(x) { x$hi[t < 3] <- 0; x$lo[t < 3] <- 0; x }
  # L'v: for s >= 3, sum_{t >= s} (t - s + 1) v_t.
  Lt <- function(v) head0(dd_rev(dd_cumsum(dd_cumsum(dd_rev(dd(v))))))
  # L y for y_1 = y_2 = 0: sum_{s <= t} (t - s + 1) y_s.
  L <- function(y) dd_cumsum(dd_cumsum(y))
  s <- L(Lt(rep(1, n)))
  u <- L(Lt(d))
  S <- dd_sum(s)
  P <- dd_sum(u)
  R <- dd_sum(dd_mul(dd(d), u))
  nD <- dd_two_prod(n, D)
  D2 <- dd_two_prod(D, D)
  function(i, j, keep_dd = FALSE) {
    di <- d[i]
    dj <- d[j]
    total <- dd(cr_rw2_path_cov(i, j))
    total <- dd_sub(total, dd_div(dd_add(dd_index(s, i), dd_index(s, j)), dd(n)))
    cross <- dd_add(dd_mul(dd(di), dd_index(u, j)), dd_mul(dd(dj), dd_index(u, i)))
    total <- dd_sub(total, dd_div(cross, dd(D)))
    total <- dd_add(total, dd_div(S, dd(n * n)))
    total <- dd_add(total, dd_div(dd_mul(dd(di + dj), P), nD))
    total <- dd_add(total, dd_div(dd_mul(dd_two_prod(di, dj), R), D2))
    if (keep_dd) total else dd_value(total)
  }
}

# RW2 on n nodes with x_1 = x_n = 0: the null component a + b t is fixed by
# the two end points, x_t = w_t - w_n (t - 1)/(n - 1), so
#   (n - 1)^2 Sigma_ij = (n - 1)^2 K_ij - (n - 1)((j - 1) K_in + (i - 1) K_jn)
#                        + (i - 1)(j - 1) K_nn,
# an integer summed exactly in double-double and divided once.
cr_rw2_pinned_ends <- function(n) {
  force(n)
  function(i, j) {
    m <- n - 1
    Kin <- cr_rw2_path_cov(i, n)
    Kjn <- cr_rw2_path_cov(j, n)
    Knn <- cr_rw2_path_cov(n, n)
    total <- dd_two_prod(m * m, cr_rw2_path_cov(i, j))
    total <- dd_sub(total, dd_two_prod(m * (j - 1), Kin))
    total <- dd_sub(total, dd_two_prod(m * (i - 1), Kjn))
    total <- dd_add(total, dd_two_prod((i - 1) * (j - 1), Knn))
    dd_value(dd_div(total, dd(m * m)))
  }
}

# A 2 x 2 model under one constraint a'x = 0: x = b z with b = (a2, -a1)
# exactly, so Sigma = b b' / (b'Qb), the quadratic form summed in
# double-double.
cr_two_by_two <- function(Q, a) {
  Q <- as.matrix(Q)
  b <- c(a[2], -a[1])
  form <- dd_add(dd_add(dd_mul(dd_two_prod(b[1], b[1]), dd(Q[1, 1])),
                        dd_mul(dd_two_prod(b[2], b[2]), dd(Q[2, 2]))),
                 dd_mul(dd_two_prod(2 * b[1], b[2]), dd(Q[1, 2])))
  function(i, j) dd_value(dd_div(dd_two_prod(b[i], b[j]), form))
}

# Lattice Laplacian of a k1 x k2 grid plus shift I, under sum-to-zero: a
# Kronecker sum of two path Laplacians, so Sigma_pq sums over the eigenpairs
# (a, b) != (0, 0) of the two paths,
#   c1_a c2_b / (mu_a + nu_b),  c1_a = w_a cos(pi a (2 p1 - 1) / 2 k1) cos(...) / k1
# (w_0 = 1, w_a = 2). The terms are summed in double-double; each carries
# the rounding of its cosines, so the result is good to about 8 eps times
# sum_ab w_a w_b / (k1 k2 (mu_a + nu_b)), returned as attribute "bound".
cr_lattice_cosine <- function(k1, k2, i, j, shift = 0) {
  eig <- function(k) 4 * sinpi(seq.int(0, k - 1) / (2 * k))^2
  weight <- function(k) c(1, rep(2, k - 1))
  cosv <- function(k, p) cospi(((seq.int(0, k - 1) * (2 * p - 1)) %% (4 * k)) / (2 * k))
  mu <- eig(k1)
  nu <- eig(k2)
  lambda <- outer(mu, nu, "+") + shift
  keep <- row(lambda) + col(lambda) > 2L
  scale <- sum(outer(weight(k1), weight(k2))[keep] / lambda[keep]) / (k1 * k2)
  p1 <- (i - 1) %% k1 + 1
  p2 <- (i - 1) %/% k1 + 1
  q1 <- (j - 1) %% k1 + 1
  q2 <- (j - 1) %/% k1 + 1
  value <- vapply(seq_along(i), function(t) {
    c1 <- weight(k1) * cosv(k1, p1[t]) * cosv(k1, q1[t])
    c2 <- weight(k2) * cosv(k2, p2[t]) * cosv(k2, q2[t])
    terms <- outer(c1, c2) / lambda
    dd_value(dd_div(dd_sum(dd(terms[keep])), dd(k1 * k2)))
  }, 0)
  structure(value, bound = 8 * .Machine$double.eps * scale)
}

# ---------------------------------------------------------------------------
# Refined solves: a double solve, then corrections from residuals computed
# in double-double until the correction is below 1e-29 of the answer or no
# longer shrinks. Each
# round gains the digits that the double solver keeps (16 minus the log of
# its condition number), so a few rounds reach double-double accuracy for
# any system the double solver gets to even one digit. The rounds stop when
# one no longer shrinks the correction, so the last correction (relative to
# each column's largest entry, attribute "correction") bounds what is left:
# the certificate of the result.
# ---------------------------------------------------------------------------

# Q Z for a sparse Q and a dd matrix Z, every product and sum in
# double-double: the triplets of Q taken in slots, the r-th slot holding the
# r-th entry of every row, so that each slot is one vectorised update.
dd_sparse_product <- function(Q, Z) {
  Tm <- as(as(Q, "generalMatrix"), "TsparseMatrix")
  i <- Tm@i + 1L
  j <- Tm@j + 1L
  x <- Tm@x
  o <- order(i, j)
  i <- i[o]; j <- j[o]; x <- x[o]
  slot <- sequence(tabulate(i, nrow(Q)))
  acc <- dd(matrix(0, nrow(Q), ncol(Z$hi)))
  for (r in seq_len(max(0L, slot))) {
    at <- slot == r
    rows <- i[at]
    term <- dd_mul(dd(x[at]), dd_rows(Z, j[at]))
    s <- dd_add(dd_rows(acc, rows), term)
    acc$hi[rows, ] <- s$hi
    acc$lo[rows, ] <- s$lo
  }
  acc
}

# The same product for a Q with integer entries, through Matrix's own sparse
# product: each column of Z's high part is cut into slices whose entries are
# multiples of one power of two 2^e and below 2^(e + b), with b chosen so
# that the largest absolute row sum of Q times 2^b stays within 2^52; every
# product and every partial sum of Q times a slice is then an exact double,
# whatever the order of the sums. Two slices carry the top 2b bits; what is
# left, and the low part, are more than 2^-90 below the column's largest
# entry and are multiplied in plain double.
dd_integer_product <- function(Q, Z) {
  width <- max(Matrix::rowSums(abs(Q)))
  b <- 52 - ceiling(log2(width))
  top <- apply(abs(Z$hi), 2L, max)
  top[top == 0] <- 1
  e <- ceiling(log2(top)) - b
  rest <- Z$hi
  exact <- vector("list", 2L)
  for (slice in 1:2) {
    unit <- matrix(2^e, nrow(rest), ncol(rest), byrow = TRUE)
    part <- round(rest / unit) * unit
    rest <- rest - part
    exact[[slice]] <- as.matrix(Q %*% part)
    e <- e - b
  }
  dd_add(dd_two_sum(exact[[1]], exact[[2]]), dd(as.matrix(Q %*% rest) + as.matrix(Q %*% Z$lo)))
}

dd_product <- function(Q, Z) {
  if (all(Q@x == round(Q@x))) dd_integer_product(Q, Z) else dd_sparse_product(Q, Z)
}

# A Z for a dense k x n A and a dd n x c matrix Z: k column sums.
dd_dense_product <- function(A, Z) {
  out <- lapply(seq_len(nrow(A)), function(l) dd_colsums(dd_mul(dd(A[l, ]), Z)))
  list(hi = do.call(rbind, lapply(out, `[[`, "hi")), lo = do.call(rbind, lapply(out, `[[`, "lo")))
}

# t(A) L for a dense k x n A and a dd k x c matrix L: k outer products.
dd_dense_tproduct <- function(A, L) {
  acc <- dd(matrix(0, ncol(A), ncol(L$hi)))
  for (l in seq_len(nrow(A))) {
    term <- dd_mul(dd(matrix(A[l, ], ncol(A), ncol(L$hi))),
                   dd(matrix(L$hi[l, ], ncol(A), ncol(L$hi), byrow = TRUE),
                      matrix(L$lo[l, ], ncol(A), ncol(L$hi), byrow = TRUE)))
    acc <- dd_add(acc, term)
  }
  acc
}

# The covariance of x ~ exp(-x'Qx/2) restricted to A x = 0, dense, for a
# proper Q or an intrinsic one whose null space A removes. The double answer
# is the null-space form B (B'QB)^-1 B' with B an orthonormal basis of A's
# null space; it is refined on the bordered system
#   Q Sigma + A' Lambda = I,  A Sigma = 0,
# whose residual is exact in Q and A as stored. A correction for residuals
# (R1, R2) solves the same system through the same null space:
#   dx = P R2 + W (R1 - Q P R2),  dLambda = P'(R1 - Q dx)
# with W = B (B'QB)^-1 B' and P = A'(AA')^-1; so the double solver is as
# good as B'QB is conditioned, whatever the scales of A.
cr_null_space <- function(Q, A) {
  A <- as.matrix(A)
  B <- qr.Q(qr(t(A)), complete = TRUE)[, -seq_len(nrow(A)), drop = FALSE]
  B %*% solve(crossprod(B, as.matrix(Q) %*% B), t(B))
}

cr_constrained_dense <- function(Q, A, rounds = 30L) {
  A <- as.matrix(A)
  storage.mode(A) <- "double"
  Qd <- as.matrix(Q)
  n <- ncol(Qd)
  W <- cr_null_space(Qd, A)
  P <- t(solve(tcrossprod(A), A))
  X <- dd(W)
  Lambda <- dd(crossprod(P, diag(n) - Qd %*% W))
  correction <- Inf
  for (round in seq_len(rounds)) {
    R1 <- dd_sub(dd(diag(n)), dd_add(dd_product(Q, X), dd_dense_tproduct(A, Lambda)))
    R2 <- dd_neg(dd_dense_product(A, X))
    r1 <- dd_value(R1)
    r2 <- dd_value(R2)
    dx <- P %*% r2 + W %*% (r1 - Qd %*% (P %*% r2))
    dl <- crossprod(P, r1 - Qd %*% dx)
    X <- dd_add(X, dd(dx))
    Lambda <- dd_add(Lambda, dd(dl))
    # A column that the constraints make zero (a fixed coordinate's) is
    # measured against the whole answer.
    size <- pmax(apply(abs(X$hi), 2L, max), 1e-16 * max(abs(X$hi)))
    previous <- correction
    correction <- max(sweep(abs(dx), 2L, size, "/"))
    # Done at double-double level, or once a round no longer gains digits.
    if (correction < 1e-29 || correction > previous / 8) break
  }
  if (correction > 1e-20) stop("the refinement did not converge (last correction ", correction, ")")
  structure(dd_value(X), correction = correction, rounds = round)
}

# Columns cols of the pseudo-inverse of a graph Laplacian L, under one
# sum-to-zero constraint per connected component (on a single node, x = 0).
# Column j solves L z = n_c e_j - 1_c on j's component c (integers, exact),
# 1_c'z = 0, and is z / n_c. The double solver is the Cholesky factor of L
# with each component's first node grounded (its row and column replaced by
# the identity): the grounded solution satisfies every other row, and the
# grounded row too, since the rows of L sum to zero. Residuals in
# double-double; the component mean is removed at the end.
cr_laplacian_columns <- function(L, cols, rounds = 30L) {
  L <- as(L, "CsparseMatrix")
  n <- nrow(L)
  comp <- cr_components(L)
  size <- tabulate(comp)
  ground <- match(seq_along(size), comp)
  Tm <- as(as(L, "generalMatrix"), "TsparseMatrix")
  keep <- !((Tm@i + 1L) %in% ground | (Tm@j + 1L) %in% ground)
  G <- Matrix::sparseMatrix(i = c(Tm@i[keep] + 1L, ground), j = c(Tm@j[keep] + 1L, ground),
                            x = c(Tm@x[keep], rep(1, length(ground))), dims = c(n, n))
  F <- Matrix::Cholesky(cr_symmetric(G), perm = TRUE, LDL = FALSE)
  same <- outer(comp, comp[cols], "==")
  b <- same * (-1)
  b[cbind(cols, seq_along(cols))] <- size[comp[cols]] - 1
  solve_grounded <- function(r) {
    r[ground, ] <- 0
    as.matrix(Matrix::solve(F, r))
  }
  z <- dd(solve_grounded(b))
  correction <- Inf
  for (round in seq_len(rounds)) {
    r <- dd_value(dd_sub(dd(b), dd_integer_product(L, z)))
    dz <- solve_grounded(r) * same
    z <- dd_add(z, dd(dz))
    scale <- pmax(apply(abs(z$hi), 2L, max), 1e-16 * max(abs(z$hi)))
    previous <- correction
    correction <- max(sweep(abs(dz), 2L, scale, "/"))
    # Done at double-double level, or once a round no longer gains digits.
    if (correction < 1e-29 || correction > previous / 8) break
  }
  if (correction > 1e-20) stop("the refinement did not converge (last correction ", correction, ")")
  # Remove each column's component mean, then divide by the component size.
  nc <- size[comp[cols]]
  mean <- dd_div(dd_colsums(z), dd(nc))
  z <- dd_sub(z, dd(same * rep(mean$hi, each = n), same * rep(mean$lo, each = n)))
  out <- dd_value(dd_div(z, dd(matrix(nc, n, length(cols), byrow = TRUE))))
  out[!same] <- 0
  structure(out, correction = correction, rounds = round)
}

# ---------------------------------------------------------------------------
# The accuracy cases: one row per model, constraints and reference. build()
# returns the precision Q, the constraints A, the coordinates the
# constraints fix (whose variance and covariances must be exactly 0), the
# columns to check (NULL: every stored entry of selinv_matrix(); otherwise
# the stored entries in those columns, for models too large to reference
# whole) and reference(i, j), the covariance at pairs with j among the
# columns. heavy cases are left out on CRAN.
# ---------------------------------------------------------------------------

# Entry-wise tolerance, relative to each entry's own size: the constrained
# routes promise eight digits of every covariance, small ones included.
cr_entry_tolerance <- 1e-8
# Where the conditioning of the free block limits double precision, the
# route is exact for a matrix within rounding of the model's (its factor's
# backward error) and no better: a second-order walk of length 1000 (its
# free block conditioned like n^4, 1e11) is measured at 1.0e-7 to 1.2e-7, the
# period-7 seasonal model's covariances of 1e-5 of their scale at 1.2e-8.
# The tolerances hold that with a margin of four.
cr_rw2_1000_tolerance <- 5e-7
cr_small_covariance_tolerance <- 5e-8

cr_dense_reference <- function(Q, A) {
  S <- cr_constrained_dense(Q, A)
  function(i, j) S[cbind(i, j)]
}

cr_laplacian_reference <- function(L, cols) {
  S <- cr_laplacian_columns(L, cols)
  function(i, j) S[cbind(i, match(j, cols))]
}

# Proper CAR D - 0.75 W of a k x k lattice: its row sums, 0.25 D, are exact,
# so the hierarchical model below is exactly what is stored.
cr_proper_car <- function(k) {
  W <- lattice_graph(c(k, k))
  cr_symmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - 0.75 * W)
}

cr_case <- function(name, build, heavy = FALSE, tol = cr_entry_tolerance)
  list(name = name, build = build, heavy = heavy, tol = tol)

cr_accuracy_cases <- function() {
  rw1 <- function(n) cr_case(paste0("RW1 n = ", n, ", sum-to-zero"), function()
    list(Q = cr_rw1_precision(n), A = matrix(1, 1, n), reference = cr_rw1_sum_to_zero(n)))
  rw2 <- function(n, tol = cr_entry_tolerance)
    cr_case(paste0("RW2 n = ", n, ", constant and trend"), function()
      list(Q = cr_rw2_precision(n), A = rbind(1, seq_len(n)), reference = cr_rw2_null_space(n)),
      tol = tol)
  seasonal <- function(n, m, trend, tol = cr_entry_tolerance) cr_case(
    sprintf("seasonal period %d, n = %d, null space%s", m, n, if (trend) " and trend" else ""),
    function() {
      Q <- cr_seasonal_precision(n, m)
      A <- cr_seasonal_constraints(n, m, trend)
      list(Q = Q, A = A, reference = cr_dense_reference(Q, A))
    }, tol = tol)
  icar_delta <- function(delta) cr_case(
    sprintf("ICAR + %g I, 5 x 5 lattice, sum-to-zero", delta), function() {
      Q <- cr_lattice_precision(5, shift = delta)
      list(Q = Q, A = matrix(1, 1, 25), reference = cr_dense_reference(Q, matrix(1, 1, 25)))
    })
  two <- function(label, Q) cr_case(paste0("2 x 2 ", label, ", x1 + x2 = 0"), function()
    list(Q = Q, A = matrix(c(1, 1), 1), reference = cr_two_by_two(Q, c(1, 1))))

  c(list(rw1(100), rw1(60000),
         cr_case("RW1 n = 10, x3 = 0", function()
           list(Q = cr_rw1_precision(10), A = cr_unit_rows(10, 3), fixed = 3,
                reference = cr_rw1_pinned(3))),
         cr_case("RW1 n = 10, sum-to-zero and x3 = 0", function() {
           Q <- cr_rw1_precision(10)
           A <- rbind(1, cr_unit_rows(10, 3))
           list(Q = Q, A = A, fixed = 3, reference = cr_dense_reference(Q, A))
         }),
         rw2(365), rw2(1000, cr_rw2_1000_tolerance),
         cr_case("RW2 n = 1000, x1 = xn = 0", function()
           list(Q = cr_rw2_precision(1000), A = cr_unit_rows(1000, c(1, 1000)),
                fixed = c(1, 1000), reference = cr_rw2_pinned_ends(1000)), tol = cr_rw2_1000_tolerance),
         seasonal(120, 12, FALSE), seasonal(365, 7, FALSE, cr_small_covariance_tolerance), seasonal(100, 4, TRUE),
         cr_case("ICAR 20 x 20 lattice, sum-to-zero", function() {
           Q <- cr_lattice_precision(20)
           list(Q = Q, A = matrix(1, 1, 400), reference = cr_laplacian_reference(Q, 1:400))
         }),
         cr_case("ICAR 244 x 244 lattice, sum-to-zero (sampled columns)", function() {
           k <- 244
           Q <- cr_lattice_precision(k)
           set.seed(20261213)
           cols <- sort(unique(c(1, k, k * k - k + 1, k * k, k * (k / 2) + k / 2, k / 2,
                                 sample.int(k * k, 10))))
           list(Q = Q, A = matrix(1, 1, k * k), columns = cols,
                reference = cr_laplacian_reference(Q, cols))
         }, heavy = TRUE),
         cr_case("ICAR US counties, one sum-to-zero per component (sampled columns)", function() {
           Q <- cr_us_counties_precision()
           comp <- cr_components(Q)
           single <- which(tabulate(comp)[comp] == 1L)
           # A lone county is its own component: its sum-to-zero is x_i = 0.
           A <- component_constraints(Q)
           set.seed(20261213)
           cols <- sort(unique(c(single, which(tabulate(comp)[comp] %in% 2:10),
                                 sample.int(nrow(Q), 40))))
           list(Q = Q, A = A, fixed = single, columns = cols,
                reference = cr_laplacian_reference(Q, cols))
         }),
         cr_case("proper CAR (Laplacian + 0.1 I) 20 x 20 lattice, sum-to-zero", function() {
           Q <- cr_lattice_precision(20, shift = 0.1)
           list(Q = Q, A = matrix(1, 1, 400), reference = cr_dense_reference(Q, matrix(1, 1, 400)))
         })),
    lapply(c(7.94e-12, 1e-10, 1e-8, 1e-6, 1e-4), icar_delta),
    list(two("intrinsic [1e-8 -1; -1 1e8]", matrix(c(1e-8, -1, -1, 1e8), 2)),
         two("proper [2e-8 -1; -1 2e8]", matrix(c(2e-8, -1, -1, 2e8), 2)),
         # u ~ N(0, 1e12) alone in Q, tied by the constraint 100 u = sum(x)
         # to a 10 x 10 proper CAR: its variance comes out of order 0.1.
         cr_case("vague u (precision 1e-12) tied to the mean of a 10 x 10 CAR", function() {
           Q <- cr_symmetric(Matrix::bdiag(cr_proper_car(10), Matrix::Diagonal(x = 1e-12)))
           A <- matrix(c(rep(1, 100), -100), 1)
           list(Q = Q, A = A, reference = cr_dense_reference(Q, A))
         }),
         # x | u ~ CAR around u, u with prior precision 1e-12: without
         # constraints every covariance is about 1e12; sum(x) = 0 removes the
         # vague direction and leaves covariances of order 1.
         cr_case("vague mean u (prior precision 1e-12) of a 10 x 10 CAR, sum(x) = 0", function() {
           Qc <- cr_proper_car(10)
           c1 <- as.vector(Qc %*% rep(1, 100))
           coupling <- Matrix::sparseMatrix(i = c(1:100, rep(101, 100)), j = c(rep(101, 100), 1:100),
                                            x = -c(c1, c1), dims = c(101, 101))
           Q <- cr_symmetric(Matrix::bdiag(Qc, Matrix::Diagonal(x = sum(c1) + 1e-12)) + coupling)
           A <- matrix(c(rep(1, 100), 0), 1)
           list(Q = Q, A = A, reference = cr_dense_reference(Q, A))
         })))
}

# Runs one case through the public API and compares every answer with the
# reference: marginal_variances() on the diagonal, and selinv_matrix() and
# selinv_entries() on the stored lower-triangle pairs (in the chosen
# columns). A reference of exactly 0 must be met exactly. Returns the worst
# entry-wise error and where it is, the worst error relative to
# sqrt(var_i var_j) and the smallest checked |reference| on that scale (how
# demanding the entry-wise test is: an entry of relative size r needs an
# error below tol r of the scale), the number of negative variances, and
# whether the fixed coordinates came out exactly 0 everywhere.
cr_check_case <- function(case) {
  m <- case$build()
  n <- nrow(m$Q)
  fixed <- if (is.null(m$fixed)) integer(0) else m$fixed
  s <- selinv(m$Q, constraints = m$A)
  v <- marginal_variances(s)
  Tm <- as(selinv_matrix(s), "TsparseMatrix")
  i <- Tm@i + 1L
  j <- Tm@j + 1L
  x <- Tm@x
  if (!is.null(m$columns)) {
    flip <- !(j %in% m$columns)
    tmp <- i[flip]; i[flip] <- j[flip]; j[flip] <- tmp
    keep <- j %in% m$columns
    i <- i[keep]; j <- j[keep]; x <- x[keep]
  }
  diag_at <- if (is.null(m$columns)) seq_len(n) else m$columns
  ref <- function(a, b) {
    r <- m$reference(a, b)
    r[a %in% fixed | b %in% fixed] <- 0
    r
  }
  got <- list(marginal_variances = v[diag_at], selinv_matrix = x,
              selinv_entries = selinv_entries(s, i, j))
  want <- list(ref(diag_at, diag_at), ref(i, j), ref(i, j))
  at <- list(cbind(diag_at, diag_at), cbind(i, j), cbind(i, j))
  scale <- sqrt(pmax(v, 0))
  worst <- list(error = 0, scaled = 0, smallest = Inf)
  for (k in seq_along(got)) {
    g <- got[[k]]
    w <- want[[k]]
    err <- ifelse(w == 0, ifelse(g == 0, 0, Inf), abs(g - w) / abs(w))
    err[is.na(err)] <- Inf
    scaled <- abs(g - w) / (scale[at[[k]][, 1]] * scale[at[[k]][, 2]])
    scaled[w == 0 & g == 0] <- 0
    if (length(err) && max(err) >= worst$error) {
      h <- which.max(err)
      worst$error <- err[h]
      worst$where <- sprintf("%s[%d, %d]: %.17g, reference %.17g", names(got)[k],
                             at[[k]][h, 1], at[[k]][h, 2], g[h], w[h])
    }
    worst$scaled <- max(worst$scaled, scaled, na.rm = TRUE)
    size <- abs(w) / (scale[at[[k]][, 1]] * scale[at[[k]][, 2]])
    worst$smallest <- min(worst$smallest, size[w != 0], na.rm = TRUE)
  }
  on_fixed <- i %in% fixed | j %in% fixed
  list(name = case$name, n = n, tol = case$tol,
       entries = length(diag_at) + 2L * length(x),
       worst = worst$error, where = worst$where, worst_scaled = worst$scaled,
       smallest = worst$smallest,
       negative = sum(v < 0),
       fixed_exact = all(v[fixed] == 0) && all(x[on_fixed] == 0) &&
         all(got$selinv_entries[on_fixed] == 0))
}
