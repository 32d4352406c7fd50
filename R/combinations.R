# combination_variances(): variances of linear combinations diag(A Sigma A'),
# each row by the route that combination-routes.R chooses for it, and the
# three routes' computations.
#
# Each combination a (a row of A, a column of At below) takes one of three
# routes:
#  - entries: a' Sigma a from the covariances at the pairs of a's
#    coordinates, when they all lie on the pattern where the covariance is
#    known (pair_variances());
#  - a sparse solve: a' Sigma_base a = ||L^-1 P a||^2, one forward solve with
#    the factor whose work is the factor columns on the paths from a's
#    coordinates to the root of the elimination tree, plus (U'a)' M (U'a)
#    under constraints (solved_variances());
#  - a new factorization with the rows' pairs added to the pattern, as
#    selinv(Q, pattern = ...) makes it, after which they are entries.
# The third is open to rows whose pairs off the pattern join coordinates that
# are neighbours or share one in the precision's graph: such pairs widen the
# stencil locally, by a growth of the factor that a part of the matrix shows
# (as for the choice of factorization, factorization-choice.R). Pairs farther apart fill
# the factor without a useful bound (one pair joins two distant subtrees of
# the elimination tree) and always take the solves. The new factorization is
# taken when the solves are predicted to cost more: both are counted in
# multiply-adds, a solve as the column counts along its paths (an upper
# bound: paths that merge are counted once per coordinate), a factorization
# with its recurrence as REFACTOR_WORK times the recurrence's products, scaled
# by the growth. It needs the matrix: an object built from a matrix keeps it
# (without constraints; a constrained object and one built from a factor
# take the solves). From a matrix, when at least sqrt(n) rows have such
# pairs off the matrix's own pattern, the matrix is factored once with them
# added (the solves of that many rows would cost more than the growth).
#
# Rows of at most SHORT_ROW coordinates on an object without constraints
# (a projector's interpolation rows) are tried first by
# short_row_variances(): the entries route again, in a few vectors per slot
# of the rows and one native query for all of their pairs, since at 100,000
# rows the cost is the memory its temporaries take (pair_variances() takes
# about three times as much). When one of their pairs is off the pattern they
# all take the routes above.
#
# Accuracy: each route computes a' Sigma a to rounding (the solves as a sum of
# squares, which cancels nothing), so the routes agree to rounding.

combination_variances <- function(x, A, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(A)) raise("missing", "A", "pass the matrix of combinations, one per row", call = call)
  if (!is_numeric_matrix(A)) raise("combination_form", call = call)
  dots <- match.call(expand.dots = FALSE)$...
  s <- combination_object(x, A, factor, dots, call)
  # Short rows first, by their counts (the bulk of a projector's rows), from
  # A's entries as they are (a stored zero adds nothing); the others, with
  # stored zeros dropped, as below.
  At <- combination_columns(A, s$dimension, s$names, call, drop = FALSE)
  short <- short_row_variances(s, At, rownames(A))
  if (!length(short$rest) && !is.null(short$v)) return(short$v)
  rest <- short$rest
  v <- if (is.null(short$v)) numeric(nrow(A)) else short$v
  short <- NULL
  At <- drop_stored_zeros(At)
  route <- variance_routes(s, At, cols = rest)
  off <- integer(0)
  sigma_diagonal <- covariance_diagonal(s)
  for (rows in route$entries) {
    ans <- pair_variances(s, At, rows, sigma_diagonal)
    v[rows[ans$done]] <- ans$v
    off <- c(off, rows[!ans$done])
  }
  # Rows off the pattern that a refactorization with their near pairs
  # covers are read from it, when that is predicted to be cheaper.
  refactored <- if (length(off) >= FEW_SOLVES) refactorization_if_cheaper(s, At, off, call)
  if (!is.null(refactored)) {
    for (rows in regroup(list(refactored$rows), At)) {
      ans <- pair_variances(refactored$object, At, rows, covariance_diagonal(refactored$object))
      v[rows[ans$done]] <- ans$v
      off <- setdiff(off, rows[ans$done])
    }
  }
  solves <- sort(c(route$solves, off))
  if (length(solves)) v[solves] <- solved_variances(s, At, solves)
  if (!is.null(s$constraints)) v <- variances_along_constraints(s, At, v)
  names(v) <- rownames(A)
  v
}

