# The covariance that a "selinv" object describes, in the user's coordinates,
# as every accessor reads it:
#
#   Sigma = Sigma_base + U M U'
#
# Sigma_base is the inverse of the factored matrix: its selected inverse is
# stored on the factor's pattern, and products with it come from two
# triangular solves with the factor. Coordinates that are not in the factor
# (position[k] == 0, see constraints.R) have zero rows and columns in it. The
# low-rank part (s$lowrank, a list of U, n x m, and M, m x m symmetric) is
# NULL for an unconstrained model and carries the effect of linear
# constraints otherwise; m is a few times the number of constraints.
#
# The functions on Sigma_base alone take the "base" (p, i, x, factor_x,
# position) that constraints.R has before the object exists.

# Sigma_base at user pairs (i, j), both 1-based integer vectors of the same
# length; pairs off the factor's pattern are refused by the native lookup.
base_entries <- function(base, i, j) {
  at_i <- base$position[i]
  at_j <- base$position[j]
  inside <- at_i > 0L & at_j > 0L
  if (all(inside))
    return(native_call(.Call(qv_selected_queries, base$p, base$i, base$x, at_i, at_j)))
  v <- numeric(length(i))
  if (any(inside))
    v[inside] <- native_call(.Call(qv_selected_queries, base$p, base$i, base$x, at_i[inside],
                                   at_j[inside]))
  v
}

# Sigma at user pairs (i, j).
covariance_entries <- function(s, i, j) {
  v <- base_entries(s, i, j)
  if (!is.null(s$lowrank)) v <- v + lowrank_entries(s$lowrank, i, j)
  v
}

# Pairs per chunk of low-rank entries: the rows gathered from U stay small
# (a few MiB for the usual handful of constraints) whatever the number of
# pairs.
LOWRANK_CHUNK <- 65536L

# (U M U')[i, j] for each pair, chunk by chunk.
lowrank_entries <- function(lr, i, j, chunk = LOWRANK_CHUNK) {
  if (!length(i)) return(numeric(0))
  UM <- lr$U %*% lr$M
  by_chunks(length(i), chunk, function(k)
    rowSums(as.matrix(UM[i[k], , drop = FALSE]) * as.matrix(lr$U[j[k], , drop = FALSE])))
}

# f(k) for the consecutive chunks k of 1..count of at most 'chunk' indices
# each, gathered in one double vector: what bounds the memory of a request
# of any size, or keeps it within a native routine's cap.
by_chunks <- function(count, chunk, f) {
  v <- numeric(count)
  for (start in seq.int(1L, count, by = chunk)) {
    k <- start:min(count, start + chunk - 1L)
    v[k] <- f(k)
  }
  v
}

# diag(Sigma_base) in user order: the first stored entry of each factor column.
base_diagonal <- function(base) {
  v <- numeric(length(base$position))
  inside <- base$position > 0L
  v[inside] <- base$x[base$p[base$position[inside]] + 1L]
  v
}

# diag(Sigma) in user order.
covariance_diagonal <- function(s) {
  v <- base_diagonal(s)
  if (!is.null(s$lowrank)) v <- v + lowrank_entries(s$lowrank, seq_along(v), seq_along(v))
  v
}

# Sigma_base %*% B for dense n x m matrices B in user order: a forward and a
# backward solve with the factor, zero at coordinates outside it. The
# transposed factor is built once per solver, so make one solver for a
# sequence of solves. Where the object keeps the CHOLMOD factor of its
# whole base in the base's own ordering (no pins, no ordering of the
# user's), CHOLMOD solves with it and nothing is built.
base_solver <- function(base) {
  F <- base$analysis$factor
  if (inherits(F, "CHMfactor") && !length(base$pinned) && F@Dim[1L] == length(base$position) &&
      identical(base$position, if (length(F@perm)) invert_permutation(F@perm + 1L) else
        seq_len(F@Dim[1L])))
    return(function(B) solve_factor(F, as.matrix(B)))
  coord <- factor_order(base$position)
  L <- factor_matrix(base)
  Lt <- Matrix::t(L)
  n <- length(base$position)
  function(B) {
    B <- as.matrix(B)
    Y <- as.matrix(Matrix::solve(Lt, Matrix::solve(L, B[coord, , drop = FALSE])))
    out <- matrix(0, n, ncol(B))
    out[coord, ] <- Y
    out
  }
}

# Sigma %*% B, by a solver made once for a sequence of products.
covariance_solver <- function(s) {
  base <- base_solver(s)
  lr <- s$lowrank
  if (is.null(lr)) return(base)
  function(B) {
    B <- as.matrix(B)
    base(B) + as.matrix(lr$U %*% (lr$M %*% as.matrix(Matrix::crossprod(lr$U, B))))
  }
}

# ---- Where the covariance is known ----------------------------------------

# covariance_entries() (or base_entries()) within the native routine's cap
# on positions per call.
entries_in_chunks <- function(s, i, j, entries = covariance_entries) {
  chunk <- as.integer(native_caps()[["queries"]])
  if (length(i) <= chunk) return(entries(s, i, j))
  by_chunks(length(i), chunk, function(k) entries(s, i[k], j[k]))
}

# Covariances at user pairs, or NULL when some pair is off the factor's
# pattern. The native lookup is the pattern test: pairs that are all on the
# pattern (the usual case) cost one query pass and nothing more.
entries_if_on_pattern <- function(s, i, j) {
  tryCatch(entries_in_chunks(s, i, j), quorvane_pattern_error = function(e) {
    if (all(on_factor_pattern(s, i, j))) stop(e)
    NULL
  })
}

# Whether each user pair (i, j) can be read from the selected inverse: both
# coordinates in the factor and the factor storing (max, min) of their
# positions, or a coordinate outside the factor (its covariances are always
# known). One sorted search over the factor's keys, which increase strictly
# in storage order.
on_factor_pattern <- function(s, i, j) {
  a <- s$position[i]
  b <- s$position[j]
  on <- a == 0L | b == 0L
  k <- which(!on)
  if (!length(k)) return(on)
  on[k] <- on_lower_pattern(s$p, s$i, a[k], b[k])
  on
}

# Pairs off the pattern where the covariance is known: counted, named and
# with the way to add them.
off_pattern_error <- function(s, i, j, kind, arg, call) {
  off <- !on_factor_pattern(s, i, j)
  k <- sum(off)
  first <- which(off)[1L]
  pairs <- if (is.null(s$names)) sprintf("cbind(%d, %d)", i[first], j[first]) else
    sprintf("cbind(\"%s\", \"%s\")", s$names[i[first]], s$names[j[first]])
  # A laplace() fit holds no matrix that a user could factor again with
  # the pairs added: its covariances off the pattern come from variances.
  if (inherits(s, "laplace"))
    raise("off_pattern_laplace", fmt_count(k), plural(k, "pair"), arg, plural(k, "is", "are"),
          call = call)
  raise("off_pattern", fmt_count(k), plural(k, "pair"), arg, plural(k, "is", "are"),
        plural(k, "it", "them"), if (k == 1L) pairs else "cbind(i, j)", call = call)
}
