# The entry point: from a precision matrix or a Cholesky factor to a "selinv"
# object that keeps the selected inverse on the factor's pattern together with
# the permutation that takes the user's coordinates to the factor's.

selinv <- function(x, factor = FALSE, perm = TRUE, super = FALSE, constraints = NULL,
                   pattern = NULL, ...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_flag(factor, "factor")
  check_flag(perm, "perm")
  check_flag(super, "super")
  if (inherits(x, "selinv"))
    arg_error("'x' is already a \"selinv\" object: pass it to the accessors as it is.")
  options_given <- !missing(perm) || !missing(super)
  if (is(x, "CHMfactor") || isTRUE(factor)) {
    if (options_given)
      arg_error("'perm' and 'super' apply only when 'x' is a matrix to be factored; ",
                "'x' is already a factor.")
    if (!is.null(pattern))
      arg_error("'pattern' applies only when 'x' is a matrix to be factored: a factor's pattern ",
                "was fixed when it was factored. Pass the matrix with 'pattern' instead.")
    parts <- if (is(x, "CHMfactor")) chm_factor_parts(x) else triangular_factor_parts(x)
    s <- selinv_from_factor(parts)
    A <- constraint_matrix(constraints, s$dimension)
    if (!is.null(A)) s <- constrain(s, proper_lowrank(s, A), A)
    return(s)
  }
  if (is(x, "triangularMatrix") && !diagonal_values(x))
    arg_error("'x' is a triangular matrix, not a symmetric one: if it is a Cholesky ",
              "factor, pass factor = TRUE.")
  if (is(x, "Matrix") || is.matrix(x)) {
    Q <- as_precision(x)
    A <- constraint_matrix(constraints, Q$matrix@Dim[1L])
    analysed <- analysed_matrix(Q, pattern)
    proper <- function() {
      F <- cholesky_or_stop(analysed$matrix, perm = perm, super = super)
      selinv_from_matrix(F, Q, analysed$analysis, constraints = A)
    }
    if (is.null(A)) return(proper())
    # With constraints, a singular matrix may be an intrinsic model whose null
    # space they remove. Most intrinsic models have the constant in their
    # null space (zero row sums): those skip the factorization that would fail.
    rows <- abs(as.vector(Q$matrix %*% rep(1, Q$matrix@Dim[1L])))
    s <- if (max(rows) <= 1e-12 * max(abs(Q$matrix@x))) NULL else
      tryCatch(proper(), quorvane_singular_error = function(e) NULL,
               quorvane_not_positive_definite_error = function(e) NULL)
    if (!is.null(s)) return(s)
    s <- intrinsic_selinv(analysed$matrix, A, Q$names, perm, super)
    s$analysis <- analysed$analysis
    s$rebuild <- list(perm = perm, super = super, pattern = pattern)
    return(constrain(s, NULL, A))
  }
  arg_error("'x' must be a symmetric positive-definite matrix (a dsCMatrix or anything ",
            "Matrix coerces to one), a CHMfactor from Matrix::Cholesky(), or a ",
            "triangular Cholesky factor with factor = TRUE.")
}

# Diagonal in value: explicit zeros off the diagonal do not make a triangular
# matrix a factor.
diagonal_values <- function(x) {
  Tm <- as(x, "TsparseMatrix")
  all(Tm@x[Tm@i != Tm@j] == 0)
}

check_flag <- function(value, what) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    arg_error("'", what, "' must be TRUE or FALSE.")
}