# ---- The entries route ---------------------------------------------------------

# a' Sigma a for the given columns of At, from the covariances at the pairs
# of each column's entries. Entry e collects a_e^2 Sigma_ee plus twice
# a_e a_f Sigma_ef for every later entry f of its column, taken at distance
# d = f - e = 1, 2, ... so that no entry is hit twice in one step; the
# column sums of those terms are the variances. Columns with a pair off the
# pattern are reported as not done. Each step allocates vectors as long as
# its pairs and no more: on 100,000 rows the garbage is what R collects.
pair_variances <- function(s, At, rows, sigma_diagonal) {
  Ar <- if (length(rows) == ncol(At)) At else At[, rows, drop = FALSE]
  x <- Ar@x
  coord <- Ar@i + 1L
  col <- rep.int(seq_along(rows), diff(Ar@p))
  # Entries after e in its column.
  after <- Ar@p[col + 1L] - seq_along(col)
  term <- x * x * sigma_diagonal[coord]
  done <- rep(TRUE, length(rows))
  e <- which(after > 0L)
  d <- 1L
  while (length(e)) {
    i <- coord[e]
    j <- coord[e + d]
    sigma <- entries_if_on_pattern(s, i, j)
    if (is.null(sigma)) {
      done[col[e][!on_factor_pattern(s, i, j)]] <- FALSE
      sigma <- numeric(length(e))
      keep <- done[col[e]]
      sigma[keep] <- entries_in_chunks(s, i[keep], j[keep])
    }
    term[e] <- term[e] + 2 * x[e] * x[e + d] * sigma
    e <- e[after[e] > d]
    d <- d + 1L
  }
  sums <- Matrix::colSums(new("dgCMatrix", p = Ar@p, i = Ar@i, x = term, Dim = Ar@Dim))
  list(done = done, v = sums[done])
}

# Rows of at most this many coordinates (an interpolation's few neighbours)
# are read by short_row_variances().
SHORT_ROW <- 8L

# The entries route for the short rows of an object without constraints, in
# as little memory as the answer allows: the rows of each count k are taken
# as k slots (the slot's coordinate, as a factor position, and weight in
# every row), the diagonal terms summed slot by slot and the pairs of slots
# read by one native query for all of them. Its temporaries are a few
# vectors as long as the rows or their pairs, so that a request of 100,000
# rows does not map fresh memory for dozens of them. When some pair is off
# the pattern nothing is taken here ('rest' is every row, for the routes
# below); otherwise 'rest' are the rows not taken (empty, longer than
# SHORT_ROW or than the factor's longest column) and 'v' holds the others.
short_row_variances <- function(s, At, names = NULL) {
  m <- length(At@p) - 1L
  none <- list(v = NULL, rest = seq_len(m))
  if (!is.null(s$lowrank) || length(s$pinned) || !m) return(none)
  # (diff() would take several copies of the pointers.)
  count <- At@p[2:(m + 1L)] - At@p[1:m]
  # A row of more coordinates than the factor's longest column has a pair
  # off the pattern (variance_routes()).
  columns <- length(s$p) - 1L
  most <- min(SHORT_ROW, max(s$p[2:(columns + 1L)] - s$p[1:columns]))
  fewest <- min(count)
  uniform <- fewest == max(count)
  sizes <- if (uniform) fewest[fewest >= 1L && fewest <= most] else which(tabulate(count, most) > 0L)
  if (!length(sizes)) return(none)
  # Per count: the rows, and per slot the 1-based index of its entry in At's
  # slots, its factor position and its weight.
  groups <- lapply(sizes, function(k) {
    rows <- if (uniform) seq_len(m) else which(count == k)
    first <- if (uniform) NULL else At@p[rows]
    at <- x <- vector("list", k)
    for (a in seq_len(k)) {
      e <- if (uniform) seq.int(a, length(At@i), by = k) else first + a
      x[[a]] <- At@x[e]
      at[[a]] <- s$position[At@i[e] + 1L]
    }
    list(k = k, rows = rows, at = at, x = x)
  })
  # The pairs (a, b), a < b, of every group's slots, in one query.
  slot_pairs <- function(k) if (k > 1L) which(upper.tri(diag(k)), arr.ind = TRUE) else matrix(0L, 0L, 2L)
  query <- function(side) unlist(lapply(groups, function(g) g$at[slot_pairs(g$k)[, side]]), use.names = FALSE)
  sigma <- if (any(sizes > 1L)) factor_queries(s, query(1L), query(2L)) else numeric(0)
  if (is.null(sigma)) return(none)
  diagonal <- s$x[s$p[1:columns] + 1L]
  v <- NULL
  used <- 0L
  for (g in groups) {
    u <- 0
    for (a in seq_len(g$k)) u <- u + g$x[[a]] * (g$x[[a]] * diagonal[g$at[[a]]])
    pairs <- slot_pairs(g$k)
    r <- length(g$rows)
    for (ab in seq_len(nrow(pairs))) {
      u <- u + sigma[(used + 1L):(used + r)] * g$x[[pairs[ab, 1L]]] * g$x[[pairs[ab, 2L]]] * 2
      used <- used + r
    }
    if (uniform) {
      v <- u
      u <- NULL
    } else {
      if (is.null(v)) v <- numeric(m)
      v[g$rows] <- u
    }
  }
  taken <- if (uniform) seq_len(m) else which(count >= 1L & count <= most)
  rest <- if (length(taken) == m) integer(0) else seq_len(m)[-taken]
  # The whole answer is named here, where it is not yet shared (no copy).
  if (!length(rest) && !is.null(names)) names(v) <- names
  list(v = v, rest = rest)
}

