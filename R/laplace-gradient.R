# The exact gradient of laplace()'s log marginal likelihood in the
# hyperparameters of Q (through 'derivatives') and in the family's own
# parameter; the formula and its derivation are at the top of laplace.R.
# Every term is a trace on the pattern where the covariances are known, a
# set of predictor variances, or a solve with the fit's factor: nothing
# dense in n.

laplace_gradient <- function(fit, model, prior, eta, call) {
  fam <- model$family
  has_param <- !is.null(fam$param)
  if (is.null(model$derivatives) && !has_param && is.null(model$local)) return(NULL)
  eo <- model$shape(eta[model$at])
  d <- fam$derivs(eo)
  local <- if (!is.null(model$local)) local_terms(fit, model, d)
  if (is.null(local)) {
    v <- predictor_variances(fit, model)
    cvec <- d$d3 * v / 2
  } else {
    cvec <- local$c
  }
  z <- as.vector(covariance_solver(fit)(at_observed_gradient(model, as.vector(cvec))))
  x <- as.vector(fit$mode)
  mu <- model$mean
  m0 <- prior$centre
  out <- numeric(0)
  if (!is.null(model$derivatives)) {
    sigma_diag <- covariance_diagonal(fit)
    prior_diag <- NULL
    out <- vapply(model$derivatives, function(dq) {
      tri <- dq$entries
      trace0 <- dq$prior_trace
      if (is.null(trace0)) {
        if (is.null(prior_diag)) prior_diag <<- covariance_diagonal(prior$selinv)
        trace0 <- trace_on_pattern(prior$selinv, tri, prior_diag, dq$label, call)
      }
      trace <- trace_on_pattern(fit, tri, sigma_diag, dq$label, call)
      times <- function(u) as.vector(dq$symmetric %*% u)
      trace0 / 2 - trace / 2 - sum((x + m0 - 2 * mu) * times(x - m0)) / 2 -
        sum(z * times(x - mu))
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

# Var(eta_i) under the approximation, for the observed predictors.
predictor_variances <- function(fit, model) {
  if (is.null(model$A)) return(covariance_diagonal(fit)[model$observed])
  as.vector(combination_variances(fit, model$Aobs))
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
  if (!is.null(s$constraints))
    tryCatch(check_trace_along_constraints(s, tri, trace, label, call),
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
