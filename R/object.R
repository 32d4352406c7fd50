# The "selinv" object: the covariance of a Gaussian model with a sparse
# precision, known on the pattern of a Cholesky factor (see covariance.R for
# how its parts combine). new_selinv() is the only place its fields are set.
#
# Fields:
#   p, i, x      the selected inverse of the factored matrix, on the factor's
#                pattern (0-based lower compressed columns), in the factor's
#                ordering
#   factor_x     the factor L's values on the same pattern
#   position     the 1-based factor position of each user coordinate; 0 for a
#                coordinate outside the factor (fixed by pins, constraints.R)
#   report       the native routine's work figures for the factored matrix:
#                factor_entries, inner_products, value_bytes
#   dimension    n, the number of user coordinates
#   names        the coordinates' names, or NULL
#   source       what it was built from: "matrix", "CHMfactor" or
#                "triangular factor"
#   lowrank      NULL, or list(U = n x m, M = m x m): the constraints' part
#   constraints  NULL, or the k x n constraint matrix
#   pinned       the coordinates outside the factor (integer(0) without)
#   null_directions  for a constrained object, the number of null directions
#                of the precision that the constraints remove (0 for a proper
#                model); NULL without constraints
#   conditioning for a constrained object, the pieces of its route that draws
#                and densities reuse (constraints.R, centre.R): G, S, H, K, AN (from
#                A's rows normalised to length 1, whose norms are row_norms) and an
#                orthonormal basis of S's null space; N and V are the first
#                and second k columns of lowrank$U
#   accuracy     the estimate of the relative error of its entries
#                (factor.R, inverse_of_factor() and, from a matrix, the error
#                measured with its factor, with_measured_accuracy(); under constraints also the
#                constraints' reach, constraints.R, check_accuracy())
#   pinned_pairs the precision's own pairs (i, j) that touch a pinned
#                coordinate, so that selinv_matrix() covers them
#   analysis     for an object built from a matrix: what update() needs to
#                refactor (the factor, the analysed pattern p, i and the
#                number of positions 'added' with 'pattern'); without
#                constraints also the analysed matrix ('matrix'), which
#                combination_variances() refactors with more positions;
#                with them the route's symbolic part ('plan',
#                constrained_plan()), which an update on the same pattern,
#                pins and constraints reuses
#   options      for an object built from a matrix: the factorization's
#                options perm, super and pattern, as selinv() received them

new_selinv <- function(base, dimension, names, source, lowrank = NULL, constraints = NULL,
                       pinned = integer(0), pinned_pairs = NULL, null_directions = NULL,
                       conditioning = NULL, accuracy = base$accuracy, analysis = NULL, options = NULL) {
  s <- structure(
    list(p = base$p, i = base$i, x = base$x, factor_x = base$factor_x,
         position = base$position, report = base$report, dimension = dimension,
         names = names, source = source, lowrank = lowrank, constraints = constraints,
         pinned = pinned, pinned_pairs = pinned_pairs, null_directions = null_directions,
         conditioning = conditioning, accuracy = accuracy, analysis = analysis,
         options = options),
    class = "selinv")
  validate_selinv(s)
}

