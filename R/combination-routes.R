# Which route each of combination_variances()'s combinations takes (the
# routes are described in combinations.R): the rows read from the selected
# inverse in groups of bounded size, the rows that take solves, and the cost
# model that decides when a new factorization with the rows' near pairs
# added is cheaper than their solves.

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

# One column per combination, holding its non-zero weights, checked against
# the matrix's n coordinates and names.
combination_columns <- function(A, n, names, call, drop = TRUE) {
  if (ncol(A) != n) raise("combination_columns", ncol(A), n, call = call)
  check_same_names(colnames(A), names, "A", "column names", call = call)
  At <- as(Matrix::t(as(A, "CsparseMatrix")), "generalMatrix")
  # A finite sum has finite terms; the test of each term only when it is not.
  if (!is.finite(sum(At@x)) && !all(is.finite(At@x))) raise("not_finite", "A", call = call)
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
  refuse_dots(dots, message_text("hint_accessor"), call = call)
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

# ---- The route through a new factorization -----------------------------------

# When the solves of the rows 'off' (off the pattern) are predicted to cost
# more than a new factorization with their pairs added: list(object, rows),
# the object refactored and the rows it covers (those whose pairs off the
# matrix's own pattern are all near, and are added); NULL otherwise.
refactorization_if_cheaper <- function(s, At, off, call) {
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
  list(object = refactored_with_pairs(s, added, call), rows = sort(rows))
}

# The object refactored from the matrix it keeps, with the pairs 'added' (in
# that matrix's coordinates) added to its pattern, in the same ordering and
# with the same options.
refactored_with_pairs <- function(s, added, call) {
  M <- s$analysis$matrix
  analysed <- analysed_matrix(M, added)
  names <- if (is.numeric(s$options$perm)) NULL else s$names
  Q <- list(matrix = M, names = names, diagonal = Matrix::diag(M))
  build_in_ordering(s$options, s$names, NULL, function(options)
    selinv_from_matrix(Q, NULL, analysed, options, call))
}
