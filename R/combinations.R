# Quantities of a model fit that read many covariances at once: trace terms
# tr(Sigma B) of a log-determinant's gradient, and variances of linear
# combinations diag(A Sigma A'), each from the selected inverse where its
# pairs lie on the pattern and from solves where they do not.


# ---- trace_product ---------------------------------------------------------

trace_product <- function(x, B, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(B)) abort("missing", "B", "pass the matrix B of tr(Sigma B), or a list of them", call = call)
  single <- !is.list(B) || is(B, "Matrix")
  Bs <- if (single) list(B) else B
  labels <- if (single) "B" else sprintf("B[[%d]]", seq_along(Bs))
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  sigma_diagonal <- NULL
  out <- numeric(length(Bs))
  for (k in seq_along(Bs)) {
    tri <- symmetric_lower_entries(Bs[[k]], s$dimension, s$names, labels[k])
    diagonal <- tri$i == tri$j
    if (any(diagonal) && is.null(sigma_diagonal)) sigma_diagonal <- covariance_diagonal(s)
    off <- which(!diagonal)
    v <- entries_if_on_pattern(s, tri$i[off], tri$j[off])
    if (is.null(v)) {
      outside <- sum(!on_factor_pattern(s, tri$i[off], tri$j[off]))
      abort("trace_outside", labels[k], fmt_count(outside), plural(outside, "entry", "entries"),
            labels[k], call = call)
    }
    # Each stored off-diagonal entry stands for itself and its mirror image.
    out[k] <- sum(tri$x[diagonal] * sigma_diagonal[tri$i[diagonal]]) + 2 * sum(tri$x[off] * v)
  }
  if (!single) names(out) <- names(B)
  out
}

# ---- combination_variances -------------------------------------------------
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
# (as for the choice of factorization, factor.R). Pairs farther apart fill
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

# A new factorization and its recurrence cost about this many sparse-solve
# multiply-adds per product of the recurrence (measured on the 244 x 244 and
# 25^3 lattices: about 1 ns per solve step and 1.5 to 3 ns per product of a
# whole selinv() call).
REFACTOR_WORK <- 2
# Below this many rows off the pattern the solves cost milliseconds, less
# than weighing the alternative.
FEW_SOLVES <- 32L
# Rows of more coordinates are aggregates rather than local combinations
# (an interpolation's few neighbours), and their pairs are not added.
NEAR_ROW_LIMIT <- 16L

combination_variances <- function(x, A, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(A)) abort("missing", "A", "pass the matrix of combinations, one per row", call = call)
  if (!is_numeric_matrix(A)) abort("combination_form", call = call)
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
  refactored <- if (length(off) >= FEW_SOLVES) with_cheaper_pattern(s, At, off, call)
  if (!is.null(refactored)) {
    for (rows in regroup(list(refactored$rows), At)) {
      ans <- pair_variances(refactored$object, At, rows, covariance_diagonal(refactored$object))
      v[rows[ans$done]] <- ans$v
      off <- setdiff(off, rows[ans$done])
    }
  }
  solves <- sort(c(route$solves, off))
  if (length(solves)) v[solves] <- solved_variances(s, At, solves)
  names(v) <- rownames(A)
  v
}

# One column per combination, holding its non-zero weights, checked against
# the matrix's n coordinates and names.
combination_columns <- function(A, n, names, call, drop = TRUE) {
  if (ncol(A) != n) abort("combination_columns", ncol(A), n, call = call)
  check_same_names(colnames(A), names, "A", "column names", call = call)
  At <- as(Matrix::t(as(A, "CsparseMatrix")), "generalMatrix")
  # A finite sum has finite terms; the test of each term only when it is not.
  if (!is.finite(sum(At@x)) && !all(is.finite(At@x))) abort("not_finite", "A", call = call)
  if (drop) drop_stored_zeros(At) else At
}

# At without its stored zeros: a copy only where there is one to drop.
drop_stored_zeros <- function(At) if (all(At@x != 0)) At else Matrix::drop0(At)

