# The model-fitting workflow on top of the covariance view: trace terms of a
# log-determinant's gradient, variances of linear combinations, extra
# positions in the pattern, and refactoring at new parameter values with the
# symbolic analysis kept from the first factorization.

# ---- Extra positions and the matrix route that update() repeats ----------

# The lower triangle that is factored: the matrix's own pattern plus the
# positions asked for in 'pattern', stored as explicit zeros (CHOLMOD's
# symbolic analysis reads structure, never values, so they stay in the
# factor's pattern even where the factor's value there is zero).
analysed_matrix <- function(Q, pattern) {
  M <- lower_triangle(Q$matrix)
  n <- M@Dim[1L]
  analysis <- list(p = M@p, i = M@i, added = NULL)
  # Without extra positions the matrix is factored as the caller stored it:
  # CHOLMOD's rounding depends on which triangle it reads, and a matrix must
  # give the bits that Cholesky() of the same object gives.
  if (is.null(pattern)) return(list(matrix = Q$matrix, analysis = analysis))
  pairs <- pattern_pairs(pattern, n, Q$names)
  own <- lower_keys(M@p, M@i)
  extra <- (pmin(pairs[, 1L], pairs[, 2L]) - 1) * n + (pmax(pairs[, 1L], pairs[, 2L]) - 1)
  extra <- unique(extra[!(extra %in% own)])
  analysis$added <- length(extra)
  if (!length(extra)) return(list(matrix = Q$matrix, analysis = analysis))
  keys <- sort(c(own, extra))
  x <- numeric(length(keys))
  x[match(own, keys)] <- M@x
  col <- keys %/% n
  M <- new("dsCMatrix", p = c(0L, cumsum(tabulate(col + 1, n))), i = as.integer(keys - col * n),
           x = x, Dim = M@Dim, uplo = "L")
  analysis$p <- M@p
  analysis$i <- M@i
  list(matrix = M, analysis = analysis)
}

# A dsCMatrix holding its lower triangle.
lower_triangle <- function(M) if (M@uplo == "U") Matrix::t(M) else M

# (column * n + row), 0-based, of each stored entry of a lower-triangular CSC
# pattern: strictly increasing, since rows are sorted within each column.
lower_keys <- function(p, i) {
  n <- length(p) - 1L
  rep.int(seq_len(n) - 1, diff(p)) * n + i
}

# The positions that 'pattern' asks for, as a two-column matrix of 1-based
# coordinates: the stored entries of an n x n Matrix (a dense one's
# non-zeros), or a two-column matrix of (row, column) pairs by index or name.
pattern_pairs <- function(pattern, n, names) {
  if (is(pattern, "Matrix")) {
    if (!identical(dim(pattern), c(n, n)))
      arg_error("'pattern' is a ", nrow(pattern), " x ", ncol(pattern), " matrix; it must be ",
                n, " x ", n, ", like 'x'.")
    same_names(dimnames(pattern)[[1L]], names, "pattern", "row names")
    same_names(dimnames(pattern)[[2L]], names, "pattern", "column names")
    Tm <- as(as(pattern, "CsparseMatrix"), "TsparseMatrix")
    return(cbind(Tm@i + 1L, Tm@j + 1L))
  }
  if (!is.matrix(pattern) || ncol(pattern) != 2L || !(is.numeric(pattern) || is.character(pattern)))
    arg_error("'pattern' must be a sparse n x n Matrix whose stored entries are the positions ",
              "to add, or a two-column matrix of (row, column) pairs.")
  where <- list(dimension = n, names = names)
  cbind(coordinates(pattern[, 1L], where, "pattern"), coordinates(pattern[, 2L], where, "pattern"))
}

# Names given with an argument must be the matrix's own, in its order: a
# permuted set would otherwise be matched by position, silently wrong.
same_names <- function(given, names, what, kind, whose = "the matrix's names") {
  if (!is.null(given) && !is.null(names) && !identical(as.character(given), as.character(names)))
    arg_error("'", what, "' has ", kind, " that differ from ", whose, ": give them in ",
              "that order, or drop them.")
}

# From the factorization of the analysed matrix to the "selinv" object. This
# is the one place where an object is built from a matrix, so that update()
# rebuilds exactly what selinv() built; 'analysis' is what update() needs to
# refactor: the factor (its ordering and symbolic analysis) and the analysed
# pattern.
selinv_from_matrix <- function(F, Q, analysis, constraints = NULL) {
  parts <- chm_factor_parts(F, diagonal = Q$diagonal)
  parts$names <- Q$names
  parts$source <- "matrix"
  s <- selinv_from_factor(parts)
  analysis$factor <- F
  s$analysis <- analysis
  # The constraints' low-rank part depends on the factor: re-applied here, for
  # selinv() and update() alike.
  if (!is.null(constraints)) s <- constrain(s, proper_lowrank(s, constraints), constraints)
  s
}

