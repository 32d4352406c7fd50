# The model-fitting workflow on top of the covariance view: extra positions
# in the pattern, and refactoring at new parameter values with the symbolic
# analysis kept from the first factorization.

# ---- Extra positions and the matrix route that update() repeats ----------

# The lower triangle that is factored: the matrix's own pattern plus the
# positions asked for in 'pattern', stored as explicit zeros (CHOLMOD's
# symbolic analysis reads structure, never values, so they stay in the
# factor's pattern even where the factor's value there is zero).
analysed_matrix <- function(Q, pattern) {
  M <- lower_triangle(Q$matrix)
  n <- M@Dim[1L]
  analysis <- list(p = M@p, i = M@i, added = NULL)
  if (is.null(pattern)) return(list(matrix = M, analysis = analysis))
  pairs <- pattern_pairs(pattern, n, Q$names)
  own <- lower_keys(M)
  extra <- (pmin(pairs[, 1L], pairs[, 2L]) - 1) * n + (pmax(pairs[, 1L], pairs[, 2L]) - 1)
  extra <- unique(extra[!(extra %in% own)])
  analysis$added <- length(extra)
  if (length(extra)) {
    keys <- sort(c(own, extra))
    x <- numeric(length(keys))
    x[match(own, keys)] <- M@x
    col <- keys %/% n
    M <- new("dsCMatrix", p = c(0L, cumsum(tabulate(col + 1, n))), i = as.integer(keys - col * n),
             x = x, Dim = M@Dim, uplo = "L")
    analysis$p <- M@p
    analysis$i <- M@i
  }
  list(matrix = M, analysis = analysis)
}

# A dsCMatrix holding its lower triangle.
lower_triangle <- function(M) if (M@uplo == "U") Matrix::t(M) else M

# (column * n + row), 0-based, of each stored entry of a lower-triangular CSC
# pattern: strictly increasing, since rows are sorted within each column.
lower_keys <- function(M, p = M@p, i = M@i) {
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
same_names <- function(given, names, what, kind) {
  if (!is.null(given) && !is.null(names) && !identical(as.character(given), as.character(names)))
    arg_error("'", what, "' has ", kind, " that differ from the matrix's names: give them in ",
              "the matrix's order, or drop them.")
}

# From the factorization of the analysed matrix to the "selinv" object. This
# is the one place where an object is built from a matrix, so that update()
# rebuilds exactly what selinv() built; 'analysis' is what update() needs to
# refactor: the factor (its ordering and symbolic analysis) and the analysed
# pattern.
selinv_from_matrix <- function(F, Q, analysis) {
  parts <- chm_factor_parts(F, diagonal = Q$diagonal)
  parts$names <- Q$names
  parts$source <- "matrix"
  s <- selinv_from_factor(parts)
  analysis$factor <- F
  s$analysis <- analysis
  # Anything else the object carries that depends on the factor (the linear
  # constraints, when given) is re-applied here, for selinv() and update().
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
  same_names(Q$names, object$names, "x", "dimnames")
  if (is.null(Q$names)) Q$names <- object$names
  M <- on_analysed_pattern(lower_triangle(Q$matrix), object$analysis)
  F <- positive_definite_or_stop(Matrix::update(object$analysis$factor, M))
  selinv_from_matrix(F, Q, object$analysis[c("p", "i", "added")])
}

# The new matrix's values on the analysed pattern, explicit zeros included:
# a factorization that reuses the symbolic analysis must see exactly the
# pattern it was analysed on (CHOLMOD shrinks the factor's pattern to a
# smaller matrix's, and positions asked for with 'pattern' would be lost).
on_analysed_pattern <- function(M, analysis) {
  if (identical(M@p, analysis$p) && identical(M@i, analysis$i)) return(M)
  keys <- lower_keys(NULL, analysis$p, analysis$i)
  at <- match(lower_keys(M), keys)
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
