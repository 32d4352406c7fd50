## The latent models of lgm(): the component object, its one constructor and
## validator, the registry of models, and what several models share (the
## arguments a model takes, default and given priors and starts, a graph).
##
## A component owns its precision as Q(theta) = sum_k coef_k(theta) S_k, the
## structures S_k all stored on one lower pattern (explicit zeros kept), so
## that Q and every dQ/dtheta_j are one product Sx %*% coef away and lie on
## Q's pattern by construction: nothing is searched or checked per theta. A
## user's component gives its pattern and values() itself and is checked on
## each call instead, since its function may return anything.

# The internal scales a parameter may live on; a prior of kind "any" fits
# every one of them.
COMPONENT_KINDS <- c("log_precision", "logit_mixing", "ar1_correlation", "matern", "any")

# The models latent() knows, each with its builder. Looked up when asked for,
# so that the builders may live in files collated after this one.
component_builders <- function()
  list(iid = build_iid, generic = build_generic,
       rw1 = build_rw1, rw2 = build_rw2, ar1 = build_ar1, seasonal = build_seasonal,
       besag = build_besag, bym2 = build_bym2, matern2d = build_matern2d)

# The builder of 'model': a registered model's, or for a function (a user's
# own component) one that passes that function on. 'call' is the user's
# latent() call, named by the error for an unknown model.
# Every builder forces its 'call' first: the component's closures are kept
# in the fit (and serialized to a parallel design's workers), and an unforced
# promise would hold the caller's frame, and through it lgm()'s, with them.
component_builder <- function(model, call = NULL) {
  if (is.function(model))
    return(function(nodes, args, call) build_user(nodes, c(args, list(model = model)), call))
  builders <- component_builders()
  if (!is.character(model) || length(model) != 1L || is.na(model) || is.null(builders[[model]]))
    raise("lgm_model_unknown", paste0("\"", names(builders), "\"", collapse = ", "),
          .shown_value(model), call = call)
  builders[[model]]
}

# A value as an error message shows it: a short string quoted, anything
# else by its class.
.shown_value <- function(x) {
  if (is.character(x) && length(x) == 1L && !is.na(x) && nchar(x) <= 40L) paste0("\"", x, "\"")
  else paste0("an object of class \"", class(x)[1L], "\"")
}

# ---- The object ---------------------------------------------------------------

# 'prior_trace(theta)' and 'log_det(theta)' (log det of Q on the constrained
# space up to a constant free of theta) are closed forms a model knows, or
# NULL: with both, the model's problem needs no factorization of the prior
# at any theta.
new_component <- function(model, nodes, size, coordinate_names, projection,
                          structures = NULL, coef = NULL, coef_jacobian = NULL,
                          pattern = NULL, values = NULL,
                          parameters, kinds, start, user, priors, constraints = NULL,
                          prior_trace = NULL, log_det = NULL, context = list(),
                          scaling = NULL) {
  if (!is.null(structures)) {
    structures <- .on_shared_pattern(structures)
    pattern <- structures[[1L]]
    pattern@x <- numeric(length(pattern@x))
    Sx <- do.call(cbind, lapply(structures, function(S) S@x))
    values <- function(theta) {
      dq <- Sx %*% coef_jacobian(theta)
      colnames(dq) <- parameters
      list(q = drop(Sx %*% coef(theta)), dq = dq)
    }
  }
  if (!is.null(constraints)) constraints <- as(as(constraints, "CsparseMatrix"), "generalMatrix")
  validate_component(structure(list(
    model = model, nodes = nodes, size = as.integer(size), coordinate_names = coordinate_names,
    projection = projection, structures = structures, coef = coef,
    coef_jacobian = coef_jacobian, pattern = pattern, values = values,
    parameters = parameters, kinds = kinds, start = start, user = user, priors = priors,
    constraints = constraints, prior_trace = prior_trace, log_det = log_det, context = context,
    scaling = scaling), class = "lgm_component"))
}

