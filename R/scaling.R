# Scaling an intrinsic model's precision so that its constrained marginal
# variances have geometric mean 1: the scaling that makes a precision
# parameter mean the same thing on every graph (BYM2, penalised-complexity
# priors). And the default constraints of such models: one sum-to-zero
# constraint per connected component of the precision's graph.

scale_precision <- function(Q, constraints = NULL, ...) {
  call <- sys.call()
  if (missing(Q)) raise("missing", "Q", "pass the precision matrix", call = call)
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_not_factor(Q, "Q")
  P <- as_precision(Q, "Q")
  M <- P$matrix
  n <- M@Dim[1L]
  # A node without neighbours is replaced below, so its diagonal never
  # reaches a factorization: a negative one must be caught here.
  if (any(P$diagonal < 0))
    not_positive_definite("not_psd", "Q", "a negative diagonal entry", call = call)
  if (!is.null(constraints)) {
    A <- constraint_matrix(constraints, n, P$names)
    v <- covariance_diagonal(constrained_selinv(M, A, P$names, "matrix", call = call, arg = "Q"))
    f <- geometric_mean(v, "the constrained marginal variances", call)
    out <- f * M
    factors <- f
  } else {
    # One sum-to-zero constraint and one scaling factor per connected
    # component; a node without neighbours gets unit precision.
    comp <- graph_components(M)
    size <- tabulate(comp)
    isolated <- size[comp] == 1L
    # The unit precision is set, not added as 1 - Q_jj: beyond 2^53 that
    # difference rounds, and Q_jj + (1 - Q_jj) came back as 0 or 2.
    if (any(isolated)) {
      d <- Matrix::diag(M)
      d[isolated] <- 1
      Matrix::diag(M) <- d
      M@factors <- list()
    }
    groups <- which(size > 1L)
    f_node <- rep(1, n)
    factors <- numeric(0)
    if (length(groups)) {
      A <- as.matrix(sum_to_zero(comp, groups))
      s <- tryCatch(constrained_selinv(M, A, P$names, "matrix", call = call, arg = "Q"),
                    quorvane_null_space_error = function(e) raise("scale_default", "Q", call = call))
      v <- covariance_diagonal(s)
      factors <- vapply(groups, function(g)
        geometric_mean(v[comp == g], "a component's constrained marginal variances", call), 0)
      f_node[!isolated] <- factors[match(comp[!isolated], groups)]
    }
    root <- sqrt(f_node)
    out <- scale_symmetric(M, root)
  }
  out@factors <- list()
  out@Dimnames <- list(P$names, P$names)
  attr(out, "scaling_factor") <- factors
  out
}

# One sum-to-zero constraint per connected component, a single node
# included: the constraints under which an ICAR model on a graph with
# islands and isolated nodes is proper.
component_constraints <- function(Q, ...) {
  if (missing(Q)) raise("missing", "Q", "pass the precision matrix", call = sys.call())
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_not_factor(Q, "Q")
  P <- as_precision(Q, "Q")
  comp <- graph_components(P$matrix)
  A <- sum_to_zero(comp, seq_len(max(comp)))
  if (!is.null(P$names)) A@Dimnames <- list(NULL, P$names)
  A
}

# The sum-to-zero rows of the components 'groups', from each node's
# component number.
sum_to_zero <- function(comp, groups) {
  member <- which(comp %in% groups)
  Matrix::sparseMatrix(i = match(comp[member], groups), j = member, x = 1,
                       dims = c(length(groups), length(comp)))
}

geometric_mean <- function(v, what, call) {
  if (any(v <= 0)) raise("scale_no_variance", what, call = call)
  exp(mean(log(v)))
}
