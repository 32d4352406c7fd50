# The exact gradient of laplace()'s log marginal likelihood in the
# hyperparameters of Q (through 'derivatives') and in the family's own
# parameter; the formula and its derivation are at the top of laplace.R.
# Every term is a trace on the pattern where the covariances are known, a
# set of predictor variances, or a solve with the fit's factor: nothing
# dense in n.

laplace_gradient <- function(fit, model, prior, eta, call, structure) {
  fam <- model$family
  has_param <- !is.null(fam$param)
  if (is.null(model$derivatives) && !has_param && is.null(model$local)) return(NULL)
  eo <- model$shape(eta[model$at])
  d <- fam$derivs(eo)
  on_h <- h_covariances(fit, structure)
  local <- if (!is.null(model$local)) local_terms(fit, model, d)
  if (is.null(local)) {
    v <- predictor_variances(fit, model, structure, on_h)
    cvec <- d$d3 * v / 2
  } else {
    cvec <- local$c
  }
  z <- as.vector(fit_solver(fit)(at_observed_gradient(model, as.vector(cvec))))
  x <- as.vector(fit$mode)
  mu <- model$mean
  m0 <- prior$centre
  out <- numeric(0)
  if (!is.null(model$derivatives)) {
    sigma_diag <- NULL
    prior_diag <- NULL
    out <- vapply(model$derivatives, function(dq) {
      tri <- dq$entries
      trace0 <- dq$prior_trace
      if (is.null(trace0)) {
        if (is.null(prior_diag)) prior_diag <<- covariance_diagonal(prior$selinv)
        trace0 <- trace_on_pattern(prior$selinv, tri, prior_diag, dq$label, call)
      }
      trace <- trace_on_h(fit, tri, structure, on_h, dq$label, call)
      if (is.null(trace)) {
        if (is.null(sigma_diag)) sigma_diag <<- covariance_diagonal(fit)
        trace <- trace_on_pattern(fit, tri, sigma_diag, dq$label, call)
      }
      times <- function(u) dense_values(dq$symmetric %*% u)
      # The prior's centre is its mean wherever the constraints hold at the
      # mean (always in the model layer): one product serves both terms.
      at_centre <- times(x - m0)
      trace0 / 2 - trace / 2 - sum((x + m0 - 2 * mu) * at_centre) / 2 -
        sum(z * (if (identical(m0, mu)) at_centre else times(x - mu)))
    }, numeric(1))
  }
  if (!is.null(local)) out <- c(out, design_gradient(model, d, local, x, z))
  if (has_param) {
    obs <- model$observed
    p <- fam$param(eo)
    Az <- if (is.null(model$A)) z[obs] else as.vector(model$Aobs %*% z)
    value <- sum(p$d0) + sum(v * p$d2) / 2 + sum(Az * p$d1)
    out <- c(out, stats::setNames(value, names(model$family_spec$parameter)))
  }
  out
}

# Sigma %*% B for the fit. Under constraints Sigma_base is the inverse of
# H's free part (the coordinates left when the pins are taken out, in their
# order), whose CHOLMOD factor the fit keeps: solved with it, without
# building the factor's matrix and its transpose for one solve.
fit_solver <- function(fit) {
  F <- fit$analysis$factor
  pins <- fit$pinned
  n <- fit$dimension
  lr <- fit$lowrank
  if (is.null(lr) || !length(pins) || !inherits(F, "CHMfactor") || F@Dim[1L] != n - length(pins))
    return(covariance_solver(fit))
  free <- setdiff(seq_len(n), pins)
  function(B) {
    B <- as.matrix(B)
    out <- matrix(0, n, ncol(B))
    out[free, ] <- solve_factor(F, B[free, , drop = FALSE])
    out + lr$U %*% (lr$M %*% crossprod(lr$U, B))
  }
}

# The fit's covariances at every stored entry of H's lower pattern, read in
# one pass when first asked for: the predictors' variances and the traces
# of dQ/dtheta (whose entries lie on Q's pattern, inside H's) are sums of
# them. NULL where H's pattern is not all where the covariance is known.
# part = "low": the low-rank term's part of each (NULL without
# constraints), which the traces' test of cancellation reads.
h_covariances <- function(fit, structure) {
  known <- NULL
  function(part = "v") {
    if (is.null(known)) {
      base <- tryCatch(entries_in_chunks(fit, structure$rows, structure$cols, base_entries),
                       quorvane_pattern_error = function(e) NULL)
      low <- if (!is.null(base) && !is.null(fit$lowrank))
        lowrank_entries(fit$lowrank, structure$rows, structure$cols)
      known <<- list(v = if (is.null(low)) base else base + low, low = low)
    }
    known[[part]]
  }
}

# Var(eta_i) under the approximation, for the observed predictors: from the
# covariances on H's pattern, which holds every pair of coordinates a row of
# A joins, else by combination_variances(). Under constraints a row along
# their row space loses digits to the cancellation of the covariance's two
# terms and is taken again off it, as combination_variances() takes it; rows
# that share no coordinate with a constraint have no part along it.
predictor_variances <- function(fit, model, structure, on_h) {
  if (is.null(model$A)) return(covariance_diagonal(fit)[model$observed])
  sigma <- if (is.null(model$local) && !is.null(structure$At)) on_h()
  if (is.null(sigma)) return(as.vector(combination_variances(fit, model$Aobs)))
  v <- dense_values(Matrix::crossprod(structure$C2, sigma))
  if (!is.null(fit$constraints) && !isFALSE(structure$along))
    v <- variances_along_constraints(fit, structure$At, v)
  v
}