# The invariants every consumer of a component relies on. A failure is the
# package's own fault (or a component assembled by hand), never the user's
# input, which the builders check first.
validate_component <- function(x) {
  bad <- function(what) raise("component_invalid", x$model %||% "?", what,
                              class = "quorvane_internal_error")
  is_string <- function(v) is.character(v) && length(v) == 1L && !is.na(v)
  if (!is_string(x$model)) bad("'model' is not a string")
  m <- length(x$nodes)
  if (!is.character(x$nodes) || !m || anyNA(x$nodes) || anyDuplicated(x$nodes))
    bad("'nodes' are not unique names")
  n <- x$size
  if (!is.integer(n) || length(n) != 1L || is.na(n) || n < m) bad("'size' is not a count of at least the nodes")
  if (!is.character(x$coordinate_names) || length(x$coordinate_names) != n ||
      anyDuplicated(x$coordinate_names))
    bad("'coordinate_names' are not 'size' unique names")
  if (!is(x$projection, "dgCMatrix") || !identical(x$projection@Dim, c(m, n)))
    bad("'projection' is not a nodes x size dgCMatrix")
  P <- x$pattern
  if (!is(P, "dsCMatrix") || P@uplo != "L" || !identical(P@Dim, c(n, n)))
    bad("'pattern' is not a lower size x size dsCMatrix")
  # Every column's first stored entry is its diagonal: Q's diagonal is
  # always stored, so that a factorization can shift or read it.
  if (any(diff(P@p) == 0L) || any(P@i[P@p[-(n + 1L)] + 1L] != seq_len(n) - 1L))
    bad("'pattern' does not store the whole diagonal")
  if (!is.function(x$values)) bad("'values' is not a function")
  if (!is.null(x$structures)) {
    same <- vapply(x$structures, function(S)
      is(S, "dsCMatrix") && S@uplo == "L" && identical(S@p, P@p) && identical(S@i, P@i), NA)
    if (!all(same)) bad("the structures are not on the one pattern")
    if (!is.function(x$coef) || !is.function(x$coef_jacobian)) bad("'coef' or 'coef_jacobian' is missing")
  }
  p <- length(x$parameters)
  if (!is.character(x$parameters) || !p || anyNA(x$parameters) || anyDuplicated(x$parameters))
    bad("'parameters' are not unique names")
  if (!is.character(x$kinds) || length(x$kinds) != p || !all(x$kinds %in% COMPONENT_KINDS))
    bad("'kinds' are not one known scale per parameter")
  if (!is.numeric(x$start) || !identical(names(x$start), x$parameters) || !all(is.finite(x$start)))
    bad("'start' is not a finite value per parameter, named")
  if (!is.list(x$user) || !identical(names(x$user), x$parameters) ||
      !all(vapply(x$user, function(u) is_string(u$name) && is.function(u$from_internal), NA)))
    bad("'user' is not a name and a function per parameter")
  if (!is.list(x$priors) || !identical(names(x$priors), x$parameters)) bad("'priors' are not one per parameter")
  j <- 1L
  while (j <= p) {
    prior <- x$priors[[j]]
    if (!inherits(prior, "lgm_prior")) bad(sprintf("the prior of '%s' is not an \"lgm_prior\"", x$parameters[j]))
    d <- as.integer(prior$dimension %||% 1L)
    if (j + d - 1L > p || any(!vapply(x$priors[j + seq_len(d - 1L)], is.null, NA)))
      bad(sprintf("the prior of '%s' of dimension %d does not stand over empty slots", x$parameters[j], d))
    j <- j + d
  }
  A <- x$constraints
  if (!is.null(A) && (!is(A, "dgCMatrix") || A@Dim[2L] != n || A@Dim[1L] < 1L || A@Dim[1L] >= n))
    bad("'constraints' are not a k x size dgCMatrix")
  if (!is.null(x$prior_trace) && !is.function(x$prior_trace)) bad("'prior_trace' is not a function")
  if (!is.null(x$log_det) && !is.function(x$log_det)) bad("'log_det' is not a function")
  if (!is.list(x$context) || !all(vapply(x$context, is.function, NA)) ||
      (length(x$context) && is.null(names(x$context))))
    bad("'context' is not a named list of functions")
  if (!is.null(x$scaling) && !is.numeric(x$scaling)) bad("'scaling' is not numeric")
  x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Q(theta) and its derivatives dQ/dtheta_j as lower dsCMatrix objects on the
# component's pattern, named by coordinates and parameters.
component_precision <- function(component, theta) {
  v <- component$values(theta)
  P <- component$pattern
  P@Dimnames <- list(component$coordinate_names, component$coordinate_names)
  on_pattern <- function(x) {
    P@x <- as.numeric(x)
    P
  }
  list(Q = on_pattern(v$q),
       derivatives = stats::setNames(lapply(seq_len(ncol(v$dq)), function(j) on_pattern(v$dq[, j])),
                                     component$parameters))
}

# ---- Structures on one pattern ------------------------------------------------

# The stored lower entries of a symmetric matrix (its stored zeros kept), as
# 1-based rows i >= columns j and values.
.lower_entries <- function(S) {
  # A unit diagonal (Matrix::Diagonal(n)) stores none of its entries.
  S <- as(S, "CsparseMatrix")
  if (is(S, "triangularMatrix")) S <- Matrix::diagU2N(S)
  S <- as(S, "TsparseMatrix")
  if (is(S, "symmetricMatrix") && S@uplo == "U") {
    i <- S@j
    j <- S@i
  } else {
    i <- S@i
    j <- S@j
  }
  keep <- i >= j
  list(i = i[keep] + 1L, j = j[keep] + 1L, x = S@x[keep])
}

# The structures re-expressed on the union of their lower patterns and the
# diagonal, explicit zeros stored: identical @p and @i for all of them.
.on_shared_pattern <- function(structures) {
  n <- structures[[1L]]@Dim[1L]
  lower <- lapply(structures, .lower_entries)
  keys <- sort(unique(c(diagonal_keys(n), unlist(lapply(lower, function(e) pair_keys(e$i, e$j, n))))))
  pattern <- keys_pattern(keys, n)
  lapply(lower, function(e) {
    # A compressed matrix stores each position once: no triplets to add up.
    x <- numeric(length(keys))
    x[match(pair_keys(e$i, e$j, n), keys)] <- e$x
    new("dsCMatrix", p = pattern$p, i = pattern$i, x = x, Dim = c(n, n), uplo = "L")
  })
}

# A symmetric dsCMatrix (lower) from a Matrix or base matrix.
.symmetric_lower <- function(M) {
  M <- as(as(M, "CsparseMatrix"), "dMatrix")
  if (!is(M, "symmetricMatrix")) M <- forceSymmetric(M, uplo = "L")
  if (M@uplo == "U") M <- forceSymmetric(M, uplo = "L")
  as(M, "CsparseMatrix")
}

.identity_csc <- function(n) as(as(Matrix::Diagonal(n), "CsparseMatrix"), "generalMatrix")

# ---- Arguments ----------------------------------------------------------------

# The arguments of latent() that every model takes: a named list of priors
# replacing the defaults, and starting values replacing the default ones.
COMMON_ARGUMENTS <- c("prior", "start")

# The arguments 'args' checked against those 'model' takes ('taken' and the
# common ones); returns them.
.taken_arguments <- function(args, model, taken, call) {
  taken <- c(taken, COMMON_ARGUMENTS)
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(!nzchar(nm))))
    raise("lgm_argument_unnamed", model, .listed(taken), call = call)
  unknown <- setdiff(nm, taken)
  if (length(unknown))
    raise("lgm_argument_unused", unknown[1L], model, .listed(taken), call = call)
  args
}