# A numeric, square, finite, symmetric matrix as a dsCMatrix of its own (never
# the caller's object, whose factor cache Cholesky() would read and write),
# with its names and its diagonal. Caps that can be checked on the matrix
# itself are checked here, before a factorization that cannot be interrupted.
as_precision <- function(x, what = "x") {
  if (!is(x, "Matrix") && !is.matrix(x))
    arg_error("'", what, "' must be a symmetric precision matrix: a dsCMatrix, or anything ",
              "Matrix coerces to one.")
  numeric <- if (is(x, "Matrix")) is(x, "dMatrix") else is.numeric(x)
  if (!numeric) arg_error("'", what, "' must be a numeric matrix.")
  d <- dim(x)
  if (d[1L] != d[2L]) arg_error("'", what, "' must be square.")
  if (d[1L] == 0L) arg_error("'", what, "' must have at least one row and column.")
  names <- one_set_of_names(dimnames(x), what)
  caps <- selinv_caps()
  if (d[1L] > caps[["dimension"]])
    cap_error("'", what, "' has ", fmt_count(d[1L]), " rows and columns, more than the dimension cap of ",
              fmt_count(caps[["dimension"]]), ".")
  Q <- as(x, "CsparseMatrix")
  if (is(Q, "triangularMatrix")) Q <- as(diagU2N(Q), "generalMatrix")
  if (!all(is.finite(Q@x))) arg_error("'", what, "' must have finite entries.")
  Q@Dimnames <- list(NULL, NULL)
  if (!isSymmetric(Q)) arg_error("'", what, "' must be symmetric.")
  if (!is(Q, "symmetricMatrix")) Q <- forceSymmetric(Q, uplo = "L")
  # The factor holds at least the stored triangle, so a triangle above the
  # fill cap is bound to fail after the whole factorization.
  if (length(Q@i) > caps[["fill"]])
    cap_error("'", what, "' has ", fmt_count(length(Q@i)), " entries in its lower triangle, more than ",
              "the fill cap of ", fmt_count(caps[["fill"]]), " entries for its factor.")
  # A new object even when 'x' was a dsCMatrix already: Cholesky() caches its
  # factor in the object it is given.
  Q@factors <- list()
  list(matrix = Q, names = names, diagonal = Matrix::diag(Q))
}

cap_error <- function(...)
  quorvane_error(..., " See selinv_caps().", class = "quorvane_cap_error")

fmt_count <- function(k) format(k, big.mark = ",", scientific = FALSE, trim = TRUE)

# One set of names for a symmetric matrix: the row names, else the column
# names; two different sets would make every named answer ambiguous.
one_set_of_names <- function(dimnames, what) {
  rn <- dimnames[[1L]]
  cn <- dimnames[[2L]]
  if (!is.null(rn) && !is.null(cn) && !identical(as.character(rn), as.character(cn)))
    arg_error("'", what, "' has row names that differ from its column names: give it ",
              "one set of dimnames, the same for rows and columns.")
  if (is.null(rn)) cn else rn
}

# CHOLMOD reports a matrix that is not positive definite by a warning and a
# partial factor (older Matrix) or by an error (newer Matrix); either way the
# factor must not be used.
#
# A supernodal factorization that fails leaves the heap of the R process
# corrupted (Matrix 1.5-3 and 1.6-5 alike: a later factorization crashes), so
# a matrix reaches it only once a simplicial one has found it positive
# definite. That costs a second factorization, for super = TRUE only.
cholesky_or_stop <- function(Q, perm, super) {
  if (super) simplicial_or_stop(Q, perm)
  positive_definite_or_stop(Cholesky(Q, perm = perm, LDL = FALSE, super = super))
}

simplicial_or_stop <- function(Q, perm) {
  Q@factors <- list()
  invisible(positive_definite_or_stop(Cholesky(Q, perm = perm, LDL = FALSE, super = FALSE)))
}

# 'factorization' is evaluated here, under the handlers (update() passes a
# refactorization).
positive_definite_or_stop <- function(factorization) {
  tryCatch(
    withCallingHandlers(
      factorization,
      warning = function(w) {
        if (grepl("positive definite", conditionMessage(w), fixed = TRUE)) not_positive_definite()
      }),
    error = function(e) {
      if (inherits(e, "quorvane_error")) stop(e)
      if (grepl("not positive|positive definite", conditionMessage(e))) not_positive_definite()
      stop(e)
    })
}

