# Building a "selinv" object: selinv() from a precision matrix or a Cholesky
# factor, update() from an object and the matrix at new parameter values, and
# as_selinv(), through which every accessor takes either an object or what
# selinv() accepts.

selinv <- function(x, factor = FALSE, perm = TRUE, super = NA, constraints = NULL,
                   pattern = NULL, ...) {
  call <- sys.call()
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_flag(factor, "factor")
  check_flag_or_na(super, "super")
  if (inherits(x, "selinv")) abort("already_selinv", call = call)
  build_selinv(x, factor, list(perm = perm, super = super, pattern = pattern), constraints,
               options_given = !missing(perm) || !missing(super), call = call)
}

# What selinv() and every accessor do with anything but a "selinv" object.
build_selinv <- function(x, factor, options = list(perm = TRUE, super = NA, pattern = NULL),
                         constraints = NULL, options_given = FALSE, call) {
  if (is(x, "CHMfactor") || factor) {
    if (options_given) abort("factor_options", call = call)
    if (!is.null(options$pattern)) abort("factor_pattern", call = call)
    return(selinv_from_factor(factor_parts(x, call), constraints, call))
  }
  if (is(x, "triangularMatrix") && !diagonal_values(x)) abort("triangular", call = call)
  if (!(is(x, "Matrix") || is.matrix(x))) abort("not_input", call = call)
  Q <- as_precision(x, call = call)
  n <- Q$matrix@Dim[1L]
  options$perm <- check_ordering(options$perm, n, "perm", call = call)
  A <- constraint_matrix(constraints, n, Q$names, call = call)
  pairs <- if (is.null(options$pattern)) NULL else pattern_pairs(options$pattern, n, Q$names, call)
  if (is.numeric(options$perm)) {
    # A given ordering p: the object of x[p, p] in its own order, relabelled.
    p <- options$perm
    problem <- in_ordering(Q, A, p)
    if (!is.null(pairs)) pairs[] <- invert_permutation(p)[pairs]
    s <- selinv_from_matrix(problem$Q, problem$A, analysed_matrix(problem$Q$matrix, pairs),
                            ordered_options(options), call)
    return(from_ordering(s, p, Q$names, A, options))
  }
  selinv_from_matrix(Q, A, analysed_matrix(Q$matrix, pairs), options, call)
}

# Diagonal in value: explicit zeros off the diagonal do not make a triangular
# matrix a factor.
diagonal_values <- function(x) {
  Tm <- as(x, "TsparseMatrix")
  all(Tm@x[Tm@i != Tm@j] == 0)
}

# An object from a factor that the user passed; with constraints, from the
# matrix that it factors.
selinv_from_factor <- function(parts, constraints, call) {
  n <- length(parts$position)
  if (is.null(constraints))
    return(new_selinv(inverse_of_factor(parts, call), n, parts$names, parts$source))
  A <- constraint_matrix(constraints, n, parts$names, call = call)
  Q <- factored_matrix(parts)
  constrained_selinv(Q, A, names = parts$names, source = parts$source, call = call)
}

# From a precision matrix (as_precision()'s list), its constraints (or NULL)
# and its analysed pattern, to the object. This is the one place where an
# object is built from a matrix, so that update() rebuilds exactly what
# selinv() built; 'options' are the factorization's.
selinv_from_matrix <- function(Q, A, analysed, options, call, factor0 = NULL, pins0 = NULL) {
  if (!is.null(A))
    return(constrained_selinv(analysed$matrix, A, names = Q$names, source = "matrix",
                              options = options, analysis = analysed$analysis, call = call,
                              factor0 = factor0, pins0 = pins0))
  # A single coordinate cannot take constraints: no advice to pass them.
  advice <- say(if (length(Q$diagonal) == 1L) "not_pd_one" else "not_pd_intrinsic_advice")
  F <- if (is.null(factor0)) factorize(analysed$matrix, options$perm, options$super,
                                       advice = advice, call = call)
       else refactor(factor0, analysed$matrix, advice = advice, call = call)
  parts <- chm_factor_parts(F, diagonal = Q$diagonal, call = call)
  parts$source <- "matrix"
  analysis <- analysed$analysis
  analysis$factor <- F
  # What combination_variances() refactors with more positions.
  analysis$matrix <- analysed$matrix
  new_selinv(inverse_of_factor(parts, call), length(parts$position), Q$names, "matrix",
             analysis = analysis, options = options)
}

# ---- Orderings given by the user ---------------------------------------------
#
# selinv(x, perm = p) is the problem of x[p, p] factored in its own order
# (so that its factor is Cholesky(x[p, p], perm = FALSE)'s), its object
# relabelled to the user's coordinates: the factor and the selected inverse
# keep the problem's order, as they do for any ordering, and 'position' takes
# the user's coordinate j to the factor through the problem's coordinate
# p^-1[j]. Under constraints the free coordinates keep the order that p gives
# them. The analysis that update() reuses stays in the problem's coordinates.

# The precision (as_precision()'s list) and the constraints in the
# coordinates of p: the problem's k-th coordinate is the user's p[k].
in_ordering <- function(Q, A, p) {
  M <- Q$matrix[p, p, drop = FALSE]
  M@factors <- list()
  list(Q = list(matrix = M, names = NULL, diagonal = Q$diagonal[p]),
       A = if (is.null(A)) NULL else A[, p, drop = FALSE])
}

# The options under which the problem of x[p, p] is built.
ordered_options <- function(options) {
  options$perm <- FALSE
  options
}

