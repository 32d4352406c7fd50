# Scaling an intrinsic model's precision so that its constrained marginal
# variances have geometric mean 1: the scaling that makes a precision
# parameter mean the same thing on every graph (BYM2, penalised-complexity
# priors).

scale_precision <- function(Q, constraints = NULL, ...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  if (inherits(Q, "selinv") || is(Q, "CHMfactor"))
    arg_error("'Q' must be a precision matrix, not a factor or a \"selinv\" object.")
  P <- as_precision(Q, "Q")
  M <- P$matrix
  n <- M@Dim[1L]
  # A node without neighbours is replaced below, so its diagonal never
  # reaches a factorization: a negative one must be caught here.
  if (any(P$diagonal < 0))
    quorvane_error("'Q' is not positive semi-definite: it has a negative diagonal entry, so it ",
                   "is the precision of no model.", class = "quorvane_not_positive_definite_error")
  if (!is.null(constraints)) {
    s <- selinv(M, constraints = constraints)
    v <- marginal_variances(s)
    # A coordinate that the constraints fix has variance zero, which comes
    # out as rounding of either sign. It is fixed exactly when its unit
    # vector lies in the row space of A, that is when its leverage
    # diag(A' (A A')^-1 A) is 1: a test on A alone, free of the model's scale.
    v[fixed_by_constraints(s$constraints)] <- 0
    f <- geometric_mean(v, "the constrained marginal variances")
    out <- f * M
    factors <- f
  } else {
    # One sum-to-zero constraint and one scaling factor per connected
    # component; a node without neighbours gets unit precision.
    comp <- graph_components(M)
    size <- tabulate(comp)
    isolated <- size[comp] == 1L
    if (any(isolated))
      M <- as(M + Matrix::Diagonal(x = ifelse(isolated, 1 - Matrix::diag(M), 0)), "CsparseMatrix")
    groups <- which(size > 1L)
    f_node <- rep(1, n)
    factors <- numeric(0)
    if (length(groups)) {
      member <- !isolated
      A <- sum_to_zero(comp)
      s <- tryCatch(selinv(M, constraints = A), quorvane_argument_error = function(e) {
        if (!grepl("do not remove the null space", conditionMessage(e), fixed = TRUE)) stop(e)
        arg_error("'Q' has more null directions than its connected components (a random walk ",
                  "of second order, say): the default sum-to-zero constraint per component ",
                  "does not make it proper; pass the model's constraints as 'constraints'.")
      })
      v <- marginal_variances(s)
      factors <- vapply(groups, function(g) geometric_mean(v[comp == g], "a component's constrained marginal variances"), 0)
      f_node[member] <- factors[match(comp[member], groups)]
    }
    root <- sqrt(f_node)
    out <- forceSymmetric(Matrix::Diagonal(x = root) %*% M %*% Matrix::Diagonal(x = root),
                          uplo = "L")
    out <- as(out, "CsparseMatrix")
  }
  out@factors <- list()
  out@Dimnames <- list(P$names, P$names)
  attr(out, "scaling_factor") <- factors
  out
}

# One sum-to-zero constraint per connected component of two or more nodes:
# the usual constraints of an ICAR model on a graph with islands.
component_constraints <- function(Q) {
  if (inherits(Q, "selinv") || is(Q, "CHMfactor"))
    arg_error("'Q' must be a precision matrix, not a factor or a \"selinv\" object.")
  sum_to_zero(graph_components(as_precision(Q, "Q")$matrix))
}

# The sum-to-zero rows, one per component of two or more nodes, from each
# node's component number.
sum_to_zero <- function(comp) {
  size <- tabulate(comp)
  groups <- which(size > 1L)
  member <- which(size[comp] > 1L)
  Matrix::sparseMatrix(i = match(comp[member], groups), j = member, x = 1,
                       dims = c(length(groups), length(comp)))
}

# Coordinates whose unit vector lies in the row space of A (leverage 1).
fixed_by_constraints <- function(A) {
  leverage <- colSums(A * solve(tcrossprod(A), A))
  leverage > 1 - 1e-8
}

geometric_mean <- function(v, what) {
  if (any(v <= 0))
    arg_error("'constraints' leave some coordinates without variance, so ", what,
              " have no geometric mean: constrain the model less.")
  exp(mean(log(v)))
}

# Connected components of the graph of a symmetric matrix's non-zero
# off-diagonal entries, numbered by their smallest node: union by hooking the
# larger of two roots under the smaller, then full path compression, until
# every edge joins one component.
graph_components <- function(M) {
  Tm <- as(M, "TsparseMatrix")
  edge <- Tm@i != Tm@j & Tm@x != 0
  i <- Tm@i[edge] + 1L
  j <- Tm@j[edge] + 1L
  root <- seq_len(M@Dim[1L])
  repeat {
    ri <- root[i]
    rj <- root[j]
    apart <- ri != rj
    if (!any(apart)) break
    root[pmax(ri, rj)[apart]] <- pmin(ri, rj)[apart]
    repeat {
      up <- root[root]
      if (identical(up, root)) break
      root <- up
    }
  }
  match(root, sort(unique(root)))
}