# The object the variances are read from: as_selinv()'s, except that a
# matrix is factored with the rows' near pairs added when at least sqrt(n)
# rows have such pairs off its own pattern.
combination_object <- function(x, A, factor, dots, call) {
  plain <- function() as_selinv(x, factor, dots, call = call)
  if (inherits(x, "selinv") || !isFALSE(factor) || is(x, "CHMfactor") || is(x, "triangularMatrix") ||
      !(is(x, "Matrix") || is.matrix(x)))
    return(plain())
  refuse_dots(dots, say("hint_accessor"), call = call)
  Q <- tryCatch(as_precision(x, call = call), quorvane_error = function(e) NULL)
  n <- if (is.null(Q)) 0L else Q$matrix@Dim[1L]
  if (n < 2L || ncol(A) != n) return(plain())
  At <- combination_columns(A, n, Q$names, call)
  M <- lower_triangle(Q$matrix)
  count <- diff(At@p)
  pairs <- combination_pairs(At, which(count > 1L & count <= NEAR_ROW_LIMIT))
  off <- !on_lower_pattern(M@p, M@i, pairs$e, pairs$f)
  near <- near_pairs(Q$matrix, pairs$e[off], pairs$f[off])
  rows <- unique(pairs$col[off])
  far_rows <- unique(pairs$col[off][!near])
  if (length(setdiff(rows, far_rows)) < sqrt(n)) return(plain())
  keep <- off & !(pairs$col %in% far_rows)
  build_selinv(x, FALSE, list(perm = TRUE, super = NA, pattern = cbind(pairs$e[keep], pairs$f[keep])),
               call = call)
}

# Which combinations (columns of At) may come from the selected inverse, in
# groups of consecutive columns with at most 'budget' pairs each, and which
# need solves. A combination with more coordinates in the factor than the
# factor's longest column cannot have all its pairs on the pattern (they
# would form a clique, whose earliest member's column holds them all), and
# one with more pairs than the budget would not fit a group: neither has its
# pairs listed. Empty combinations have variance zero and need neither.
variance_routes <- function(s, At, budget = WORK_BLOCK, cols = NULL) {
  count <- diff(At@p)
  in_factor <- count
  if (length(s$pinned)) {
    inside <- c(0L, cumsum(s$position[At@i + 1L] > 0L))
    in_factor <- inside[At@p[-1L] + 1L] - inside[At@p[-length(At@p)] + 1L]
  }
  pairs <- count * (count + 1) / 2
  by_entries <- count > 0L & in_factor <= max(diff(s$p)) & pairs <= budget
  if (!is.null(cols)) {
    # Only the columns 'cols' are routed; the others count as empty.
    taken <- rep.int(FALSE, length(count))
    taken[cols] <- TRUE
    count[!taken] <- 0L
    by_entries <- by_entries & taken
  }
  entries <- which(by_entries)
  group <- floor(cumsum(pairs[entries]) / budget)
  ends <- c(which(diff(group) != 0), length(entries))
  starts <- c(1L, ends[-length(ends)] + 1L)
  list(entries = lapply(seq_along(ends)[length(entries) > 0L],
                        function(g) entries[starts[g]:ends[g]]),
       solves = which(count > 0L & !by_entries))
}

# The pairs of entries of the given columns of At, as user coordinates e, f
# with the column of each.
combination_pairs <- function(At, cols) {
  Ar <- if (length(cols) == ncol(At)) At else At[, cols, drop = FALSE]
  col <- rep.int(seq_along(cols), diff(Ar@p))
  after <- Ar@p[col + 1L] - seq_along(col)
  coord <- Ar@i + 1L
  e <- f <- integer(0)
  at <- which(after > 0L)
  d <- 1L
  while (length(at)) {
    e <- c(e, at)
    f <- c(f, at + d)
    at <- at[after[at] > d]
    d <- d + 1L
  }
  list(e = coord[e], f = coord[f], col = cols[col[e]])
}

# The rows of the groups, regrouped in order so that each group holds at
# most 'budget' pairs (a row above it alone).
regroup <- function(groups, At, budget = WORK_BLOCK) {
  rows <- unlist(groups, use.names = FALSE)
  if (!length(rows)) return(list())
  count <- diff(At@p)[rows]
  group <- floor(cumsum(count * (count + 1) / 2) / budget)
  unname(split(rows, factor(group, levels = unique(group))))
}

# Whether each pair (e, f) of coordinates is stored in the lower pattern p, i.
on_lower_pattern <- function(p, i, e, f) {
  n <- length(p) - 1L
  keys <- lower_keys(p, i)
  want <- (pmin(e, f) - 1) * n + (pmax(e, f) - 1)
  at <- findInterval(want, keys)
  at > 0L & keys[pmax(at, 1L)] == want
}

# Whether the coordinates of each pair are neighbours in the graph of the
# symmetric matrix M or share a neighbour (its diagonal stored, as a
# precision's is).
near_pairs <- function(M, e, f) {
  if (!length(e)) return(logical(0))
  G <- as(as(M, "nMatrix"), "generalMatrix")
  Matrix::colSums(G[, e, drop = FALSE] & G[, f, drop = FALSE]) > 0
}

# ---- The route through a new factorization -----------------------------------

