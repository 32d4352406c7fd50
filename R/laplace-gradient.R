# The exact gradient of laplace()'s log marginal likelihood in the
# hyperparameters of Q (through 'derivatives') and in the family's own
# parameter; the formula and its derivation are at the top of laplace.R.
# Every term is a trace on the pattern where the covariances are known, a
# set of predictor variances, or a solve with the fit's factor: nothing
# dense in n.

laplace_gradient <- function(fit, model, prior, eta, call) {
  fam <- model$family
  has_param <- !is.null(fam$param)
  if (is.null(model$derivatives) && !has_param) return(NULL)
  obs <- model$observed
  eo <- eta[obs]
  d <- fam$derivs(eo)
  v <- predictor_variances(fit, model)
  cvec <- d$d3 * v / 2
  z <- as.vector(covariance_solver(fit)(at_observed_gradient(model, cvec)))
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
  if (has_param) {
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
trace_on_pattern <- function(s, tri, sigma_diag, label, call) {
  diagonal <- tri$i == tri$j
  off <- which(!diagonal)
  v <- entries_if_on_pattern(s, tri$i[off], tri$j[off])
  if (is.null(v)) abort("derivative_pattern", label, call = call)
  sum(tri$x[diagonal] * sigma_diag[tri$i[diagonal]]) + 2 * sum(tri$x[off] * v)
}
