# Argument checks and coercions, one each. A check takes the value, the
# user's name for it ('arg') and the call of the user-facing function
# ('call', by default the check's caller), and either returns the value in
# the form the package works with or raises a classed error naming 'arg'.

check_flag <- function(value, arg, call = sys.call(-1)) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) raise("flag", arg, call = call)
  value
}

check_flag_or_na <- function(value, arg, call = sys.call(-1)) {
  if (!is.logical(value) || length(value) != 1L) raise("flag_or_na", arg, call = call)
  value
}

# An ordering for a matrix of n coordinates: TRUE or FALSE as they are, or a
# permutation p of 1..n as an integer vector (the factor is then that of
# x[p, p]).
check_ordering <- function(perm, n, arg, call = sys.call(-1)) {
  if (is.logical(perm) && length(perm) == 1L && !is.na(perm)) return(perm)
  fail <- function(id, ...) raise("perm_form", arg, fmt_count(n), message_text(id, ...), call = call)
  if (!is.numeric(perm) || is.object(perm) || !is.null(dim(perm)))
    fail("perm_kind", if (identical(perm, NA)) "NA" else if (!is.null(dim(perm))) "a matrix" else
      if (is.object(perm)) sprintf("of class \"%s\"", class(perm)[1L]) else
        sprintf("a %s vector", typeof(perm)))
  if (length(perm) != n) fail("perm_length", fmt_count(length(perm)))
  bad <- which(is.na(perm) | perm != trunc(perm) | perm < 1 | perm > n)
  if (length(bad)) fail("perm_value", format(perm[bad[1L]]), bad[1L])
  twice <- anyDuplicated(perm)
  if (twice) fail("perm_repeat", format(perm[twice]))
  as.integer(perm)
}

# match.arg(), with the package's condition when 'value' is none of 'choices'.
check_choice <- function(value, choices, arg, call = sys.call(-1)) {
  tryCatch(match.arg(value, choices), error = function(e)
    raise("choice", arg, paste0("\"", choices, "\"", collapse = " or "), call = call))
}

# A numeric matrix, base or Matrix; 'what' completes the message.
is_numeric_matrix <- function(x, logical = FALSE) {
  if (is(x, "Matrix")) return(is(x, "dMatrix") || (logical && (is(x, "lMatrix") || is(x, "nMatrix"))))
  is.matrix(x) && (is.numeric(x) || (logical && is.logical(x)))
}

check_numeric_matrix <- function(x, arg, what = "", call = sys.call(-1)) {
  if (!is_numeric_matrix(x)) raise("numeric_matrix", arg, what, call = call)
  x
}

# Arguments that landed in '...' are refused by name: a misspelt option must
# never be dropped silently. 'hint' says where the options live.
refuse_dots <- function(dots, hint = "", call = sys.call(-1)) {
  if (length(dots) == 0L) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  if ("LDL" %in% nm) raise("dots_ldl", call = call)
  named <- nm[nzchar(nm)]
  if (length(named))
    raise("dots_named", plural(length(named), "argument"),
          paste0("'", named, "'", collapse = ", "), hint, call = call)
  raise("dots_unnamed", plural(length(dots), "argument"), hint, call = call)
}

# One set of names for a symmetric matrix: the row names, else the column
# names; two different sets would make every named answer ambiguous.
one_set_of_names <- function(dimnames, arg, call = sys.call(-1)) {
  rn <- dimnames[[1L]]
  cn <- dimnames[[2L]]
  if (!is.null(rn) && !is.null(cn) && !identical(as.character(rn), as.character(cn)))
    raise("dimnames_differ", arg, call = call)
  if (is.null(rn)) cn else rn
}

# Names given with an argument must be the matrix's own, in its order: a
# permuted set would otherwise be matched by position, silently wrong.
check_same_names <- function(given, names, arg, kind, whose = "the matrix's names",
                             call = sys.call(-1)) {
  if (!is.null(given) && !is.null(names) && !identical(as.character(given), as.character(names)))
    raise("names_order", arg, kind, whose, call = call)
}

# A numeric, finite, symmetric matrix as a dsCMatrix with no dimnames, from
# any class Matrix coerces (a triangular one with its unit diagonal made
# explicit); 'symmetric_hint' completes the message for a general matrix
# that is not symmetric.
symmetric_csc <- function(x, arg, symmetric_hint = "", call = sys.call(-1)) {
  Q <- as(x, "CsparseMatrix")
  if (is(Q, "triangularMatrix")) Q <- as(diagU2N(Q), "generalMatrix")
  if (!all(is.finite(Q@x))) raise("not_finite", arg, call = call)
  Q@Dimnames <- list(NULL, NULL)
  if (!is(Q, "symmetricMatrix")) {
    if (!isSymmetric(Q)) raise("not_symmetric", arg, symmetric_hint, call = call)
    Q <- forceSymmetric(Q, uplo = "L")
  }
  Q
}