# When the solves of the rows 'off' (off the pattern) are predicted to cost
# more than a new factorization with their pairs added: list(object, rows),
# the object refactored and the rows it covers (those whose pairs off the
# matrix's own pattern are all near, and are added); NULL otherwise.
with_cheaper_pattern <- function(s, At, off, call) {
  M <- s$analysis$matrix
  if (is.null(M) || !is.null(s$lowrank)) return(NULL)
  count <- diff(At@p)
  pairs <- combination_pairs(At, off[count[off] <= NEAR_ROW_LIMIT])
  # The matrix is kept in the coordinates it was factored in; a new
  # ordering keeps its own pattern only, so every pair off it is added.
  p <- s$options$perm
  to_matrix <- if (is.numeric(p)) invert_permutation(p) else seq_len(s$dimension)
  e <- to_matrix[pairs$e]
  f <- to_matrix[pairs$f]
  ML <- lower_triangle(M)
  outside <- !on_lower_pattern(ML@p, ML@i, e, f)
  near <- near_pairs(M, e[outside], f[outside])
  rows <- setdiff(unique(pairs$col), pairs$col[outside][!near])
  if (length(rows) < FEW_SOLVES) return(NULL)
  keep <- outside & pairs$col %in% rows
  added <- cbind(e[keep], f[keep])
  at <- s$position[At@i + 1L]
  take <- at > 0L & rep.int(seq_len(ncol(At)), count) %in% rows
  solve_work <- sum(elimination_paths(s)$work[at[take]])
  refactor_work <- REFACTOR_WORK * s$report$inner_products * pattern_growth(M, added, isTRUE(p))
  if (solve_work <= refactor_work) return(NULL)
  list(object = with_pairs(s, added, call), rows = sort(rows))
}

# Per factor column, its path to the root of the elimination tree (the
# parent of a column is the first row below its diagonal): the number of
# columns on it ('length') and the sum of their counts, the multiply-adds of
# a sparse forward solve that starts there ('work'). Summed by pointer
# jumping, one doubling of the paths per round.
elimination_paths <- function(s) {
  m <- length(s$p) - 1L
  count <- diff(s$p)
  root <- m + 1L
  up <- rep.int(root, root)
  long <- which(count > 1L)
  up[long] <- s$i[s$p[long] + 2L] + 1L
  len <- c(rep(1, m), 0)
  work <- c(as.numeric(count), 0)
  while (any(up[-root] != root)) {
    len <- len + len[up]
    work <- work + work[up]
    up <- up[up]
  }
  list(length = len[-root], work = work[-root])
}

# The growth of the factorization's work (the sum of its squared column
# counts) when the pairs 'added' are added to the symmetric matrix M,
# measured on the part of M nearest one of them: the n / 16 coordinates of
# the search that factor.R makes, with and without the pairs inside it.
pattern_growth <- function(M, added, perm) {
  n <- M@Dim[1L]
  G <- as(as(M, "nMatrix"), "generalMatrix")
  degree <- G@p[2:(n + 1L)] - G@p[1:n]
  skip <- degree > DENSE_ROW_FACTOR * sqrt(n) | degree <= 1L
  start <- added[(nrow(added) + 1L) %/% 2L, 1L]
  part <- nearest_coordinates(G, degree, skip, ceiling(n / PREDICTION_SHARES[2L]), start = start)$part
  before <- part_column_counts(G, degree, part, perm)
  after <- part_column_counts(G, degree, part, perm, extra = added)
  sum(after^2) / sum(before^2)
}

# The object refactored from the matrix it keeps, with the pairs 'added' (in
# that matrix's coordinates) added to its pattern, in the same ordering and
# with the same options.
with_pairs <- function(s, added, call) {
  M <- s$analysis$matrix
  analysed <- analysed_matrix(M, added)
  p <- s$options$perm
  Q <- list(matrix = M, names = if (is.numeric(p)) NULL else s$names, diagonal = Matrix::diag(M))
  if (!is.numeric(p)) return(selinv_from_matrix(Q, NULL, analysed, s$options, call))
  from_ordering(selinv_from_matrix(Q, NULL, analysed, ordered_options(s$options), call), p, s$names,
                NULL, s$options)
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
  tryCatch(if (length(at_i) <= chunk) query(at_i, at_j) else {
    v <- numeric(length(at_i))
    for (start in seq.int(1L, length(at_i), by = chunk)) {
      k <- start:min(length(at_i), start + chunk - 1L)
      v[k] <- query(at_i[k], at_j[k])
    }
    v
  }, quorvane_pattern_error = function(e) NULL)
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