not_positive_definite <- function() {
  quorvane_error("'x' is not positive definite: its Cholesky factorization failed. ",
                 "If it is the precision of an intrinsic model (singular by design), pass ",
                 "the model's linear constraints: selinv(x, constraints = A).",
                 class = "quorvane_not_positive_definite_error")
}

# The constrained object: its low-rank part (when not already set) and the
# constraints themselves, kept for print() and for recomputation.
constrain <- function(s, lowrank, A) {
  if (!is.null(lowrank)) s$lowrank <- lowrank
  s$constraints <- A
  s
}

# The LL' factor of a CHMfactor as 0-based lower CSC, plus the position of
# each user coordinate in the factor: P A P' = L L' with row k of P A P' being
# coordinate perm0[k] + 1. Matrix 1.6 turned factor coercions around
# (supernodal factors come back as general matrices holding the supernodes'
# upper zeros), so the factor is read with expand1() where it exists and cut
# to its lower triangle. 'diagonal' is the factored matrix's diagonal in the
# user's ordering, when known.
chm_factor_parts <- function(F, diagonal = NULL) {
  n <- F@Dim[1L]
  if (Matrix::isLDL(F)) {
    # A simplicial LDL' factor stores D where L stores its diagonal.
    d <- F@x[F@p[seq_len(n)] + 1L]
    if (!all(is.finite(d) & d > 0))
      quorvane_error("'x' is an LDL' factor with a diagonal D that is not positive: the ",
                     "matrix it factors is not positive definite.",
                     class = "quorvane_not_positive_definite_error")
  }
  L <- packed_simplicial(F)
  if (is.null(L)) {
    expand1 <- get0("expand1", envir = asNamespace("Matrix"), mode = "function",
                    inherits = FALSE)
    L <- if (is.null(expand1)) as(F, "sparseMatrix") else expand1(F, "L")
    L <- lower_csc(as(L, "CsparseMatrix"))
  }
  perm0 <- F@perm
  position <- if (length(perm0) == n) {
    pos <- integer(n)
    pos[perm0 + 1L] <- seq_len(n)
    pos
  } else seq_len(n)
  names <- if (.hasSlot(F, "Dimnames")) one_set_of_names(F@Dimnames, "x") else NULL
  list(p = L$p, i = L$i, x = L$x, position = position, names = names,
       diagonal = if (is.null(diagonal)) NULL else diagonal[factor_order(position)],
       source = "CHMfactor")
}

# A simplicial LL' factor whose columns are packed in order already is the
# compressed-column L: read its slots instead of converting (a copy through
# CHOLMOD that costs as much as the factorization). NULL otherwise.
packed_simplicial <- function(F) {
  if (!is(F, "dCHMsimpl")) return(NULL)
  type <- F@type
  # type: ordering, is_ll, is_super, is_monotonic
  if (length(type) < 4L || type[2L] != 1L || type[3L] != 0L || type[4L] != 1L) return(NULL)
  n <- F@Dim[1L]
  if (length(F@p) != n + 1L || !identical(diff(F@p), F@nz)) return(NULL)
  list(p = F@p, i = F@i, x = F@x)
}

# p, i, x of the lower triangle of a CsparseMatrix whose upper triangle holds
# nothing but structural zeros.
lower_csc <- function(L) {
  if (is(L, "triangularMatrix") && L@uplo == "L" && L@diag == "N")
    return(list(p = L@p, i = L@i, x = L@x))
  if (is(L, "triangularMatrix")) L <- diagU2N(L)
  col <- rep.int(seq_len(L@Dim[2L]) - 1L, diff(L@p))
  keep <- L@i >= col
  if (all(keep)) return(list(p = L@p, i = L@i, x = L@x))
  if (any(L@x[!keep] != 0))
    arg_error("'x' must be a lower or upper triangular factor.")
  list(p = c(0L, cumsum(tabulate(col[keep] + 1L, L@Dim[2L]))), i = L@i[keep], x = L@x[keep])
}

