# Patterns: the lower compressed-column patterns of factors and matrices,
# their sorted keys and the search in them, the pattern that selinv() factors
# (the matrix's own plus the positions asked for with 'pattern'), and the
# elimination tree's paths.

# (column * n + row), 0-based, of each stored entry of a lower-triangular CSC
# pattern: strictly increasing, since rows are sorted within each column.
lower_keys <- function(p, i) {
  n <- length(p) - 1L
  rep.int(seq_len(n) - 1, diff(p)) * n + i
}

# The key of each pair (e, f) of 1-based coordinates of an n x n pattern, in
# the form lower_keys() gives: the pair is read as (max, min).
pair_keys <- function(e, f, n) (pmin(e, f) - 1) * n + (pmax(e, f) - 1)

# The keys of the diagonal of an n x n pattern.
diagonal_keys <- function(n) pair_keys(seq_len(n), seq_len(n), n)

# The lower compressed-column pattern whose entries have the sorted,
# distinct keys 'keys': its column pointers and 0-based rows.
keys_pattern <- function(keys, n) {
  col <- keys %/% n
  list(p = as.integer(c(0L, cumsum(tabulate(col + 1, n)))), i = as.integer(keys - col * n))
}

# Whether each pair (e, f) of coordinates is stored in the lower pattern p, i:
# one sorted search over its keys, which increase strictly.
on_lower_pattern <- function(p, i, e, f) {
  keys <- lower_keys(p, i)
  want <- pair_keys(e, f, length(p) - 1L)
  at <- findInterval(want, keys)
  at > 0L & keys[pmax(at, 1L)] == want
}

# A dsCMatrix holding its lower triangle.
lower_triangle <- function(M) if (M@uplo == "U") Matrix::t(M) else M

# ---- The pattern that is factored -------------------------------------------

# The lower triangle that is factored: the matrix's own pattern plus the
# positions 'pairs' (a two-column matrix of 1-based coordinates, or NULL),
# stored as explicit zeros (CHOLMOD's symbolic analysis reads structure,
# never values, so they stay in the factor's pattern even where the factor's
# value there is zero).
analysed_matrix <- function(Q, pairs) {
  M <- lower_triangle(Q)
  n <- M@Dim[1L]
  analysis <- list(p = M@p, i = M@i, added = NULL)
  # Without extra positions the matrix is factored as the caller stored it:
  # CHOLMOD's rounding depends on which triangle it reads, and a matrix must
  # give the bits that Cholesky() of the same object gives.
  if (is.null(pairs)) return(list(matrix = Q, analysis = analysis))
  own <- lower_keys(M@p, M@i)
  extra <- pair_keys(pairs[, 1L], pairs[, 2L], n)
  extra <- unique(extra[!(extra %in% own)])
  analysis$added <- length(extra)
  if (!length(extra)) return(list(matrix = Q, analysis = analysis))
  keys <- sort(c(own, extra))
  x <- numeric(length(keys))
  x[match(own, keys)] <- M@x
  pattern <- keys_pattern(keys, n)
  M <- new("dsCMatrix", p = pattern$p, i = pattern$i, x = x, Dim = M@Dim, uplo = "L")
  analysis$p <- M@p
  analysis$i <- M@i
  list(matrix = M, analysis = analysis)
}

# The positions that 'pattern' asks for, as a two-column matrix of 1-based
# coordinates: the stored entries of an n x n Matrix (a dense one's
# non-zeros), or a two-column matrix of (row, column) pairs by index or name.
pattern_pairs <- function(pattern, n, names, call) {
  if (is(pattern, "Matrix")) {
    if (!identical(dim(pattern), c(n, n)))
      raise("pattern_size", nrow(pattern), ncol(pattern), n, n, call = call)
    check_same_names(dimnames(pattern)[[1L]], names, "pattern", "row names", call = call)
    check_same_names(dimnames(pattern)[[2L]], names, "pattern", "column names", call = call)
    Tm <- as(as(pattern, "CsparseMatrix"), "TsparseMatrix")
    return(cbind(Tm@i + 1L, Tm@j + 1L))
  }
  if (!is.matrix(pattern) || ncol(pattern) != 2L || !(is.numeric(pattern) || is.character(pattern)))
    raise("pattern_form", call = call)
  cbind(as_coordinates(pattern[, 1L], n, names, "pattern", call = call),
        as_coordinates(pattern[, 2L], n, names, "pattern", call = call))
}

# The new matrix's values on the analysed pattern, explicit zeros included:
# a factorization that reuses the symbolic analysis must see exactly the
# pattern it was analysed on (CHOLMOD shrinks the factor's pattern to a
# smaller matrix's, and positions asked for with 'pattern' would be lost).
on_analysed_pattern <- function(M, analysis, call) {
  if (identical(M@p, analysis$p) && identical(M@i, analysis$i)) return(M)
  keys <- lower_keys(analysis$p, analysis$i)
  at <- match(lower_keys(M@p, M@i), keys)
  outside <- is.na(at) & M@x != 0
  if (any(outside))
    raise("update_outside", fmt_count(sum(outside)), plural(sum(outside), "entry", "entries"),
          call = call)
  x <- numeric(length(keys))
  x[at[!is.na(at)]] <- M@x[!is.na(at)]
  new("dsCMatrix", p = analysis$p, i = analysis$i, x = x, Dim = M@Dim, uplo = "L")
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