update.selinv <- function(object, x, ...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., ": update() takes the matrix at the new parameter values only")
  if (is.null(object$analysis))
    arg_error("'object' was built from a factor, whose pattern was fixed when it was factored ",
              "and whose matrix it does not hold: refactor that matrix with Matrix::update() ",
              "and pass the new factor to selinv(), or build 'object' from the matrix itself.")
  if (missing(x)) arg_error("'x' is missing: pass the matrix at the new parameter values.")
  if (inherits(x, "selinv") || is(x, "CHMfactor"))
    arg_error("'x' must be the matrix at the new parameter values, not a factor or a \"selinv\" object.")
  if (!(is(x, "Matrix") || is.matrix(x)))
    arg_error("'x' must be the matrix at the new parameter values (a dsCMatrix or anything ",
              "Matrix coerces to one).")
  n <- object$dimension
  if (!identical(as.integer(dim(x)), c(n, n)))
    arg_error("'x' is ", nrow(x), " x ", ncol(x), " but 'object' was built from a ", n, " x ", n,
              " matrix: update() needs the same matrix at new parameter values.")
  Q <- as_precision(x)
  same_names(Q$names, object$names, "x", "dimnames", "the names of the matrix 'object' was built from")
  if (is.null(Q$names)) Q$names <- object$names
  M <- on_analysed_pattern(lower_triangle(Q$matrix), object$analysis)
  # An intrinsic model's factor is of the coordinates left free by its null
  # space, which the new values decide: it is rebuilt with the same options.
  if (length(object$pinned)) {
    r <- object$rebuild
    s <- selinv(x, perm = r$perm, super = r$super, constraints = object$constraints,
                pattern = r$pattern)
    if (is.null(s$names)) s$names <- object$names
    return(s)
  }
  F0 <- object$analysis$factor
  # A supernodal refactorization must not fail (see cholesky_or_stop()): the
  # new values are tried first in the factor's own ordering.
  if (is(F0, "dCHMsuper")) {
    ord <- if (length(F0@perm) == n) F0@perm + 1L else seq_len(n)
    simplicial_or_stop(forceSymmetric(M[ord, ord, drop = FALSE], uplo = "L"), perm = FALSE)
  }
  F <- positive_definite_or_stop(Matrix::update(F0, M))
  selinv_from_matrix(F, Q, object$analysis[c("p", "i", "added")], constraints = object$constraints)
}

# The new matrix's values on the analysed pattern, explicit zeros included:
# a factorization that reuses the symbolic analysis must see exactly the
# pattern it was analysed on (CHOLMOD shrinks the factor's pattern to a
# smaller matrix's, and positions asked for with 'pattern' would be lost).
on_analysed_pattern <- function(M, analysis) {
  if (identical(M@p, analysis$p) && identical(M@i, analysis$i)) return(M)
  keys <- lower_keys(analysis$p, analysis$i)
  at <- match(lower_keys(M@p, M@i), keys)
  outside <- is.na(at) & M@x != 0
  if (any(outside))
    arg_error("'x' has ", fmt_count(sum(outside)), " non-zero entr",
              if (sum(outside) > 1L) "ies" else "y", " in its lower triangle outside the pattern ",
              "that 'object' was factored with: update() reuses that pattern, so call selinv() ",
              "on the new matrix instead (with 'pattern' for the new positions).")
  x <- numeric(length(keys))
  x[at[!is.na(at)]] <- M@x[!is.na(at)]
  new("dsCMatrix", p = analysis$p, i = analysis$i, x = x, Dim = M@Dim, uplo = "L")
}

# ---- Entries, pattern tests and solves on the covariance view ------------

# covariance_entries() within the native routine's cap on positions per call.
entries_in_chunks <- function(s, i, j) {
  chunk <- as.integer(selinv_caps()[["queries"]])
  if (length(i) <= chunk) return(covariance_entries(s, i, j))
  v <- numeric(length(i))
  for (start in seq.int(1L, length(i), by = chunk)) {
    k <- start:min(length(i), start + chunk - 1L)
    v[k] <- covariance_entries(s, i[k], j[k])
  }
  v
}