# Sigma_base at factor positions (at_i, at_j), in chunks within the native
# routine's cap, or NULL when some pair is off the factor's pattern.
factor_queries <- function(s, at_i, at_j) {
  chunk <- as.integer(native_caps()[["queries"]])
  query <- function(i, j) native_call(.Call(qv_selected_queries, s$p, s$i, s$x, i, j))
  tryCatch(if (length(at_i) <= chunk) query(at_i, at_j) else
    by_chunks(length(at_i), chunk, function(k) query(at_i[k], at_j[k])),
    quorvane_pattern_error = function(e) NULL)
}

# ---- The solves route ----------------------------------------------------------

# a' Sigma a by sparse forward solves: ||L^-1 P a||^2 for the base (the
# factor's coordinates of a), plus (U'a)' M (U'a) under constraints. The
# solves go in blocks of columns whose paths to the root hold at most
# WORK_BLOCK entries together, so that the sparse results stay bounded (or
# in blocks of 'block' columns).
solved_variances <- function(s, At, rows, block = NULL) {
  m <- length(s$p) - 1L
  Ar <- At[, rows, drop = FALSE]
  col <- rep.int(seq_along(rows), diff(Ar@p))
  at <- s$position[Ar@i + 1L]
  inside <- at > 0L
  v <- numeric(length(rows))
  if (any(inside)) {
    B <- Matrix::sparseMatrix(i = at[inside], j = col[inside], x = Ar@x[inside],
                              dims = c(m, length(rows)))
    L <- factor_matrix(s)
    # The entries of each column's result: at most its paths' columns.
    size <- pmin(tabulate_weighted(col[inside], elimination_paths(s)$length[at[inside]],
                                   length(rows)), m)
    group <- if (is.null(block)) floor(cumsum(size) / WORK_BLOCK) else (seq_along(rows) - 1L) %/% block
    for (g in unique(group)) {
      k <- which(group == g)
      Y <- Matrix::solve(L, B[, k, drop = FALSE])
      v[k] <- Matrix::colSums(Y^2)
    }
  }
  if (!is.null(s$lowrank)) {
    UA <- as.matrix(Matrix::crossprod(s$lowrank$U, Ar))
    v <- v + colSums((s$lowrank$M %*% UA) * UA)
  }
  v
}

# The sums of 'weight' by 'group' (integers in 1..k), all k of them.
tabulate_weighted <- function(group, weight, k) {
  out <- numeric(k)
  sums <- rowsum(weight, group, reorder = TRUE)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}