.listed <- function(x) paste0("'", x, "'", collapse = ", ")

# A required argument of 'model', with the advice of its absence.
.required_argument <- function(args, name, model, advice, call) {
  value <- args[[name]]
  if (is.null(value)) raise("missing", name, sprintf("the \"%s\" model needs it: %s", model, advice),
                            call = call)
  value
}

# At least 'least' nodes for 'model'.
.check_node_count <- function(nodes, least, model, call) {
  if (length(nodes) < least) raise("lgm_too_few_nodes", model, least, length(nodes), call = call)
}

# A single whole number of at least 'least'.
.check_whole <- function(value, arg, least, call) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value != trunc(value) ||
      value < least)
    raise("lgm_whole_number", arg, least, call = call)
  as.integer(value)
}

# The priors of a model: its defaults, each a function that makes it (so
# that a prior constructor runs when a model is built, and only for the
# parameters the user gave no prior), replaced by those the user gave as
# 'prior': one prior (a model of one parameter) or a named list. A given
# prior must be on the parameter's own scale or on any scale; a prior of two
# parameters (pc_matern) stands under the first of them.
.chosen_priors <- function(defaults, given, parameters, kinds, model, call) {
  if (inherits(given, "lgm_prior") && length(parameters) == 1L)
    given <- stats::setNames(list(given), parameters)
  if (!is.null(given) && (!is.list(given) || inherits(given, "lgm_prior") ||
                          is.null(names(given)) || any(!nzchar(names(given))) ||
                          anyDuplicated(names(given))))
    raise("lgm_prior_form", model, .listed(parameters), call = call)
  priors <- stats::setNames(vector("list", length(parameters)), parameters)
  covered <- logical(length(parameters))
  unknown <- setdiff(names(given), parameters)
  if (length(unknown)) raise("lgm_prior_name", unknown[1L], model, .listed(parameters), call = call)
  for (name in intersect(parameters, names(given))) {
    j <- match(name, parameters)
    prior <- given[[name]]
    if (!inherits(prior, "lgm_prior")) raise("lgm_prior_form", model, .listed(parameters), call = call)
    kind <- prior$kind %||% "any"
    if (kind != "any" && kind != kinds[j])
      raise("lgm_prior_kind", name, model, kind, kinds[j], call = call)
    d <- as.integer(prior$dimension %||% 1L)
    if (j + d - 1L > length(parameters)) raise("lgm_prior_dimension", name, d, model, call = call)
    span <- j + seq_len(d) - 1L
    if (any(covered[span]))
      raise("lgm_prior_twice", .listed(parameters[span][covered[span]]), model, call = call)
    priors[[j]] <- prior
    covered[span] <- TRUE
  }
  j <- 1L
  while (j <= length(parameters)) {
    if (!covered[j] && j <= length(defaults) && !is.null(defaults[[j]])) {
      prior <- defaults[[j]]()
      span <- j + seq_len(as.integer(prior$dimension %||% 1L)) - 1L
      # A default over two parameters cannot stand beside a prior given for
      # the second alone.
      if (!any(covered[span])) {
        priors[[j]] <- prior
        covered[span] <- TRUE
      }
    }
    j <- j + 1L
  }
  if (!all(covered))
    raise("lgm_prior_needed", .listed(parameters[!covered]), model, .listed(parameters),
          call = call)
  priors
}