# The invariants every accessor relies on; a fault here is the package's own.
# Every object a fit makes passes here once per hyperparameter, so each test
# is a plain condition (stopifnot() costs more per argument than the test)
# and the coordinates' positions are tested without sorting them.
validate_selinv <- function(s) {
  bad <- function(what) raise("selinv_invalid", what, class = "quorvane_internal_error")
  if (!(is.list(s) && is.integer(s$p) && is.integer(s$i) && is.double(s$x) &&
        is.double(s$factor_x) && is.integer(s$position) && is.integer(s$pinned) &&
        is.numeric(s$dimension) && length(s$dimension) == 1L && is.list(s$report) &&
        is.character(s$source) && length(s$source) == 1L))
    bad("a field has the wrong type")
  m <- length(s$p) - 1L
  if (!(m >= 0L && length(s$i) == length(s$x) && length(s$factor_x) == length(s$x) &&
        s$p[m + 1L] == length(s$x)))
    bad("the selected inverse and the factor are not on one pattern")
  position <- s$position
  inside <- position[position > 0L]
  pinned <- s$pinned
  # The factor positions a permutation of 1..m, the other coordinates
  # pinned, each pin once.
  if (!(length(position) == s$dimension && length(inside) == m &&
        all(tabulate(inside, m) == 1L) &&
        identical(which(position == 0L), if (is.unsorted(pinned)) sort.int(pinned) else pinned)))
    bad("the coordinates are not each at one factor position or pinned")
  if (!(is.null(s$names) || length(s$names) == s$dimension) ||
      !s$source %in% c("matrix", "CHMfactor", "triangular factor"))
    bad("the names or the source are malformed")
  lowrank <- s$lowrank
  if (!(is.null(lowrank) || (nrow(lowrank$U) == s$dimension && ncol(lowrank$U) == nrow(lowrank$M))))
    bad("the low-rank part does not fit the dimension")
  # The low-rank part is the constraints' own: one without the other would
  # answer for another model.
  constraints <- s$constraints
  if (!is.null(constraints) && !(ncol(constraints) == s$dimension && !is.null(lowrank) &&
                                 !is.null(s$conditioning)) ||
      is.null(lowrank) != is.null(constraints))
    bad("the constraints and their low-rank part do not go together")
  if (!(is.numeric(s$accuracy) && length(s$accuracy) >= 1L && !anyNA(s$accuracy)))
    bad("the accuracy is not a number")
  # Draws and densities read the constraints' route as it was stored.
  if (!is.null(constraints) && !(is.list(s$conditioning) && all(vapply(
    s$conditioning[c("G", "S", "H", "K", "AN", "row_norms", "null_basis")], is.numeric, TRUE))))
    bad("the constraints' route is incomplete")
  s
}

# An object the user passes: a "selinv" object that still holds the
# constructor's invariants (one whose fields were altered, or built by
# hand, is refused here, before any accessor reads it).
check_selinv <- function(s, arg, call = sys.call(-1)) {
  if (!inherits(s, "selinv")) raise("not_selinv", arg, call = call)
  valid <- tryCatch({
    validate_selinv(s)
    TRUE
  }, error = function(e) FALSE)
  if (!valid) raise("invalid_selinv", arg, class = "quorvane_invalid_object_error", call = call)
  s
}

# A "selinv" object stands for an n x n covariance: dim() and dimnames() say
# so, in the user's coordinates.
dim.selinv <- function(x) c(x$dimension, x$dimension)

dimnames.selinv <- function(x) if (is.null(x$names)) NULL else list(x$names, x$names)

# Said in the model's terms: the covariance, where it is known, under which
# constraints; the cost figures last, on one line.
print.selinv <- function(x, ...) {
  check_selinv(x, "x", call = sys.call())
  intrinsic <- !is.null(x$null_directions) && x$null_directions > 0L
  from <- switch(x$source, matrix = "from its precision matrix",
                 CHMfactor = "from a Cholesky factor of its precision (CHMfactor)",
                 "from a triangular Cholesky factor of its precision")
  cat(sprintf("Covariance of %s model with %s variables, %s\n",
              if (intrinsic) "an intrinsic" else "a", fmt_count(x$dimension), from))
  if (!is.null(x$constraints)) {
    k <- nrow(x$constraints)
    r <- if (intrinsic) x$null_directions else 0L
    cat(sprintf("  under %d linear %s%s\n", k, plural(k, "constraint"),
                if (intrinsic) sprintf(", removing %d null %s", r, plural(r, "direction")) else ""))
  }
  cat(sprintf("  entries accurate to about %s of their own size (estimated)\n",
              format(signif(max(x$accuracy, .Machine$double.eps), 1))))
  known <- x$report$factor_entries + if (is.null(x$pinned_pairs)) 0L else nrow(x$pinned_pairs)
  cat("  known at ", fmt_count(known),
      " positions: the diagonal, the precision's non-zeros, the factor's fill\n", sep = "")
  if (!is.null(x$analysis$added))
    cat(sprintf("  including %s positions added with 'pattern'\n", fmt_count(x$analysis$added)))
  cat(sprintf("  cost: %s recurrence products, %s bytes of values\n",
              fmt_count(x$report$inner_products), fmt_count(x$report$value_bytes)))
  invisible(x)
}