# A triangular factor, given with factor = TRUE: lower L with A = LL', or
# upper R with A = R'R (the convention of chol()). A "pivot" attribute, as
# chol(pivot = TRUE) sets it, says that the factor is of A[pivot, pivot].
triangular_factor_parts <- function(x) {
  numeric <- if (is(x, "Matrix")) is(x, "dMatrix") else is.matrix(x) && is.numeric(x)
  if (!numeric) arg_error("'x' must be a numeric triangular matrix when factor = TRUE.")
  d <- dim(x)
  if (d[1L] != d[2L] || d[1L] == 0L)
    arg_error("'x' must be a square triangular factor with at least one column.")
  n <- d[1L]
  pivot <- attr(x, "pivot", exact = TRUE)
  rank <- attr(x, "rank", exact = TRUE)
  dn <- dimnames(x)
  T <- as(x, "CsparseMatrix")
  if (!all(is.finite(T@x)))
    arg_error("'x' (a Cholesky factor) has entries that are not finite.")
  upper <- if (is(T, "triangularMatrix")) T@uplo == "U" else
    !Matrix::isTriangular(T, upper = FALSE) && Matrix::isTriangular(T, upper = TRUE)
  if (!is(T, "triangularMatrix") && !upper && !Matrix::isTriangular(T, upper = FALSE))
    arg_error("'x' must be a triangular matrix when factor = TRUE.")
  if (is(T, "triangularMatrix")) T <- diagU2N(T)
  if (upper) T <- t(T)
  L <- lower_csc(as(T, "generalMatrix"))
  position <- seq_len(n)
  names <- NULL
  if (!is.null(pivot)) {
    if (!is.numeric(pivot) || length(pivot) != n || anyNA(pivot) ||
        !identical(sort(as.integer(pivot)), seq_len(n)))
      arg_error("'x' has a \"pivot\" attribute that is not a permutation of 1..", n, ".")
    if (!is.null(rank) && rank < n)
      singular_error("'x' is a pivoted factor of rank ", rank, " < ", n,
                     ": the matrix it factors is singular.")
    position[as.integer(pivot)] <- seq_len(n)
    names <- pivoted_names(dn, as.integer(pivot))
  } else {
    names <- one_set_of_names(dn, "x")
  }
  first <- L$p[-(n + 1L)] + 1L
  has_diagonal <- diff(L$p) > 0L & L$i[pmin(first, length(L$i))] == seq_len(n) - 1L
  bad <- which(!has_diagonal | !(L$x[pmin(first, length(L$x))] > 0))
  if (length(bad))
    arg_error("'x' (a Cholesky factor) must have a positive diagonal entry in every column; ",
              "column ", bad[1L], " has ", if (has_diagonal[bad[1L]]) "a diagonal entry <= 0"
              else "none", ".")
  list(p = L$p, i = L$i, x = L$x, position = position, names = names, source = "triangular factor")
}

# chol(pivot = TRUE) leaves one of the factor's two sets of names in the
# original order and may permute the other; the original order is the one
# that the pivot takes to the other (or either, when both agree).
pivoted_names <- function(dn, pivot) {
  rn <- dn[[1L]]
  cn <- dn[[2L]]
  if (is.null(rn) || is.null(cn) || identical(rn, cn)) return(if (is.null(rn)) cn else rn)
  if (identical(rn[pivot], cn)) return(rn)
  if (identical(cn[pivot], rn)) return(cn)
  arg_error("'x' has row and column names that no pivot relates: give it one set of ",
            "dimnames, the same for rows and columns.")
}

singular_error <- function(...) {
  quorvane_error(..., " Intrinsic models (singular by design, such as ICAR or random-walk ",
                 "precisions) need linear constraints: pass them to selinv() as ",
                 "'constraints', from a matrix (not a factor).",
                 class = "quorvane_singular_error")
}