# Starting values: the defaults, replaced by those given as 'start' (a named
# numeric vector on the internal scale).
.chosen_start <- function(defaults, given, parameters, model, call) {
  start <- stats::setNames(as.numeric(defaults), parameters)
  if (is.null(given)) return(start)
  if (!is.numeric(given) || is.null(names(given)) || anyDuplicated(names(given)) ||
      !all(names(given) %in% parameters) || !all(is.finite(given)))
    raise("lgm_start_form", model, .listed(parameters), call = call)
  start[names(given)] <- as.numeric(given)
  start
}

# The user's scale of each kind of internal parameter.
.user_scale <- function(name) {
  switch(name,
         prec = list(name = "precision", from_internal = exp),
         phi = list(name = "phi", from_internal = stats::plogis),
         rho = list(name = "rho", from_internal = function(theta) tanh(theta / 2)),
         range = list(name = "range", from_internal = exp),
         sd = list(name = "sd", from_internal = exp))
}

# ---- Shared pieces of intrinsic models ----------------------------------------

# The structure R scaled so that its constrained marginal variances (under
# the constraints A) have geometric mean 1, when 'scale'; R as it is
# otherwise. Returns the structure and the factor applied.
.scaled_structure <- function(R, A, scale) {
  if (!scale) return(list(S = .symmetric_lower(R), factor = NULL))
  S <- scale_precision(R, constraints = as.matrix(A))
  list(S = .symmetric_lower(S), factor = attr(S, "scaling_factor"))
}

# tr(S_0 dQ/dlog tau) for Q = tau R: the rank of R on the constrained space,
# the number of coordinates less the number of constraints.
.precision_trace <- function(size, constraints) {
  rank <- size - if (is.null(constraints)) 0L else nrow(constraints)
  function(theta) rank
}

# log det of tau S on the constrained space, up to a constant free of
# theta: the rank there times log tau.
.precision_log_det <- function(size, constraints) {
  rank <- size - if (is.null(constraints)) 0L else nrow(constraints)
  function(theta) rank * theta[[1L]]
}

# ---- Graphs -------------------------------------------------------------------

