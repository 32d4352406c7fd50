# selinv(x, perm = p) is the problem of x[p, p] factored in its own order
# (so that its factor is Cholesky(x[p, p], perm = FALSE)'s), its object
# relabelled to the user's coordinates: the factor and the selected inverse
# keep the problem's order, as they do for any ordering, and 'position' takes
# the user's coordinate j to the factor through the problem's coordinate
# p^-1[j]. Under constraints the free coordinates keep the order that p gives
# them. The analysis that update() reuses stays in the problem's coordinates.

# The object of a problem that 'build' makes, under the options of the
# factorization: build(options) itself when options$perm is TRUE or FALSE;
# for a given ordering p, build() under perm = FALSE (its problem is in p's
# order already), relabelled to the user's coordinates with the user's
# names and constraints A. The one place that tells the two apart.
build_in_ordering <- function(options, names, A, build) {
  p <- options$perm
  if (!is.numeric(p)) return(build(options))
  ordered <- options
  ordered$perm <- FALSE
  in_user_coordinates(build(ordered), p, names, A, options)
}

# The problem of the precision (as_precision()'s list) and the constraints A
# in the coordinates the ordering 'perm' factors them in, and 'to_problem',
# the problem's coordinate of each user coordinate: for a given ordering p
# the problem's k-th coordinate is the user's p[k]; otherwise the problem is
# the user's own.
problem_in_ordering <- function(Q, A, perm) {
  if (!is.numeric(perm)) return(list(Q = Q, A = A, to_problem = seq_along(Q$diagonal)))
  M <- Q$matrix[perm, perm, drop = FALSE]
  M@factors <- list()
  list(Q = list(matrix = M, names = NULL, diagonal = Q$diagonal[perm]),
       A = if (is.null(A)) NULL else A[, perm, drop = FALSE],
       to_problem = invert_permutation(perm))
}

# The object built for the problem of x[p, p], in the user's coordinates,
# with the user's names, constraints and options.
in_user_coordinates <- function(s, p, names, A, options) {
  back <- invert_permutation(p)
  base <- s[c("p", "i", "x", "factor_x", "report")]
  base$position <- s$position[back]
  lowrank <- s$lowrank
  if (!is.null(lowrank)) lowrank$U <- lowrank$U[back, , drop = FALSE]
  conditioning <- s$conditioning
  if (!is.null(conditioning)) conditioning$G <- conditioning$G[, back, drop = FALSE]
  # Pinned positions as (row, column) of the lower triangle, in user terms.
  pinned_pairs <- s$pinned_pairs
  if (!is.null(pinned_pairs)) {
    pinned_pairs[] <- p[pinned_pairs]
    pinned_pairs <- cbind(pmax(pinned_pairs[, 1L], pinned_pairs[, 2L]),
                          pmin(pinned_pairs[, 1L], pinned_pairs[, 2L]))
  }
  new_selinv(base, s$dimension, names, s$source, lowrank = lowrank, constraints = A,
             pinned = p[s$pinned], pinned_pairs = pinned_pairs,
             null_directions = s$null_directions, conditioning = conditioning, accuracy = s$accuracy,
             analysis = s$analysis,
             options = options)
}
