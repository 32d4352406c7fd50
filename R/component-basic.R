## MODELS OF latent(): "iid", "generic", and a user's own component (a
## function of theta); and the one-structure model tau S that most models
## are.

# The model tau S of one structure S (scaled or not) with parameter
# prec = log tau: coef = tau, and its derivative tau. tr(S_0 dQ/dlog tau) is
# the rank of Q on the constrained space.
.precision_component <- function(model, nodes, S, constraints, scaling, args, call) {
  force(call)
  m <- length(nodes)
  new_component(
    model, nodes, m, nodes, .identity_csc(m),
    structures = list(S),
    coef = function(theta) exp(theta[[1L]]),
    coef_jacobian = function(theta) matrix(exp(theta[[1L]]), 1L, 1L),
    parameters = "prec", kinds = "log_precision",
    start = .chosen_start(0, args$start, "prec", model, call),
    user = list(prec = .user_scale("prec")),
    priors = .chosen_priors(list(function() pc_prec(u = 1, alpha = 0.01)), args$prior, "prec",
                            "log_precision", model, call),
    constraints = constraints, prior_trace = .precision_trace(m, constraints),
    log_det = .precision_log_det(m, constraints), scaling = scaling)
}

build_iid <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "iid", character(0), call)
  .precision_component("iid", nodes, Matrix::Diagonal(length(nodes)), NULL, NULL, args, call)
}

# tau C for a fixed structure C (optionally scaled to constrained marginal
# variances of geometric mean 1), proper or made proper by its constraints:
# checked once here, by the selected inverse that the scaling needs anyway.
build_generic <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "generic", c("Q", "constraints", "scale"), call)
  C <- .required_argument(args, "Q", "generic",
                          "pass Q = the structure matrix C of tau C, one row and column per level",
                          call)
  scale <- check_flag(args$scale %||% FALSE, "scale", call = call)
  check_not_factor(C, "Q", call = call)
  P <- as_precision(C, "Q", call = call)
  m <- length(nodes)
  if (P$matrix@Dim[1L] != m)
    raise("lgm_component_size", "Q", P$matrix@Dim[1L], P$matrix@Dim[1L], "generic", m, m, m,
          call = call)
  M <- .in_node_order(P$matrix, P$names, nodes, "Q", "generic", call)
  M <- .symmetric_lower(M)
  A <- constraint_matrix(args$constraints, m, nodes, call = call)
  s <- tryCatch(selinv(M, constraints = A),
                quorvane_singular_error = function(e) NULL,
                quorvane_not_positive_definite_error = function(e) NULL,
                quorvane_null_space_error = function(e) NULL)
  if (is.null(s))
    raise("lgm_generic_singular", if (is.null(A)) "or not positive definite" else
      "on the space its 'constraints' leave", call = call)
  factor <- NULL
  if (scale) {
    v <- marginal_variances(s)
    factor <- geometric_mean(v, "the constrained marginal variances", call)
    M <- factor * M
  }
  .precision_component("generic", nodes, M, A, factor, args, call)
}

# A user's component: 'model' a function(theta) returning list(Q = ,
# derivatives = list(<parameter> = dQ/dtheta_parameter, ...)), theta named
# by the parameters of 'start'. Its pattern is that of Q and the derivatives
# at 'start' (the diagonal always included); each later call is checked
# against it, since the function may return anything.
build_user <- function(nodes, args, call) {
  force(call)
  fun <- args$model
  args$model <- NULL
  args <- .taken_arguments(args, "user", "constraints", call)
  start <- args$start
  if (is.null(start))
    raise("missing", "start", paste0("a component of your own needs its parameters' names and ",
                                     "starting values: pass start = c(name = value, ...)"),
          call = call)
  if (!is.numeric(start) || !length(start) || is.null(names(start)) || any(!nzchar(names(start))) ||
      anyDuplicated(names(start)) || !all(is.finite(start)))
    raise("lgm_start_form", "user", "named as you choose", call = call)
  parameters <- names(start)
  p <- length(parameters)
  m <- length(nodes)
  # The lower entries of one returned matrix, checked.
  entries <- function(M, what, at) {
    if (!is_numeric_matrix(M)) raise("lgm_user_result", .listed(parameters), at, call = call)
    d <- dim(M)
    if (d[1L] != m || d[2L] != m)
      raise("lgm_user_size", what, paste(d, collapse = " x "), at, m, m, call = call)
    M <- as(as(M, "CsparseMatrix"), "dMatrix")
    M@Dimnames <- list(NULL, NULL)
    if (!all(is.finite(M@x))) raise("lgm_user_finite", what, at, call = call)
    if (!is(M, "symmetricMatrix")) {
      if (!isSymmetric(M)) raise("lgm_user_symmetric", what, at, call = call)
      M <- forceSymmetric(M, uplo = "L")
    }
    .lower_entries(M)
  }
  evaluate <- function(theta) {
    theta <- stats::setNames(as.numeric(theta), parameters)
    at <- paste0("c(", paste0(parameters, " = ", signif(theta, 6), collapse = ", "), ")")
    r <- fun(theta)
    d <- if (is.list(r)) r$derivatives else NULL
    if (!is.list(r) || is.null(r$Q) || !is.list(d) || is.null(names(d)) ||
        !setequal(names(d), parameters) || length(d) != p)
      raise("lgm_user_result", .listed(parameters), at, call = call)
    list(at = at, Q = entries(r$Q, "Q", at),
         dQ = lapply(parameters, function(j) entries(d[[j]], sprintf("derivatives$%s", j), at)))
  }
  first <- evaluate(start)
  all <- c(list(first$Q), first$dQ)
  keys <- sort(unique(c(diagonal_keys(m), unlist(lapply(all, function(e) pair_keys(e$i, e$j, m))))))
  stored <- keys_pattern(keys, m)
  pattern <- new("dsCMatrix", p = stored$p, i = stored$i, x = numeric(length(keys)),
                 Dim = c(m, m), uplo = "L")
  # One matrix's entries on the pattern; a non-zero entry off it is refused.
  on_pattern <- function(e, what, at) {
    pos <- match(pair_keys(e$i, e$j, m), keys)
    off <- is.na(pos)
    if (any(e$x[off] != 0)) raise("lgm_user_pattern", what, at, call = call)
    x <- numeric(length(keys))
    x[pos[!off]] <- e$x[!off]
    x
  }
  values <- function(theta) {
    r <- evaluate(theta)
    dq <- vapply(seq_len(p), function(j)
      on_pattern(r$dQ[[j]], sprintf("derivatives$%s", parameters[j]), r$at), numeric(length(keys)))
    dq <- matrix(dq, ncol = p, dimnames = list(NULL, parameters))
    list(q = on_pattern(r$Q, "Q", r$at), dq = dq)
  }
  new_component(
    "user", nodes, m, nodes, .identity_csc(m), pattern = pattern, values = values,
    parameters = parameters, kinds = rep("any", p), start = stats::setNames(as.numeric(start), parameters),
    user = stats::setNames(lapply(parameters, function(j) list(name = j, from_internal = identity)),
                           parameters),
    priors = .chosen_priors(list(), args$prior, parameters, rep("any", p), "user", call),
    constraints = constraint_matrix(args$constraints, m, nodes, call = call))
}