# The object built for the problem of x[p, p], in the user's coordinates,
# with the user's names, constraints and options.
from_ordering <- function(s, p, names, A, options) {
  back <- invert_permutation(p)
  base <- s[c("p", "i", "x", "factor_x", "report")]
  base$position <- s$position[back]
  lowrank <- s$lowrank
  if (!is.null(lowrank)) lowrank$U <- lowrank$U[back, , drop = FALSE]
  split <- s$split
  if (!is.null(split)) split$G <- split$G[, back, drop = FALSE]
  # Pinned positions as (row, column) of the lower triangle, in user terms.
  pinned_pairs <- s$pinned_pairs
  if (!is.null(pinned_pairs)) {
    pinned_pairs[] <- p[pinned_pairs]
    pinned_pairs <- cbind(pmax(pinned_pairs[, 1L], pinned_pairs[, 2L]),
                          pmin(pinned_pairs[, 1L], pinned_pairs[, 2L]))
  }
  new_selinv(base, s$dimension, names, s$source, lowrank = lowrank, constraints = A,
             pinned = p[s$pinned], pinned_pairs = pinned_pairs,
             null_directions = s$null_directions, split = split, accuracy = s$accuracy,
             analysis = s$analysis,
             options = options)
}

# ---- Extra positions -------------------------------------------------------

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
  extra <- (pmin(pairs[, 1L], pairs[, 2L]) - 1) * n + (pmax(pairs[, 1L], pairs[, 2L]) - 1)
  extra <- unique(extra[!(extra %in% own)])
  analysis$added <- length(extra)
  if (!length(extra)) return(list(matrix = Q, analysis = analysis))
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

# The positions that 'pattern' asks for, as a two-column matrix of 1-based
# coordinates: the stored entries of an n x n Matrix (a dense one's
# non-zeros), or a two-column matrix of (row, column) pairs by index or name.
pattern_pairs <- function(pattern, n, names, call) {
  if (is(pattern, "Matrix")) {
    if (!identical(dim(pattern), c(n, n)))
      abort("pattern_size", nrow(pattern), ncol(pattern), n, n, call = call)
    check_same_names(dimnames(pattern)[[1L]], names, "pattern", "row names", call = call)
    check_same_names(dimnames(pattern)[[2L]], names, "pattern", "column names", call = call)
    Tm <- as(as(pattern, "CsparseMatrix"), "TsparseMatrix")
    return(cbind(Tm@i + 1L, Tm@j + 1L))
  }
  if (!is.matrix(pattern) || ncol(pattern) != 2L || !(is.numeric(pattern) || is.character(pattern)))
    abort("pattern_form", call = call)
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
    abort("update_outside", fmt_count(sum(outside)), plural(sum(outside), "entry", "entries"),
          call = call)
  x <- numeric(length(keys))
  x[at[!is.na(at)]] <- M@x[!is.na(at)]
  new("dsCMatrix", p = analysis$p, i = analysis$i, x = x, Dim = M@Dim, uplo = "L")
}

# ---- update() --------------------------------------------------------------

update.selinv <- function(object, x, ...) {
  # The call as the user wrote it, to the generic.
  call <- sys.call()
  call[[1L]] <- quote(update)
  refuse_dots(match.call(expand.dots = FALSE)$..., say("hint_update"))
  if (is.null(object$analysis)) abort("update_from_factor", call = call)
  if (missing(x)) abort("missing", "x", "pass the matrix at the new parameter values", call = call)
  if (inherits(x, "selinv") || is(x, "CHMfactor")) abort("update_factor_given", call = call)
  if (!(is(x, "Matrix") || is.matrix(x))) abort("update_not_matrix", call = call)
  n <- object$dimension
  if (!identical(as.integer(dim(x)), c(n, n))) abort("update_size", nrow(x), ncol(x), n, n, call = call)
  Q <- as_precision(x)
  check_same_names(Q$names, object$names, "x", "dimnames",
                   "the names of the matrix 'object' was built from")
  if (is.null(Q$names)) Q$names <- object$names
  p <- object$options$perm
  problem <- if (is.numeric(p)) in_ordering(Q, object$constraints, p) else
    list(Q = Q, A = object$constraints)
  analysed <- list(matrix = on_analysed_pattern(lower_triangle(problem$Q$matrix), object$analysis,
                                                call),
                   analysis = object$analysis[c("p", "i", "added")])
  if (!is.numeric(p))
    return(selinv_from_matrix(Q, object$constraints, analysed, object$options, call,
                              factor0 = object$analysis$factor, pins0 = object$pinned))
  s <- selinv_from_matrix(problem$Q, problem$A, analysed, ordered_options(object$options), call,
                          factor0 = object$analysis$factor,
                          pins0 = invert_permutation(p)[object$pinned])
  from_ordering(s, p, Q$names, object$constraints, object$options)
}

# ---- The accessors' entry ----------------------------------------------------

# Every accessor takes a "selinv" object or anything selinv() accepts, so that
# a single call answers a single question; options of the factorization go to
# selinv() itself.
as_selinv <- function(x, factor, dots, call = sys.call(-1)) {
  refuse_dots(dots, say("hint_accessor"), call = call)
  check_flag(factor, "factor", call = call)
  if (inherits(x, "selinv")) {
    if (factor) abort("factor_flag_selinv", call = call)
    return(x)
  }
  build_selinv(x, factor, call = call)
}
