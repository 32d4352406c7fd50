# The entry point: from a matrix or a factor to a "selinv" object that keeps
# the selected inverse on the factor's pattern together with the permutation
# that takes the user's coordinates to the factor's.

selinv <- function(x, ...) {
  if (is(x, "CHMfactor")) {
    no_dots(...)
    return(selinv_from_factor(chm_factor_parts(x), source = "CHMfactor"))
  }
  if (is(x, "triangularMatrix")) {
    no_dots(...)
    return(selinv_from_factor(triangular_factor_parts(x), source = "triangular factor"))
  }
  if (is(x, "Matrix") || is.matrix(x)) {
    Q <- as_spd_csc(x)
    F <- cholesky_or_stop(Q, ...)
    parts <- chm_factor_parts(F)
    parts$names <- symmetric_names(Q@Dimnames)
    return(selinv_from_factor(parts, source = "matrix"))
  }
  arg_error("'x' must be a symmetric positive-definite matrix (a dsCMatrix or anything ",
            "Matrix coerces to one), a CHMfactor from Matrix::Cholesky(), or a ",
            "triangular Cholesky factor (a dtCMatrix).")
}

# Factor and matrix inputs leave nothing for '...' to do; a stray argument is
# more likely a typo than an intention, so say so.
no_dots <- function(...) {
  if (...length() > 0L)
    arg_error("'...' is used only when 'x' is a matrix to be factored.")
}

arg_error <- function(...) stop(paste0(...), call. = FALSE)

# A numeric, square, finite, symmetric matrix as a dsCMatrix; every refusal
# names 'x' so the user sees which argument is wrong before any factoring.
as_spd_csc <- function(x) {
  numeric <- if (is(x, "Matrix")) is(x, "dMatrix") else is.numeric(x)
  if (!numeric) arg_error("'x' must be a numeric matrix.")
  d <- dim(x)
  if (d[1L] != d[2L]) arg_error("'x' must be square.")
  if (d[1L] == 0L) arg_error("'x' must have at least one row and column.")
  Q <- as(x, "CsparseMatrix")
  if (!all(is.finite(Q@x))) arg_error("'x' must have finite entries.")
  if (!isSymmetric(Q)) arg_error("'x' must be symmetric.")
  if (!is(Q, "symmetricMatrix")) Q <- forceSymmetric(Q)
  Q
}

# CHOLMOD reports a matrix that is not positive definite with a warning and a
# partial factor on some paths; a partial factor would give a wrong inverse,
# so it becomes an error here.
cholesky_or_stop <- function(Q, ...) {
  args <- utils::modifyList(list(perm = TRUE, super = FALSE), list(...))
  args$LDL <- FALSE
  withCallingHandlers(
    do.call(Cholesky, c(list(Q), args)),
    warning = function(w) {
      if (grepl("positive definite", conditionMessage(w), fixed = TRUE))
        arg_error("'x' is not positive definite: its Cholesky factorization failed.")
    })
}

# The LL' factor as 0-based CSC plus the position of each user coordinate in
# the factor: P A P' = L L' with row k of P A P' being coordinate perm0[k] + 1.
chm_factor_parts <- function(F) {
  L <- as(F, "sparseMatrix")
  n <- F@Dim[1L]
  perm0 <- F@perm
  perm <- if (length(perm0) == n) {
    pos <- integer(n)
    pos[perm0 + 1L] <- seq_len(n)
    pos
  } else seq_len(n)
  names <- if (.hasSlot(F, "Dimnames")) symmetric_names(F@Dimnames) else NULL
  list(p = L@p, i = L@i, x = L@x, perm = perm, names = names,
       permuted = !identical(perm, seq_len(n)))
}

# A triangular factor is taken in its own ordering. An upper one is read as R
# with A = R'R, the convention of chol(), and transposed to L = R'.
triangular_factor_parts <- function(x) {
  if (!is(x, "dMatrix")) arg_error("'x' must be a numeric triangular factor.")
  L <- as(x, "CsparseMatrix")
  if (L@diag == "U") L <- .diagU2N(L)
  if (L@uplo == "U") L <- t(L)
  n <- L@Dim[1L]
  list(p = L@p, i = L@i, x = L@x, perm = seq_len(n),
       names = symmetric_names(L@Dimnames), permuted = FALSE)
}

# One set of names for a symmetric matrix: the row names, else the column names.
symmetric_names <- function(dimnames) {
  if (!is.null(dimnames[[1L]])) dimnames[[1L]] else dimnames[[2L]]
}

selinv_from_factor <- function(parts, source) {
  res <- .Call(qv_selected_inverse, parts$p, parts$i, parts$x)
  structure(
    list(p = parts$p, i = parts$i, x = res$x, perm = parts$perm,
         dimension = res$dimension, names = parts$names,
         permuted = parts$permuted, source = source,
         report = res[c("dimension", "factor_entries", "inner_products", "value_bytes")]),
    class = "selinv")
}

print.selinv <- function(x, ...) {
  cat(sprintf("Selected inverse of a %d x %d symmetric positive-definite matrix (from a %s)\n",
              x$dimension, x$dimension, x$source))
  cat(sprintf("  %s entries on the factor's pattern, %s ordering\n",
              format(x$report$factor_entries, big.mark = ",", scientific = FALSE),
              if (x$permuted) "fill-reducing" else "identity"))
  cat(sprintf("  %s recurrence products, %s bytes of values\n",
              format(x$report$inner_products, big.mark = ",", scientific = FALSE),
              format(x$report$value_bytes, big.mark = ",", scientific = FALSE)))
  invisible(x)
}

# Every accessor takes a "selinv" object or anything selinv() accepts, so that
# a single call answers a single question.
as_selinv <- function(x, ...) {
  if (inherits(x, "selinv")) {
    no_dots(...)
    x
  } else selinv(x, ...)
}
