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

combination_variances <- function(x, A, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(A)) abort("missing", "A", "pass the matrix of combinations, one per row", call = call)
  if (!is_numeric_matrix(A)) abort("combination_form", call = call)
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  if (ncol(A) != n) abort("combination_columns", ncol(A), n, call = call)
  check_same_names(colnames(A), s$names, "A", "column names")
  # One column per combination, holding its non-zero weights.
  At <- Matrix::drop0(as(Matrix::t(as(A, "CsparseMatrix")), "generalMatrix"))
  if (!all(is.finite(At@x))) abort("not_finite", "A", call = call)
  v <- numeric(nrow(A))
  route <- variance_routes(s, At)
  sigma_diagonal <- covariance_diagonal(s)
  solves <- route$solves
  for (rows in route$entries) {
    ans <- pair_variances(s, At, rows, sigma_diagonal)
    v[rows[ans$done]] <- ans$v
    solves <- c(solves, rows[!ans$done])
  }
  if (length(solves)) v[solves] <- solved_variances(s, At, solves)
  names(v) <- rownames(A)
  v
}

# Which combinations (columns of At) may come from the selected inverse, in
# groups of consecutive columns with at most 'budget' pairs each, and which
# need solves. A combination with more coordinates in the factor than the
# factor's longest column cannot have all its pairs on the pattern (they
# would form a clique, whose earliest member's column holds them all), and
# one with more pairs than the budget would not fit a group: neither has its
# pairs listed. Empty combinations have variance zero and need neither.
variance_routes <- function(s, At, budget = WORK_BLOCK) {
  count <- diff(At@p)
  inside <- c(0L, cumsum(s$position[At@i + 1L] > 0L))
  in_factor <- inside[At@p[-1L] + 1L] - inside[At@p[-length(At@p)] + 1L]
  pairs <- count * (count + 1) / 2
  by_entries <- count > 0L & in_factor <= max(diff(s$p)) & pairs <= budget
  entries <- which(by_entries)
  group <- floor(cumsum(pairs[entries]) / budget)
  ends <- c(which(diff(group) != 0), length(entries))
  starts <- c(1L, ends[-length(ends)] + 1L)
  list(entries = lapply(seq_along(ends)[length(entries) > 0L],
                        function(g) entries[starts[g]:ends[g]]),
       solves = which(count > 0L & !by_entries))
}

# a' Sigma a for the given columns of At, from the covariances at the pairs
# of each column's entries. Entry e collects a_e^2 Sigma_ee plus twice
# a_e a_f Sigma_ef for every later entry f of its column, taken at distance
# d = f - e = 1, 2, ... so that no entry is hit twice in one step; the
# column sums of those terms are the variances. Columns with a pair off the
# pattern are reported as not done.
pair_variances <- function(s, At, rows, sigma_diagonal) {
  Ar <- if (length(rows) == ncol(At)) At else At[, rows, drop = FALSE]
  count <- diff(Ar@p)
  col <- rep.int(seq_along(rows), count)
  coord <- Ar@i + 1L
  # Entries after e in its column.
  after <- Ar@p[col + 1L] - seq_along(col)
  steps <- list()
  alive <- which(after > 0L)
  while (length(alive)) {
    steps[[length(steps) + 1L]] <- alive
    alive <- alive[after[alive] > length(steps)]
  }
  e <- unlist(steps, use.names = FALSE)
  f <- e + rep.int(seq_along(steps), lengths(steps))
  sigma <- entries_if_on_pattern(s, coord[e], coord[f])
  done <- rep(TRUE, length(rows))
  if (is.null(sigma)) {
    done[unique(col[e[!on_factor_pattern(s, coord[e], coord[f])]])] <- FALSE
    sigma <- numeric(length(e))
    keep <- done[col[e]]
    sigma[keep] <- entries_in_chunks(s, coord[e[keep]], coord[f[keep]])
  }
  term <- Ar@x^2 * sigma_diagonal[coord]
  last <- 0L
  for (d in seq_along(steps)) {
    k <- last + seq_along(steps[[d]])
    term[e[k]] <- term[e[k]] + 2 * Ar@x[e[k]] * Ar@x[f[k]] * sigma[k]
    last <- last + length(k)
  }
  Ar@x <- term
  list(done = done, v = Matrix::colSums(Ar)[done])
}

# a' Sigma a by solves, Sigma a from one covariance_solver(), in blocks of at most
# WORK_BLOCK / n rows, so that each dense n x block matrix holds at most
# WORK_BLOCK doubles.
solved_variances <- function(s, At, rows, block = max(1L, floor(WORK_BLOCK / s$dimension))) {
  v <- numeric(length(rows))
  solve_sigma <- covariance_solver(s)
  for (start in seq.int(1L, length(rows), by = block)) {
    k <- start:min(length(rows), start + block - 1L)
    Ak <- At[, rows[k], drop = FALSE]
    Y <- solve_sigma(as.matrix(Ak))
    col <- rep.int(seq_along(k), diff(Ak@p))
    v[k] <- as.vector(rowsum(Ak@x * Y[cbind(Ak@i + 1L, col)], col, reorder = TRUE))
  }
  v
}
