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
  # The closures below live in the fit and travel to every worker of a
  # parallel design: an unforced argument would keep lgm()'s whole frame
  # (the data, the mode's fits, the design) alive with them.
  force(control)
  force(call)
  field <- model$field
  hyper <- model$hyper
  comps <- model$components
  n_par <- length(hyper$names)
  owner <- hyper$owner
  n_terms <- length(comps)
  # The derivatives' matrices: each on the stacked pattern, zero outside its
  # term's block.
  zero <- field$template
  # dQ/dtheta_j lives in its term's block of the stacked entries.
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
  # The kept points' thetas, one row each, for nearest().
  cache$thetas <- NULL
  cache$evaluations <- 0L

  # Q(theta)'s stored entries, each dQ/dtheta_j's values in its term's
  # block, the components' prior traces, and the sum of their log_det()
  # (NA where a component has none).
  values_at <- function(theta) {
    x <- field$fixed_values
    dq <- vector("list", n_par)
    traces <- vector("list", n_par)
    log_det <- 0
    pos <- 0L
    for (k in seq_len(n_terms)) {
      comp <- comps[[k]]$component
      np <- length(comp$parameters)
      th <- theta[pos + seq_len(np)]
      names(th) <- comp$parameters
      v <- comp$values(th)
      x <- c(x, v$q)
      tr <- if (is.null(comp$prior_trace)) NULL else comp$prior_trace(th)
      log_det <- log_det + if (is.null(comp$log_det)) NA_real_ else comp$log_det(th)
      for (j in seq_len(np)) {
        dq[[pos + j]] <- v$dq[, j]
        if (!is.null(tr)) traces[[pos + j]] <- tr[[j]]
      }
      pos <- pos + np
    }
    list(x = x, dq = dq[seq_len(pos)], traces = traces[seq_len(pos)], log_det = log_det)
  }

  at_theta <- function(theta, v = values_at(theta)) {
    Q <- with_values(field$template, v$x)
    derivs <- lapply(seq_along(v$dq), function(j) {
      d <- with_values(zero, replace(zero@x, deriv_at[[j]], v$dq[[j]]))
      if (is.null(v$traces[[j]])) d else list(dQ = d, prior_trace = v$traces[[j]])
    })
    names(derivs) <- hyper$names[seq_along(v$dq)]
    list(Q = Q, derivatives = if (length(derivs)) derivs else NULL)
  }

  # After the first evaluation, laplace()'s checked model is kept and only
  # its values are set at each theta (Q, Q's lower triangle and each
  # derivative's entries on the stacked pattern, the family where it has a
  # hyperparameter), with H's pattern and analysis: nothing is checked or
  # searched again. It is kept only where setting the values gives the
  # model that the checks build, bit for bit, at the first theta.
  fast <- NULL
  rows <- field$template@i + 1L
  cols <- rep.int(seq_len(field$template@Dim[1L]), diff(field$template@p))
  # The checks keep a derivative without the coordinates' names.
  unnamed <- zero
  unnamed@Dimnames <- list(NULL, NULL)
  model_at <- function(theta, v, qd) {
    m <- fast$model
    m$Q <- with_values(m$Q, v$x)
    m$Ql <- with_values(m$Ql, v$x)
    m$derivatives <- lapply(seq_along(v$dq), function(j) {
      d <- with_values(unnamed, (if (is.list(qd$derivatives[[j]])) qd$derivatives[[j]]$dQ else
        qd$derivatives[[j]])@x)
      keep <- d@x != 0
      # 'at': the entries' places in Q's lower pattern, so that the
      # gradient finds them among H's without a search.
      list(entries = list(i = rows[keep], j = cols[keep], x = d@x[keep], matrix = d,
                          at = which(keep)),
           prior_trace = v$traces[[j]], label = fast$labels[[j]], symmetric = d)
    })
    if (length(v$dq)) names(m$derivatives) <- hyper$names[seq_along(v$dq)] else m$derivatives <- NULL
    if (!is.null(hyper$family)) {
      m$family_spec <- as_laplace_family(family_of(theta), call)
      m$family <- bind_family(m$family_spec, model$y, model$weights, m$t, call, h = m$h)
    }
    m
  }
  make_fast <- function(theta, v, qd, model0, fit) {
    fast <<- list(model = model0, labels = sprintf("derivatives$%s", hyper$names[seq_along(v$dq)]))
    m <- model_at(theta, v, qd)
    unplaced <- lapply(m$derivatives, function(d) {
      d$entries$at <- NULL
      d
    })
    same <- identical(m$Q, model0$Q) && identical(m$Ql, model0$Ql) &&
      identical(unplaced, model0$derivatives) && model0$h == 1L && is.null(model0$local)
    if (!same) {
      fast <<- NULL
      return()
    }
    fast$structure <<- fit$reuse$structure
    fast$structure$factor <<- NULL
    # The prior's log density at x is c + 1/2 sum_k log_det_k(theta) -
    # 1/2 x'Q x (mean 0, constraints with right-hand side 0: the centre is
    # 0), where every component has its log-determinant and its trace in
    # closed form: c comes from the prior's density at its centre at the
    # first theta, by the route laplace() takes. Otherwise each theta takes
    # that route.
    closed <- !is.na(v$log_det) && all(!vapply(v$traces, is.null, NA)) &&
      all(model0$mean == 0) && (is.null(model0$e) || all(model0$e == 0))
    if (closed)
      fast$prior_constant <<- fit$reuse$prior$log_density(model0$mean) - v$log_det / 2
  }
  closed_prior <- function(model, v) {
    at_centre <- fast$prior_constant + v$log_det / 2
    Q <- model$Q
    mu <- model$mean
    list(log_density = function(x) at_centre - sum(x * dense_values(Q %*% x)) / 2,
         selinv = NULL, centre = mu, key = NULL)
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
  # rowSums() adds each row's squares in extended precision in column
  # order, as sum() does, at the cost of one call for every point.
  nearest <- function(theta) {
    if (!length(cache$points)) return(NULL)
    d <- rowSums((cache$thetas - rep(theta, each = nrow(cache$thetas)))^2)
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
    v <- values_at(theta)
    qd <- at_theta(theta, v)
    args <- c(list(Q = qd$Q, family = family_of(theta),
                   derivatives = if (gradient) qd$derivatives), args0)
    near <- if (is.null(from)) nearest(theta) else from
    reuse <- NULL
    if (!is.null(near)) {
      reuse <- near$reuse
      reuse$mode <- as.vector(near$mode)
      reuse$structure$factor <- reuse$fit_factor
    }
    if (is.null(fast)) {
      model0 <- laplace_model(args, call)
      fit <- fit_laplace_model(model0, args, reuse, call)
      make_fast(theta, v, qd, model0, fit)
    } else {
      model1 <- model_at(theta, v, qd)
      if (!gradient) model1$derivatives <- NULL
      structure <- fast$structure
      structure$factor <- reuse$fit_factor
      prior <- if (!is.null(fast$prior_constant)) closed_prior(model1, v)
      fit <- fit_laplace_model(model1, args, reuse, call, structure = structure, prior = prior)
    }
    cache$evaluations <- cache$evaluations + 1L
    pr <- prior_value(theta)
    g <- if (gradient) laplace_theta_gradient(fit, theta, hyper, model$family_kind) else NA_real_
    out <- list(theta = theta, value = fit$loglik + pr$value, gradient = g + pr$gradient,
                loglik = fit$loglik, prior = pr$value, fit = fit)
    if (keep) {
      cache$points[[length(cache$points) + 1L]] <- list(theta = theta, fit = fit)
      cache$thetas <- rbind(cache$thetas, theta, deparse.level = 0L)
    }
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
  forget <- function() {
    cache$points <- list()
    cache$thetas <- NULL
  }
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
