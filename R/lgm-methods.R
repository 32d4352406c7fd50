## METHODS FOR GENERICS: print, summary, logLik, nobs, fitted, predict,
## simulate, coef (class "lgm"); and latent_summary().
##
## Every posterior summary here reads the fit's design: with "eb" one theta
## point and its Gaussian approximation. Rows are in the user's order with
## the user's names: the data's rows for fitted(), the index's nodes for
## latent_summary().

print.lgm <- function(x, ...) {
  cat(sprintf("Latent Gaussian model: %s observations (%s), %s latent variables, %d %s\n",
              fmt_count(x$laplace$nobs), x$family, fmt_count(x$model$field$n),
              length(x$theta), plural(length(x$theta), "hyperparameter")))
  cat(sprintf("  %s\n", deparse1(x$formula)))
  cat("Fixed effects:\n")
  print(x$fixed, digits = 4)
  if (length(x$theta)) {
    cat("Hyperparameters (internal scale):\n")
    print(x$hyper, digits = 4)
  }
  cat(sprintf("Log marginal likelihood: %s\n", format(x$loglik, digits = 10)))
  invisible(x)
}

summary.lgm <- function(object, ...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  structure(list(call = object$call, formula = object$formula, family = object$family,
                 fixed = object$fixed, hyper = object$hyper, hyper_user = hyper_user_scale(object),
                 loglik = object$loglik, nobs = object$laplace$nobs, latent = object$model$field$n,
                 design = object$hyper_kind, points = nrow(object$design),
                 evaluations = object$evaluations, seconds = object$seconds),
            class = "summary.lgm")
}

print.summary.lgm <- function(x, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%s observations (%s family), %s latent variables\n", fmt_count(x$nobs), x$family,
              fmt_count(x$latent)))
  cat("\nFixed effects:\n")
  print(x$fixed, digits = 4)
  if (nrow(x$hyper)) {
    cat("\nHyperparameters, internal scale:\n")
    print(x$hyper, digits = 4)
    cat("\nHyperparameters, user scale:\n")
    print(x$hyper_user, digits = 4)
  }
  design <- if (x$design == "eb") "empirical Bayes (the mode of theta)" else x$design
  cat(sprintf("\nDesign: %s, %d %s; %d Laplace %s in %.2f s\n", design, x$points,
              plural(x$points, "point"), x$evaluations, plural(x$evaluations, "evaluation"), x$seconds))
  cat(sprintf("Log marginal likelihood: %s\n", format(x$loglik, digits = 10)))
  invisible(x)
}

# The hyperparameters on the user scale: quantiles through each
# parameter's monotone map, the mean and sd from Gauss-Hermite quadrature
# of the map over theta's marginal.
hyper_user_scale <- function(object) {
  h <- object$hyper
  user <- object$model$hyper$user
  qcols <- setdiff(names(h), c("mean", "sd"))
  rows <- lapply(seq_len(nrow(h)), function(j) {
    f <- user[[j]]$from_internal
    m <- gauss_hermite_moments(f, h$mean[j], h$sd[j])
    c(mean = m[["mean"]], sd = m[["sd"]], stats::setNames(f(unlist(h[j, qcols])), qcols))
  })
  out <- as.data.frame(do.call(rbind, rows), optional = TRUE)
  names(out) <- c("mean", "sd", qcols)
  row.names(out) <- paste0(sub(":.*$", ":", row.names(h)),
                           vapply(user, `[[`, "", "name"))
  out
}

# E f(Z) and sd f(Z) for Z ~ N(mean, sd^2), by 40-point Gauss-Hermite
# quadrature: exact to rounding for the smooth maps used here (exp,
# plogis) over the few sd that carry the mass.
gauss_hermite_moments <- function(f, mean, sd) {
  gh <- gauss_hermite_nodes()
  v <- f(mean + sd * gh$x)
  m <- sum(gh$w * v)
  c(mean = m, sd = sqrt(max(0, sum(gh$w * (v - m)^2))))
}