# tr(Sigma B) for B given by its lower entries, from the covariances on H's
# pattern: the entries' places among H's come from Q's (tri$at, set by a
# caller that knows them) or from their keys. NULL where an entry is off
# H's pattern, for trace_on_pattern() to read the factor's wider one.
trace_on_h <- function(fit, tri, structure, on_h, label, call) {
  sigma <- on_h()
  if (is.null(sigma)) return(NULL)
  at <- if (!is.null(tri$at)) structure$q_at[tri$at] else
    match((tri$j - 1) * as.double(structure$n) + (tri$i - 1), structure$keys)
  if (anyNA(at)) return(NULL)
  diagonal <- tri$i == tri$j
  off <- !diagonal
  s <- sigma[at]
  trace <- sum(tri$x[diagonal] * s[diagonal]) + 2 * sum(tri$x[off] * s[off])
  if (!is.null(fit$constraints)) {
    # The low-rank term's part of the trace, at the same pairs: where it
    # and the whole nearly cancel, B lies along the constraints' row space
    # (check_trace_along_constraints()'s test, with the low-rank part read
    # off the same entries instead of a product with B).
    low <- on_h("low")[at]
    low <- sum(tri$x[diagonal] * low[diagonal]) + 2 * sum(tri$x[off] * low[off])
    loss <- max(fit$accuracy, .Machine$double.eps) * (abs(trace - low) + abs(low)) / abs(trace)
    if (is.nan(loss) || loss > TRACE_LOSS_LIMIT)
      raise("derivative_along_constraints", label, label, class = "quorvane_accuracy_error",
            call = call)
  }
  trace
}

# tr(Sigma B) for B given by its lower entries (symmetric_lower_entries()).
# Under constraints its two terms cancel where B lies along the
# constraints' row space: refused there, as trace_product() refuses it,
# rather than a gradient with its digits lost.
trace_on_pattern <- function(s, tri, sigma_diag, label, call) {
  diagonal <- tri$i == tri$j
  off <- which(!diagonal)
  v <- entries_if_on_pattern(s, tri$i[off], tri$j[off])
  if (is.null(v)) raise("derivative_pattern", label, call = call)
  trace <- sum(tri$x[diagonal] * sigma_diag[tri$i[diagonal]]) + 2 * sum(tri$x[off] * v)
  terms <- sum(abs(tri$x[diagonal] * sigma_diag[tri$i[diagonal]])) + 2 * sum(abs(tri$x[off] * v))
  if (!is.null(s$constraints))
    tryCatch(check_trace_along_constraints(s, tri, trace, label, call, terms),
             quorvane_accuracy_error = function(e)
               raise("derivative_along_constraints", label, label,
                     class = "quorvane_accuracy_error", call = call))
  trace
}

# For the local form (h predictors per observation through a shared design
# Lambda): the posterior covariances V_i of each observation's predictors
# and the curvature-weighted trace F = sum_i C_i Lambda S_i from
# local_contractions(), and c_i[u] = 1/2 sum_{r,s} V_i[r, s] T_i[r, s, u]
# with T_i the third derivatives of l_i: the contraction that the mode's
# derivative meets through W.
local_terms <- function(fit, model, d) {
  h <- model$h
  t <- nrow(model$local$index)
  C <- -array(d$d2, c(t, h, h))
  lc <- local_contractions(fit, model$local$index, model$local$design, C)
  V <- array(lc$Q, c(t, h, h))
  d3 <- array(d$d3, c(t, h, h, h))
  cm <- matrix(0, t, h)
  for (r in seq_len(h)) for (s in seq_len(h)) cm <- cm + V[, r, s] * matrix(d3[, r, s, ], t, h)
  list(c = cm / 2, C = C, trace = lc$factor_trace)
}

# The gradient in the design Lambda (h x o), entry by entry: with
# xl[i, l] = x^[index[i, l]], zl likewise for z, and l', C = -l'' per
# observation,
#   sum_i (l'_i + c_i - C_i Lambda zl_i) xl_i' + l'_i zl_i' - F,
# from l(eta^) directly, the trace of H's direct dependence on Lambda (F),
# and the mode's own derivative through l' and through W.
design_gradient <- function(model, d, local, x, z) {
  h <- model$h
  index <- model$local$index
  design <- model$local$design
  t <- nrow(index)
  d1 <- matrix(d$d1, t, h)
  xl <- matrix(x[index], t)
  zl <- matrix(z[index], t)
  lz <- zl %*% t(design)
  Clz <- matrix(0, t, h)
  for (r in seq_len(h)) for (s in seq_len(h)) Clz[, r] <- Clz[, r] + local$C[, r, s] * lz[, s]
  G <- crossprod(d1 + local$c - Clz, xl) + crossprod(d1, zl) - local$trace
  stats::setNames(as.vector(G), sprintf("design[%d,%d]", row(G), col(G)))
}