# A positive pivot so small that rounding alone can explain it means the
# matrix is singular to working precision: CHOLMOD happily factors ICAR and
# random-walk precisions that way and the inverse then holds variances of
# 1e13 and more. The computed square pivot d_j^2 = A_jj - sum_k L_jk^2 carries
# an error of at most about c_j * eps * A_jj, with c_j the number of terms in
# that row of L (the usual backward error bound of Cholesky, since
# (|L||L'|)_jj = A_jj). A pivot within a thousand times that bound has lost
# its leading three digits to rounding, and so has every variance that
# depends on it: refuse it rather than return noise.
check_pivots <- function(parts) {
  n <- length(parts$p) - 1L
  # The factored matrix's diagonal, from L itself when the matrix is not known.
  if (is.null(parts$diagonal))
    parts$diagonal <- Matrix::rowSums(Matrix::sparseMatrix(i = parts$i, p = parts$p,
                                                           x = parts$x^2, index1 = FALSE,
                                                           dims = c(n, n)))
  d2 <- parts$x[parts$p[-(n + 1L)] + 1L]^2
  # Entries in each row of L: row 0 holds only the (0, 0) entry.
  terms <- c(1L, tabulate(parts$i, n - 1L))
  singular <- d2 <= 1e3 * terms * .Machine$double.eps * parts$diagonal
  if (any(singular)) {
    what <- if (parts$source == "matrix") "'x'" else "the matrix that 'x' factors"
    singular_error(what, " is singular to working precision: ", sum(singular), " pivot",
                   if (sum(singular) > 1L) "s" else "", " of its Cholesky factor ",
                   if (sum(singular) > 1L) "are" else "is", " at rounding level.")
  }
}

selinv_from_factor <- function(parts) {
  check_pivots(parts)
  res <- native_call(.Call(qv_selected_inverse, parts$p, parts$i, parts$x))
  structure(
    list(p = parts$p, i = parts$i, x = res$x, factor_x = parts$x, position = parts$position,
         lowrank = NULL, dimension = res$dimension, names = parts$names,
         permuted = !identical(parts$position, seq_len(res$dimension)), source = parts$source,
         report = res[c("dimension", "factor_entries", "inner_products", "value_bytes")]),
    class = "selinv")
}

# Said in the model's terms: the covariance, where it is known, under which
# constraints; the cost figures last, on one line.
print.selinv <- function(x, ...) {
  intrinsic <- length(x$pinned) > 0L
  from <- switch(x$source, matrix = "from its precision matrix",
                 CHMfactor = "from a Cholesky factor of its precision (CHMfactor)",
                 "from a triangular Cholesky factor of its precision")
  cat(sprintf("Covariance of %s model with %s variables, %s\n",
              if (intrinsic) "an intrinsic" else "a", fmt_count(x$dimension), from))
  if (!is.null(x$constraints)) {
    k <- nrow(x$constraints)
    r <- length(x$pinned)
    cat(sprintf("  under %d linear constraint%s%s\n", k, if (k > 1L) "s" else "",
                if (intrinsic) sprintf(", removing %d null direction%s", r,
                                       if (r > 1L) "s" else "") else ""))
  }
  cat("  known at ", fmt_count(x$report$factor_entries),
      " positions: the diagonal, the precision's non-zeros, the factor's fill\n", sep = "")
  if (!is.null(x$analysis$added))
    cat(sprintf("  including %s positions added with 'pattern'\n", fmt_count(x$analysis$added)))
  cat(sprintf("  cost: %s recurrence products, %s bytes of values\n",
              fmt_count(x$report$inner_products), fmt_count(x$report$value_bytes)))
  invisible(x)
}

# Every accessor takes a "selinv" object or anything selinv() accepts, so that
# a single call answers a single question; options of the factorization go to
# selinv() itself.
as_selinv <- function(x, factor, dots) {
  refuse_dots(dots, ": options of the factorization go to selinv(), whose result this function takes")
  check_flag(factor, "factor")
  if (inherits(x, "selinv")) {
    if (factor) arg_error("'factor' applies only when 'x' is not already a \"selinv\" object.")
    return(x)
  }
  selinv(x, factor = factor)
}