GAUSS_HERMITE_POINTS <- 40L

# Nodes and weights for E g(Z), Z standard normal (probabilists' form), from
# the Golub-Welsch eigenproblem of the Hermite recurrence.
gauss_hermite_nodes <- function(k = GAUSS_HERMITE_POINTS) {
  J <- matrix(0, k, k)
  off <- sqrt(seq_len(k - 1L))
  J[cbind(1:(k - 1L), 2:k)] <- off
  J[cbind(2:k, 1:(k - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = e$vectors[1L, ]^2)
}

logLik.lgm <- function(object, ...) {
  structure(object$loglik, df = length(object$theta), nobs = object$laplace$nobs, class = "logLik")
}

nobs.lgm <- function(object, ...) object$laplace$nobs

coef.lgm <- function(object, ...) stats::setNames(object$fixed$mean, row.names(object$fixed))

# ---- Latent terms, fitted values and predictions ------------------------------

latent_summary <- function(fit, term, ...) {
  call <- sys.call()
  if (!inherits(fit, "lgm")) raise("lgm_object", "fit", "latent_summary", call = call)
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  labels <- vapply(fit$model$components, `[[`, "", "label")
  if (missing(term)) raise("missing", "term", sprintf("pass one of \"%s\"", paste(labels, collapse = "\", \"")),
                           call = call)
  if (!is.character(term) || length(term) != 1L || !term %in% labels)
    raise("lgm_term_unknown", paste(labels, collapse = "\", \""), call = call)
  k <- match(term, labels)
  comp <- fit$model$components[[k]]$component
  field <- fit$model$field
  cols <- field$first[k] + seq_len(comp$size)
  B <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0),
                            dims = c(length(comp$nodes), field$n))
  B[, cols] <- comp$projection
  predictor_summary(fit, B, numeric(length(comp$nodes)), comp$nodes)
}

# Mean, sd and quantiles of B x + offset under the fit's design.
predictor_summary <- function(fit, B, offset, names, type = "link") {
  lap <- fit$laplace
  mean <- as.vector(B %*% lap$mode) + offset
  sd <- sqrt(pmax(0, as.vector(combination_variances(lap, B))))
  if (type == "link") return(gaussian_summary(mean, sd, fit$quantiles, names))
  f <- inverse_link(fit$family)
  out <- gaussian_summary(mean, sd, fit$quantiles, names)
  moments <- vapply(seq_along(mean), function(i) gauss_hermite_moments(f, mean[i], sd[i]), numeric(2))
  out$mean <- moments[1L, ]
  out$sd <- moments[2L, ]
  qcols <- setdiff(names(out), c("mean", "sd"))
  out[qcols] <- lapply(out[qcols], f)
  out
}

inverse_link <- function(kind) switch(kind, poisson = , nbinomial = exp, binomial = stats::plogis,
                                      gaussian = identity)

fitted.lgm <- function(object, type = c("response", "link"), ...) {
  type <- match.arg(type)
  field <- object$model$field
  rows <- object$model$rows
  out <- predictor_summary(object, field$A, object$model$offset, rows, type)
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
    index <- terms_new[[cm$label]]$index
    at <- if (is.factor(index)) match(as.character(index), cm$component$nodes)
          else match(as.character(index), cm$component$nodes)
    if (anyNA(at)) raise("lgm_newdata_index", cm$label, call = call)
    blocks[[k + 1L]] <- cm$component$projection[at, , drop = FALSE]
  }
  B <- methods::as(methods::as(do.call(cbind, blocks), "generalMatrix"), "CsparseMatrix")
  B@Dimnames <- list(NULL, NULL)
  predictor_summary(object, B, as.vector(offset), row.names(newdata), type)
}

simulate.lgm <- function(object, nsim = 1, seed = NULL, ...) {
  call <- sys.call()
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  draws <- simulate(object$laplace, nsim = nsim, seed = seed)
  row.names(draws) <- object$model$field$names
  draws
}