# A precision matrix as a dsCMatrix of its own (never the caller's object,
# whose factor cache Cholesky() would read and write), with its names and its
# diagonal. Caps that can be checked on the matrix itself are checked here,
# before a factorization that cannot be interrupted.
as_precision <- function(x, arg = "x", call = sys.call(-1)) {
  if (!is(x, "Matrix") && !is.matrix(x)) raise("not_precision", arg, call = call)
  check_numeric_matrix(x, arg, call = call)
  d <- dim(x)
  if (d[1L] != d[2L]) raise("not_square", arg, call = call)
  if (d[1L] == 0L) raise("empty", arg, call = call)
  names <- one_set_of_names(dimnames(x), arg, call = call)
  caps <- native_caps()
  if (d[1L] > caps[["dimension"]])
    cap_error("dimension_cap", arg, fmt_count(d[1L]), fmt_count(caps[["dimension"]]), call = call)
  Q <- symmetric_csc(x, arg, call = call)
  # The factor holds at least the stored triangle, so a triangle above the
  # fill cap is bound to fail after the whole factorization.
  if (length(Q@i) > caps[["fill"]])
    cap_error("fill_cap", arg, fmt_count(length(Q@i)), fmt_count(caps[["fill"]]), call = call)
  # A new object even when 'x' was a dsCMatrix already: Cholesky() caches its
  # factor in the object it is given.
  Q@factors <- list()
  list(matrix = Q, names = names, diagonal = Matrix::diag(Q))
}

# A precision matrix argument that must not be a factor or a "selinv" object.
check_not_factor <- function(x, arg, call = sys.call(-1)) {
  if (inherits(x, "selinv") || is(x, "CHMfactor")) raise("not_a_factor_here", arg, call = call)
  x
}

# 1-based user coordinates as an integer vector: whole numbers in 1..n, or
# names matched against the matrix's dimnames.
as_coordinates <- function(k, n, names, arg, call = sys.call(-1)) {
  if (is.character(k)) {
    if (is.null(names)) raise("names_none", arg, call = call)
    if (anyDuplicated(names) || anyNA(names) || !all(nzchar(names)))
      raise("names_not_unique", arg, call = call)
    m <- match(k, names)
    if (anyNA(m)) raise("names_unknown", arg, call = call)
    return(m)
  }
  if (!is.numeric(k) || anyNA(k) || any(k != trunc(k)) || any(k < 1) || any(k > n))
    raise("whole_numbers", arg, n, call = call)
  as.integer(k)
}

# The non-zero entries of the lower triangle of a symmetric n x n matrix B,
# as 1-based user coordinates i >= j and values, and B checked, as a
# symmetric CsparseMatrix without names (for products with it).
symmetric_lower_entries <- function(B, n, names, arg, call = sys.call(-1)) {
  check_numeric_matrix(B, arg, " (a dsCMatrix, say)", call = call)
  if (!identical(as.integer(dim(B)), c(n, n)))
    raise("matrix_size", arg, nrow(B), ncol(B), n, n, call = call)
  check_same_names(dimnames(B)[[1L]], names, arg, "row names", call = call)
  check_same_names(dimnames(B)[[2L]], names, arg, "column names", call = call)
  C <- symmetric_csc(B, arg, paste0(" (for a matrix given by one triangle, use ",
                                    "Matrix::forceSymmetric())"), call = call)
  # C is a symmetric CsparseMatrix holding one triangle: its entries are
  # read off its columns, rows below columns in the lower one.
  keep <- C@x != 0
  row <- C@i[keep] + 1L
  col <- rep.int(seq_len(n), diff(C@p))[keep]
  lower <- C@uplo == "L"
  list(i = if (lower) row else col, j = if (lower) col else row, x = C@x[keep], matrix = C)
}

# NULL, or a seed that set.seed() takes: one whole number in integer range.
check_seed <- function(value, arg, call = sys.call(-1)) {
  if (!is.null(value) && (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
                          value != trunc(value) || abs(value) > .Machine$integer.max))
    raise("seed", arg, call = call)
  value
}

# A positive whole number within integer range, as an integer.
check_count <- function(value, arg, call = sys.call(-1)) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value < 1 ||
      value != trunc(value) || value > .Machine$integer.max)
    raise("count", arg, call = call)
  as.integer(value)
}

# A finite numeric vector of length n (names, when given, must be the
# coordinates' own, in their order), as a plain double vector.
check_vector <- function(value, n, names, arg, call = sys.call(-1)) {
  if (!is.numeric(value) || !is.null(dim(value)) && length(dim(value)) > 1L &&
      !(min(dim(value)) == 1L))
    raise("vector_form", arg, n, call = call)
  if (length(value) != n) raise("vector_length", arg, length(value), n, call = call)
  if (!all(is.finite(value))) raise("not_finite", arg, call = call)
  check_same_names(names(value), names, arg, "names", call = call)
  as.vector(value, "double")
}

# Points: a numeric vector of length n or an n x m matrix, one point per
# column, as a double matrix.
check_points <- function(value, n, names, arg, call = sys.call(-1)) {
  if (!is.numeric(value) || !(is.null(dim(value)) || length(dim(value)) == 2L))
    raise("points_form", arg, n, call = call)
  m <- if (is.null(dim(value))) as.matrix(value) else value
  if (nrow(m) != n) raise("points_length", arg, nrow(m), n, call = call)
  if (!all(is.finite(m))) raise("not_finite", arg, call = call)
  check_same_names(if (is.null(dim(value))) names(value) else rownames(value), names, arg,
                   "names", call = call)
  storage.mode(m) <- "double"
  unname(m)
}

# The values of a Matrix product (a dgeMatrix) as a plain vector, as
# as.vector() gives them, without its S4 method's cost: the Newton steps
# and the gradient take a few dozen such products at each theta.
dense_values <- function(r) if (inherits(r, "dgeMatrix")) r@x else as.vector(r)

# A sparse matrix of the package's own with new values on its pattern (a
# double vector of the stored entries' length): `@<-` would look up the
# class to test the slot at each step.
with_values <- function(M, values) {
  slot(M, "x", check = FALSE) <- values
  M
}
