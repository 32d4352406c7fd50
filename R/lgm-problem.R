## The problem of an lgm() model, built once and evaluated at each theta.
##
## Everything that does not depend on theta (the checks, the stacked field,
## the projector, the constraints, the pattern of Q and of each dQ/dtheta_j)
## is made once by lgm_problem(). Its evaluate(theta) sets Q(theta)'s stored
## entries by one concatenation of the components' values, each derivative's
## entries in its term's block, and fits the Laplace approximation warm from
## the mode of the nearest theta evaluated before, on the symbolic analysis
## that fit made. It returns
##
##   value     log p~(y | theta) + log p(theta)   (the Laplace value plus the priors)
##   gradient  its exact gradient in theta (the priors' in closed form)
##   fit       the laplace() fit at theta (the Gaussian approximation)
##
# Because each evaluation starts from its nearest neighbour's mode, a set of
# theta points (a design) can be evaluated in any order.

lgm_problem <- function(model, control, call) {
  field <- model$field
  hyper <- model$hyper
  comps <- model$components
  n_par <- length(hyper$names)
  owner <- hyper$owner
  n_terms <- length(comps)
  # The derivatives' matrices: each on the stacked pattern, zero outside its
  # term's block.
  zero <- field$template
  deriv_at <- lapply(seq_len(n_par), function(j) {
    k <- owner[j]
    if (k > n_terms) NULL else field$at[[k + 1L]]
  })
  family_of <- function(theta) {
    kind <- model$family_kind
    if (is.null(hyper$family)) return(kind)
    value <- exp(theta[[hyper$family]])
    if (kind == "gaussian") laplace_family("gaussian", precision = value)
    else laplace_family("nbinomial", size = value)
  }
  args0 <- list(y = model$y, A = field$A, offset = model$offset, weights = model$weights,
                constraints = field$constraints, e = NULL, mean = NULL, start = NULL,
                control = control$laplace)
  cache <- new.env(parent = emptyenv())
  cache$points <- list()
  cache$evaluations <- 0L

  at_theta <- function(theta) {
    Q <- field$template
    x <- field$fixed_values
    derivs <- vector("list", n_par)
    traces <- rep(NA_real_, n_par)
    pos <- 0L
    for (k in seq_len(n_terms)) {
      comp <- comps[[k]]$component
      np <- length(comp$parameters)
      th <- theta[pos + seq_len(np)]
      names(th) <- comp$parameters
      v <- comp$values(th)
      x <- c(x, v$q)
      tr <- if (is.null(comp$prior_trace)) NULL else comp$prior_trace(th)
      for (j in seq_len(np)) {
        d <- zero
        d@x[deriv_at[[pos + j]]] <- v$dq[, j]
        derivs[[pos + j]] <- if (is.null(tr)) d else list(dQ = d, prior_trace = tr[[j]])
      }
      pos <- pos + np
    }
    Q@x <- x
    names(derivs) <- hyper$names
    derivs <- derivs[seq_len(pos)]
    list(Q = Q, derivatives = if (pos) derivs else NULL)
  }

  prior_value <- function(theta) {
    value <- 0
    gradient <- numeric(n_par)
    for (b in hyper$priors) {
      at <- b$at + seq_len(b$dimension) - 1L
      value <- value + b$prior$log_density(theta[at], b$context)
      gradient[at] <- gradient[at] + b$prior$gradient(theta[at], b$context)
    }
    list(value = value, gradient = gradient)
  }

  # The mode of the evaluated theta nearest to 'theta' (in the internal
  # scale), for a warm start.
  nearest <- function(theta) {
    if (!length(cache$points)) return(NULL)
    d <- vapply(cache$points, function(pt) sum((pt$theta - theta)^2), 0)
    cache$points[[which.min(d)]]$fit
  }

  # 'from': a fit to start from instead of the nearest one (a design's
  # points all start from the mode's fit, so that each point's bits do not
  # depend on the order, or the process, they are evaluated in).
  # 'gradient = FALSE': the value and the Gaussian approximation only (a
  # design's points need no gradient, and skip its traces' cost and their
  # refusal where the covariance is too ill-conditioned for them).
  evaluate <- function(theta, keep = TRUE, from = NULL, gradient = TRUE) {
    theta <- as.double(theta)
    names(theta) <- hyper$names
    qd <- at_theta(theta)
    args <- c(list(Q = qd$Q, family = family_of(theta),
                   derivatives = if (gradient) qd$derivatives), args0)
    near <- if (is.null(from)) nearest(theta) else from
    reuse <- NULL
    if (!is.null(near)) {
      reuse <- near$reuse
      reuse$mode <- as.vector(near$mode)
      reuse$structure$factor <- reuse$fit_factor
    }
    fit <- fit_laplace(args, reuse, call)
    cache$evaluations <- cache$evaluations + 1L
    pr <- prior_value(theta)
    g <- if (gradient) laplace_theta_gradient(fit, theta, hyper, model$family_kind) else NA_real_
    out <- list(theta = theta, value = fit$loglik + pr$value, gradient = g + pr$gradient,
                loglik = fit$loglik, prior = pr$value, fit = fit)
    if (keep) cache$points[[length(cache$points) + 1L]] <- list(theta = theta, fit = fit)
    if (isTRUE(control$progress))
      message(sprintf("lgm(): evaluation %d at theta = (%s): %s", cache$evaluations,
                      paste(format(theta, digits = 6), collapse = ", "),
                      format(out$value, digits = 12)))
    out
  }
  # The third derivatives of the log-likelihood of the observed predictors
  # at theta (the family's parameter is one of the hyperparameters).
  bound_family <- function(theta) {
    fam <- family_of(theta)
    if (!inherits(fam, "laplace_family")) fam <- laplace_family(fam)
    bind_family(fam, model$y, model$weights, model$t, call)
  }
  third_derivative <- function(theta, eta_observed) bound_family(theta)$derivs(eta_observed)$d3
  # The log-likelihood at the predictor eta of every row.
  observed_loglik <- function(theta, eta) {
    b <- bound_family(theta)
    sum(b$terms(eta[b$observed]))
  }
  # The Laplace value log p~(y | theta, x_j = v) of the model with one
  # coordinate fixed, from the fit 'from' (its pattern's analysis), for the
  # Laplace approximation of x_j's marginal.
  fixed_coordinate_value <- function(theta, from, j, v) {
    theta <- stats::setNames(as.double(theta), hyper$names)
    # A model of one coordinate, fixed, is its likelihood there.
    if (field$n == 1L) return(observed_loglik(theta, as.vector(field$A %*% v) + model$offset))
    qd <- at_theta(theta)
    row <- Matrix::sparseMatrix(i = 1L, j = j, x = 1, dims = c(1L, field$n))
    cons <- if (is.null(field$constraints)) row else rbind(field$constraints, row)
    args <- c(list(Q = qd$Q, family = family_of(theta), derivatives = NULL), args0)
    args$constraints <- cons
    args$e <- c(numeric(nrow(cons) - 1L), v)
    reuse <- from$reuse
    reuse$mode <- as.vector(from$mode)
    reuse$mode[j] <- v
    reuse$structure$factor <- reuse$fit_factor
    fit_laplace(args, reuse, call)$loglik
  }
  forget <- function() cache$points <- list()
  list(evaluate = evaluate, prior = prior_value, model = model, hyper = hyper,
       third_derivative = third_derivative, fixed_coordinate_value = fixed_coordinate_value,
       forget = forget,
       evaluations = function() cache$evaluations)
}

# The Laplace fit's gradient in theta: its derivatives are named by the
# hyperparameters; the family's own parameter psi = exp(theta_f) comes last,
# in psi itself, so it is scaled by psi.
laplace_theta_gradient <- function(fit, theta, hyper, kind) {
  g <- numeric(length(theta))
  names(g) <- hyper$names
  got <- fit$gradient
  in_q <- intersect(names(got), hyper$names)
  g[in_q] <- got[in_q]
  if (!is.null(hyper$family)) {
    psi <- FAMILY_HYPER[[kind]]$family_parameter
    g[[hyper$family]] <- got[[psi]] * exp(theta[[hyper$family]])
  }
  g
}