# Covariances at user pairs, or NULL when some pair is off the factor's
# pattern. The native lookup is the pattern test: pairs that are all on the
# pattern (the usual case) cost one query pass and nothing more.
entries_if_on_pattern <- function(s, i, j) {
  tryCatch(entries_in_chunks(s, i, j), quorvane_native_error = function(e) {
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
  m <- length(s$p) - 1L
  keys <- lower_keys(s$p, s$i)
  want <- (pmin(a[k], b[k]) - 1) * m + (pmax(a[k], b[k]) - 1)
  at <- findInterval(want, keys)
  on[k] <- at > 0L & keys[pmax(at, 1L)] == want
  on
}

# ---- trace_product ---------------------------------------------------------

trace_product <- function(x, B, factor = FALSE, ...) {
  single <- !is.list(B) || is(B, "Matrix")
  Bs <- if (single) list(B) else B
  labels <- if (single) "B" else sprintf("B[[%d]]", seq_along(Bs))
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  sigma_diagonal <- NULL
  out <- numeric(length(Bs))
  for (k in seq_along(Bs)) {
    tri <- symmetric_lower(Bs[[k]], labels[k], s)
    diagonal <- tri$i == tri$j
    if (any(diagonal) && is.null(sigma_diagonal)) sigma_diagonal <- covariance_diagonal(s)
    off <- which(!diagonal)
    v <- entries_if_on_pattern(s, tri$i[off], tri$j[off])
    if (is.null(v)) {
      outside <- sum(!on_factor_pattern(s, tri$i[off], tri$j[off]))
      arg_error("'", labels[k], "' has ", fmt_count(outside), " entr",
                if (outside > 1L) "ies" else "y", " in its lower triangle outside the factor's ",
                "pattern: add those positions with selinv(Q, pattern = ", labels[k], ").")
    }
    # Each stored off-diagonal entry stands for itself and its mirror image.
    out[k] <- sum(tri$x[diagonal] * sigma_diagonal[tri$i[diagonal]]) + 2 * sum(tri$x[off] * v)
  }
  if (!single) names(out) <- names(B)
  out
}

# The non-zero entries of the lower triangle of a symmetric matrix B, as
# 1-based user coordinates i >= j and values.
symmetric_lower <- function(B, what, s) {
  numeric <- if (is(B, "Matrix")) is(B, "dMatrix") else is.matrix(B) && is.numeric(B)
  if (!numeric) arg_error("'", what, "' must be a numeric matrix (a dsCMatrix, say).")
  n <- s$dimension
  if (!identical(as.integer(dim(B)), c(n, n)))
    arg_error("'", what, "' is ", nrow(B), " x ", ncol(B), "; it must be ", n, " x ", n,
              ", like the matrix.")
  same_names(dimnames(B)[[1L]], s$names, what, "row names")
  same_names(dimnames(B)[[2L]], s$names, what, "column names")
  C <- as(B, "CsparseMatrix")
  if (is(C, "triangularMatrix")) C <- as(diagU2N(C), "generalMatrix")
  if (!all(is.finite(C@x))) arg_error("'", what, "' must have finite entries.")
  C@Dimnames <- list(NULL, NULL)
  if (!is(C, "symmetricMatrix")) {
    if (!isSymmetric(C))
      arg_error("'", what, "' must be symmetric (for a matrix given by one triangle, ",
                "use Matrix::forceSymmetric()).")
    C <- forceSymmetric(C, uplo = "L")
  }
  Tm <- as(C, "TsparseMatrix")
  keep <- Tm@x != 0
  r <- Tm@i[keep] + 1L
  c <- Tm@j[keep] + 1L
  list(i = pmax(r, c), j = pmin(r, c), x = Tm@x[keep])
}

# ---- combination_variances -------------------------------------------------

combination_variances <- function(x, A, factor = FALSE, ...) {
  numeric <- if (is(A, "Matrix")) is(A, "dMatrix") else is.matrix(A) && is.numeric(A)
  if (!numeric)
    arg_error("'A' must be a numeric matrix with one row per combination and one column per ",
              "coordinate (for a single combination a, pass matrix(a, nrow = 1)).")
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  if (ncol(A) != n)
    arg_error("'A' has ", ncol(A), " columns; it must have one per coordinate (", n, ").")
  same_names(colnames(A), s$names, "A", "column names")
  # One column per combination, holding its non-zero weights.
  At <- Matrix::drop0(as(Matrix::t(as(A, "CsparseMatrix")), "generalMatrix"))
  if (!all(is.finite(At@x))) arg_error("'A' must have finite entries.")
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
variance_routes <- function(s, At, budget = 2^20) {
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
# 2^20 / n rows, so that each dense n x block matrix holds at most 2^20
# doubles (8 MiB).
solved_variances <- function(s, At, rows, block = max(1L, floor(2^20 / s$dimension))) {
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
