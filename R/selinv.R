# Building a "selinv" object: selinv() from a precision matrix or a Cholesky
# factor, update() from an object and the matrix at new parameter values, and
# as_selinv(), through which every accessor takes either an object or what
# selinv() accepts. A user-given ordering goes through ordering.R.

selinv <- function(x, factor = FALSE, perm = TRUE, super = NA, constraints = NULL,
                   pattern = NULL, ...) {
  call <- sys.call()
  if (missing(x)) raise("missing", "x", "pass the precision matrix, or a factor of it", call = call)
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_flag(factor, "factor")
  check_flag_or_na(super, "super")
  if (inherits(x, "selinv")) raise("already_selinv", call = call)
  build_selinv(x, factor, list(perm = perm, super = super, pattern = pattern), constraints,
               options_given = !missing(perm) || !missing(super), call = call)
}

# What selinv() and every accessor do with anything but a "selinv" object.
build_selinv <- function(x, factor, options = list(perm = TRUE, super = NA, pattern = NULL),
                         constraints = NULL, options_given = FALSE, call) {
  if (is(x, "CHMfactor") || factor) {
    if (options_given) raise("factor_options", call = call)
    if (!is.null(options$pattern)) raise("factor_pattern", call = call)
    return(selinv_from_factor(factor_parts(x, call), constraints, call))
  }
  if (is(x, "triangularMatrix") && !diagonal_values(x)) raise("triangular", call = call)
  if (!(is(x, "Matrix") || is.matrix(x))) raise("not_input", call = call)
  Q <- as_precision(x, call = call)
  n <- Q$matrix@Dim[1L]
  options$perm <- check_ordering(options$perm, n, "perm", call = call)
  A <- constraint_matrix(constraints, n, Q$names, call = call)
  pairs <- if (is.null(options$pattern)) NULL else pattern_pairs(options$pattern, n, Q$names, call)
  problem <- problem_in_ordering(Q, A, options$perm)
  if (!is.null(pairs)) pairs[] <- problem$to_problem[pairs]
  analysed <- analysed_matrix(problem$Q$matrix, pairs)
  build_in_ordering(options, Q$names, A, function(options)
    selinv_from_matrix(problem$Q, problem$A, analysed, options, call))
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
    return(new_selinv(check_conditioning(inverse_of_factor(parts, call), parts$source, call), n,
                      parts$names, parts$source))
  A <- constraint_matrix(constraints, n, parts$names, call = call)
  Q <- factored_matrix(parts)
  constrained_selinv(Q, A, names = parts$names, source = parts$source, call = call)
}

# From a precision matrix (as_precision()'s list), its constraints (or NULL)
# and its analysed pattern, to the object. This is the one place where an
# object is built from a matrix, so that update() rebuilds exactly what
# selinv() built; 'options' are the factorization's.
selinv_from_matrix <- function(Q, A, analysed, options, call, factor0 = NULL, pins0 = NULL,
                               plan0 = NULL) {
  if (!is.null(A))
    return(constrained_selinv(analysed$matrix, A, names = Q$names, source = "matrix",
                              options = options, analysis = analysed$analysis, call = call,
                              factor0 = factor0, pins0 = pins0, plan0 = plan0))
  # A single coordinate cannot take constraints: no advice to pass them.
  advice <- message_text(if (length(Q$diagonal) == 1L) "not_pd_one" else "not_pd_intrinsic_advice")
  F <- if (is.null(factor0)) factorize(analysed$matrix, options$perm, options$super,
                                       advice = advice, call = call)
       else refactor(factor0, analysed$matrix, advice = advice, call = call)
  parts <- chm_factor_parts(F, diagonal = Q$diagonal, call = call)
  parts$source <- "matrix"
  analysis <- analysed$analysis
  analysis$factor <- F
  # What combination_variances() refactors with more positions.
  analysis$matrix <- analysed$matrix
  base <- with_measured_accuracy(inverse_of_factor(parts, call), analysed$matrix, F)
  new_selinv(check_conditioning(base, "matrix", call),
             length(parts$position), Q$names, "matrix",
             analysis = analysis, options = options)
}

# ---- update() --------------------------------------------------------------

update.selinv <- function(object, x, ...) {
  # The call as the user wrote it, to the generic.
  call <- sys.call()
  call[[1L]] <- quote(update)
  refuse_dots(match.call(expand.dots = FALSE)$..., message_text("hint_update"))
  check_selinv(object, "object", call = call)
  if (is.null(object$analysis)) raise("update_from_factor", call = call)
  if (missing(x)) raise("missing", "x", "pass the matrix at the new parameter values", call = call)
  if (inherits(x, "selinv") || is(x, "CHMfactor")) raise("update_factor_given", call = call)
  if (!(is(x, "Matrix") || is.matrix(x))) raise("update_not_matrix", call = call)
  n <- object$dimension
  if (!identical(as.integer(dim(x)), c(n, n))) raise("update_size", nrow(x), ncol(x), n, n, call = call)
  Q <- as_precision(x, call = call)
  check_same_names(Q$names, object$names, "x", "dimnames",
                   "the names of the matrix 'object' was built from", call = call)
  if (is.null(Q$names)) Q$names <- object$names
  problem <- problem_in_ordering(Q, object$constraints, object$options$perm)
  analysed <- list(matrix = on_analysed_pattern(lower_triangle(problem$Q$matrix), object$analysis,
                                                call),
                   analysis = object$analysis[c("p", "i", "added")])
  build_in_ordering(object$options, Q$names, object$constraints, function(options)
    selinv_from_matrix(problem$Q, problem$A, analysed, options, call,
                       factor0 = object$analysis$factor,
                       pins0 = problem$to_problem[object$pinned],
                       plan0 = object$analysis$plan))
}

# ---- The accessors' entry ----------------------------------------------------

# Every accessor takes a "selinv" object or anything selinv() accepts, so that
# a single call answers a single question; options of the factorization go to
# selinv() itself.
as_selinv <- function(x, factor, dots, call = sys.call(-1)) {
  refuse_dots(dots, message_text("hint_accessor"), call = call)
  check_flag(factor, "factor", call = call)
  if (inherits(x, "selinv")) {
    if (factor) raise("factor_flag_selinv", call = call)
    return(check_selinv(x, "x", call = call))
  }
  build_selinv(x, factor, call = call)
}