# A graph of the nodes, given as an adjacency matrix (base or Matrix; its
# non-zero entries are the edges, their values the weights) or as a list of
# neighbour index vectors, one per node (an "nb" list; a single 0 means no
# neighbour): checked for size, symmetry, self-loops and weights, and returned
# as a symmetric dgCMatrix of weights in the nodes' order. Names (dimnames, or
# a list's names) that are the nodes in another order put it in theirs.
.graph_adjacency <- function(graph, nodes, model, call) {
  m <- length(nodes)
  if (is.list(graph) && !is.data.frame(graph) && !is(graph, "Matrix")) {
    W <- .neighbour_list_adjacency(graph, model, m, call)
    names <- if (is.null(names(graph))) NULL else as.character(names(graph))
    # An "nb" object always carries region ids ("1", "2", ... unless set):
    # they order the graph only where they are the nodes' names.
    ids <- attr(graph, "region.id")
    if (is.null(names) && !is.null(ids) && setequal(as.character(ids), nodes))
      names <- as.character(ids)
  } else if (is_numeric_matrix(graph, logical = TRUE)) {
    d <- dim(graph)
    if (d[1L] != d[2L]) raise("lgm_graph_square", d[1L], d[2L], call = call)
    if (d[1L] != m) raise("lgm_graph_size", d[1L], model, m, call = call)
    names <- one_set_of_names(dimnames(graph), "graph", call = call)
    W <- as(as(as(graph, "CsparseMatrix"), "dMatrix"), "generalMatrix")
    # Names were read above; symmetry is a matter of the values alone.
    W@Dimnames <- list(NULL, NULL)
    if (!all(is.finite(W@x)) || any(W@x < 0)) raise("lgm_graph_weights", call = call)
    W <- Matrix::drop0(W)
    loops <- which(Matrix::diag(W) != 0)
    if (length(loops)) raise("lgm_graph_self_loop", .node_label(loops[1L], names), call = call)
    if (!isSymmetric(W)) {
      Tm <- as(W - Matrix::t(W), "TsparseMatrix")
      at <- which(Tm@x != 0)[1L]
      raise("lgm_graph_asymmetric", .node_label(Tm@i[at] + 1L, names),
            .node_label(Tm@j[at] + 1L, names), call = call)
    }
  } else {
    raise("lgm_graph_form", call = call)
  }
  W@Dimnames <- list(NULL, NULL)
  .in_node_order(W, names, nodes, "graph", model, call)
}

# A square matrix whose rows and columns are named 'names' (or NULL: taken
# by position), in the order of 'nodes'.
.in_node_order <- function(M, names, nodes, arg, model, call) {
  if (is.null(names) || identical(names, nodes)) return(M)
  at <- match(nodes, names)
  if (anyNA(at) || anyDuplicated(names)) raise("lgm_node_names", arg, model, call = call)
  M[at, at, drop = FALSE]
}

.node_label <- function(k, names) if (is.null(names)) as.character(k) else paste0("\"", names[k], "\"")

# An "nb" list's adjacency matrix (unit weights), checked.
.neighbour_list_adjacency <- function(nb, model, m, call) {
  if (length(nb) != m) raise("lgm_graph_size", length(nb), model, m, call = call)
  lens <- lengths(nb)
  ok <- vapply(nb, function(v) is.numeric(v) && !anyNA(v) && all(v == trunc(v)) &&
                 (identical(as.numeric(v), 0) || all(v >= 1 & v <= m)), NA)
  if (!all(ok)) raise("lgm_graph_neighbours", which(!ok)[1L], m, call = call)
  none <- vapply(nb, function(v) identical(as.numeric(v), 0), NA)
  lens[none] <- 0L
  i <- rep.int(seq_len(m), lens)
  j <- as.integer(unlist(nb[!none]))
  if (length(j) == 0L) j <- integer(0)
  loops <- which(i == j)
  if (length(loops)) raise("lgm_graph_self_loop", .node_label(i[loops[1L]], names(nb)), call = call)
  W <- Matrix::sparseMatrix(i = i, j = j, x = 1, dims = c(m, m))
  W@x[] <- 1  # a neighbour listed twice is one edge
  if (!isSymmetric(W)) {
    Tm <- as(W - Matrix::t(W), "TsparseMatrix")
    at <- which(Tm@x != 0)[1L]
    raise("lgm_graph_asymmetric", .node_label(Tm@i[at] + 1L, names(nb)),
          .node_label(Tm@j[at] + 1L, names(nb)), call = call)
  }
  W
}

# The ICAR structure D - W of a graph's weights, as a symmetric dsCMatrix.
.icar_structure <- function(W) {
  .symmetric_lower(Matrix::Diagonal(x = Matrix::rowSums(W)) - W)
}
