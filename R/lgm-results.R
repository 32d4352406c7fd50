## METHODS FOR GENERICS: fitted, predict (class "lgm"); and
## latent_summary(), latent_marginals(), hyper_marginals().
##
## Every summary is a mixture over the fit's design (lgm-marginals.R): one
## point for "eb". Rows are in the user's order with the user's names: the
## data's rows for fitted(), newdata's for predict(), the index's nodes for
## latent_summary().

latent_summary <- function(fit, term, ...) {
  call <- sys.call()
  k <- fit_term(fit, term, call, missing(term))
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  m <- fit$moments[[fit$model$components[[k]]$label]]
  mixture_summary(m$mean, m$sd, m$skew, fit$design$weight, fit$quantiles, m$names)
}

latent_marginals <- function(fit, term, points = 101L, ...) {
  call <- sys.call()
  k <- fit_term(fit, term, call, missing(term))
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  points <- check_count(points, "points", call = call)
  m <- fit$moments[[fit$model$components[[k]]$label]]
  w <- fit$design$weight
  out <- lapply(seq_along(m$names), function(q) {
    d <- mixture_density(m$mean[, q], m$sd[, q], m$skew[, q], w, points)
    data.frame(node = m$names[q], x = d$x, density = d$density, stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

# The term's position among the fit's terms, checked.
fit_term <- function(fit, term, call, missing_term) {
  if (!inherits(fit, "lgm")) raise("lgm_object", "fit", deparse1(call[[1L]]), call = call)
  labels <- vapply(fit$model$components, `[[`, "", "label")
  if (missing_term) raise("missing", "term", sprintf("pass one of \"%s\"", paste(labels, collapse = "\", \"")),
                          call = call)
  if (!is.character(term) || length(term) != 1L || !term %in% labels)
    raise("lgm_term_unknown", paste(labels, collapse = "\", \""), call = call)
  match(term, labels)
}

# Each hyperparameter's posterior density on a grid of its internal scale,
# with the same grid on the user scale (the density there by the change of
# variables) and the prior's density where the prior is of that parameter
# alone.
hyper_marginals <- function(fit, ...) {
  call <- sys.call()
  if (!inherits(fit, "lgm")) raise("lgm_object", "fit", "hyper_marginals", call = call)
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  hyper <- fit$model$hyper
  marg <- fit$hyper_marginals
  if (is.null(marg)) {
    marg <- lapply(stats::setNames(seq_along(hyper$names), hyper$names), function(j) {
      m <- fit$hyper$mean[j]
      s <- fit$hyper$sd[j]
      x <- seq(m - 4 * s, m + 4 * s, length.out = 101L)
      list(x = x, density = stats::dnorm(x, m, s))
    })
  }
  out <- lapply(seq_along(hyper$names), function(j) {
    x <- marg[[j]]$x
    f <- hyper$user[[j]]$from_internal
    u <- f(x)
    # d u / d x by central differences of the monotone map.
    h <- 1e-6 * pmax(1, abs(x))
    du <- (f(x + h) - f(x - h)) / (2 * h)
    data.frame(hyperparameter = hyper$names[j], x = x, density = marg[[j]]$density,
               user = u, user_density = marg[[j]]$density / du, prior = prior_density_at(hyper, j, x),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

# The prior density of hyperparameter j at x (internal scale), where a
# prior of that parameter alone stands for it; NA under a joint prior.
prior_density_at <- function(hyper, j, x) {
  for (b in hyper$priors) {
    if (b$at == j && b$dimension == 1L)
      return(vapply(x, function(v) exp(b$prior$log_density(v, b$context)), 0))
  }
  rep(NA_real_, length(x))
}

fitted.lgm <- function(object, type = c("response", "link"), ...) {
  type <- match.arg(type)
  m <- object$moments$predictors
  out <- predictor_mixture(object, m, type)
  if (!is.null(object$model$na.action)) {
    full <- stats::naresid(object$model$na.action, as.matrix(out))
    out <- as.data.frame(full, optional = TRUE)
  }
  out
}

predict.lgm <- function(object, newdata, type = c("link", "response"), ...) {
  call <- sys.call()
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) return(fitted(object, type = type))
  model <- object$model
  tt <- stats::delete.response(model$terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = model$xlevels),
                 error = function(e) raise("lgm_newdata", conditionMessage(e), call = call))
  X <- stats::model.matrix(tt, mf, contrasts.arg = model$contrasts)
  offset <- stats::model.offset(mf)
  if (!is.null(object$call$offset))
    offset <- (if (is.null(offset)) 0 else offset) +
      eval(object$call$offset, newdata, environment(model$formula))
  if (is.null(offset)) offset <- numeric(nrow(X))
  parts <- split_lgm_formula(model$formula, call)
  terms_new <- evaluate_latent(parts$latent, newdata, environment(model$formula), call)
  blocks <- list(methods::as(Matrix::Matrix(X, sparse = TRUE), "generalMatrix"))
  for (k in seq_along(model$components)) {
    cm <- model$components[[k]]
    at <- match(as.character(terms_new[[cm$label]]$index), cm$component$nodes)
    if (anyNA(at)) raise("lgm_newdata_index", cm$label, call = call)
    blocks[[k + 1L]] <- cm$component$projection[at, , drop = FALSE]
  }
  B <- methods::as(methods::as(do.call(cbind, blocks), "generalMatrix"), "CsparseMatrix")
  B@Dimnames <- list(NULL, NULL)
  evs <- object$design$evaluations
  per <- lapply(evs, function(e) point_moments(e$fit, model, object$problem, B, as.vector(offset),
                                               if (object$latent == "gaussian") "gaussian" else "corrected", e$theta))
  m <- list(mean = do.call(rbind, lapply(per, `[[`, "mean")), sd = do.call(rbind, lapply(per, `[[`, "sd")),
            skew = do.call(rbind, lapply(per, `[[`, "skew")), names = row.names(newdata))
  predictor_mixture(object, m, type)
}

# Summaries of predictors from their moments at the design's points: on
# the link scale the mixture itself; on the response scale its quantiles
# mapped by the inverse link, its mean and sd by quadrature of the inverse
# link over each point's skew normal.
predictor_mixture <- function(fit, m, type) {
  w <- fit$design$weight
  out <- mixture_summary(m$mean, m$sd, m$skew, w, fit$quantiles, m$names)
  if (type == "link") return(out)
  f <- inverse_link(fit$family)
  par <- skew_normal_params(m$mean, m$sd, m$skew)
  gh <- gauss_hermite_nodes()
  K <- nrow(m$mean)
  first <- second <- matrix(0, K, ncol(m$mean))
  for (i in seq_along(gh$x)) {
    z <- gh$x[i]
    v <- f(par$xi + par$omega * z)
    a <- gh$w[i] * 2 * stats::pnorm(par$alpha * z)
    first <- first + a * v
    second <- second + a * v^2
  }
  mean <- as.vector(crossprod(w, first))
  out$mean <- mean
  out$sd <- sqrt(pmax(0, as.vector(crossprod(w, second)) - mean^2))
  qcols <- setdiff(names(out), c("mean", "sd"))
  out[qcols] <- lapply(out[qcols], f)
  out
}

inverse_link <- function(kind) switch(kind, poisson = , nbinomial = exp, binomial = stats::plogis,
                                      gaussian = identity)
