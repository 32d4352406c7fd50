## lgm(): a latent Gaussian model from one formula, fitted by empirical
## Bayes. The model and its problem are built once (lgm-model.R,
## lgm-problem.R); the hyperparameters' mode maximises
##
##   log p~(y | theta) + log p(theta)
##
## (the Laplace approximation of laplace() plus the priors, on the internal
## scale) by BFGS with the exact gradient, polished by Newton steps on the
## Hessian from central differences of that gradient. The fit holds its
## design: the theta points it integrates over, with their weights (one
## point, weight 1, for "eb"), and the Laplace fit at each.

LGM_CONTROL <- list(progress = FALSE, maxit = 200L, step = 1e-4, quantiles = c(0.025, 0.5, 0.975),
                    latent = "corrected", laplace = list())

# Newton polishing stops when a step moves every internal hyperparameter by
# less than this: far below any posterior sd, and above the rounding of a
# difference Hessian's step.
POLISH_TOLERANCE <- 1e-8

lgm <- function(formula, family = "gaussian", data = NULL, weights = NULL, offset = NULL,
                priors = list(), fixed = list(precision = 0.001),
                hyper = c("auto", "grid", "ccd", "eb"), control = list()) {
  call <- sys.call()
  started <- proc.time()[["elapsed"]]
  if (missing(formula)) raise("missing", "formula", "pass a formula such as y ~ x + latent(i, model = \"iid\")",
                              call = call)
  hyper <- check_choice(hyper, c("auto", "grid", "ccd", "eb"), "hyper", call = call)
  ctl <- lgm_control(control, call)
  mf_call <- match.call(expand.dots = FALSE)
  mf_call <- mf_call[c(1L, match(c("formula", "data", "weights", "offset"), names(mf_call), 0L))]
  model <- lgm_model(mf_call, formula, family, data, priors, fixed, call, parent.frame())
  problem <- lgm_problem(model, ctl, call)
  mode <- lgm_mode(problem, ctl, call)
  design <- lgm_design(problem, mode, design_kind(hyper, length(mode$theta)), ctl, call)
  new_lgm(model, problem, mode, design, ctl, call, started)
}

lgm_control <- function(control, call) {
  if (!is.list(control) || (length(control) && (is.null(names(control)) || any(!nzchar(names(control))))))
    raise("lgm_control_form", call = call)
  if (anyDuplicated(names(control))) raise("lgm_control_duplicated", names(control)[anyDuplicated(names(control))],
                                           call = call)
  unknown <- setdiff(names(control), names(LGM_CONTROL))
  if (length(unknown)) raise("lgm_control_unknown", unknown[1L], paste(names(LGM_CONTROL), collapse = "', '"),
                             call = call)
  ctl <- LGM_CONTROL
  ctl[names(control)] <- control
  ctl$progress <- check_flag(ctl$progress, "control$progress", call = call)
  ctl$maxit <- check_count(ctl$maxit, "control$maxit", call = call)
  if (!is.numeric(ctl$step) || length(ctl$step) != 1L || !is.finite(ctl$step) || ctl$step <= 0 ||
      ctl$step > 0.1)
    raise("lgm_control_step", call = call)
  q <- ctl$quantiles
  if (!is.numeric(q) || !length(q) || anyNA(q) || any(q <= 0 | q >= 1))
    raise("lgm_control_quantiles", call = call)
  if (!is.list(ctl$laplace)) raise("lgm_control_laplace", call = call)
  ctl$latent <- check_choice(ctl$latent, c("corrected", "gaussian", "laplace"), "control$latent",
                             call = call)
  ctl
}

# ---- The mode of the hyperparameters ----------------------------------------

# How the Laplace approximation can fail at a theta that is no fault of the
# user's input: no convergence, a posterior curvature that is not positive
# definite, or a covariance too ill-conditioned there for its traces to
# keep their digits (a BYM2 term with its mixing parameter at 1 to
# rounding, say), or a null direction lost to rounding. A design leaves such
# a point out where it lies in its tail.
THETA_FAILURES <- c("quorvane_convergence_error", "quorvane_not_positive_definite_error",
                    "quorvane_accuracy_error", "quorvane_singular_error", "quorvane_null_space_error")

lgm_mode <- function(problem, ctl, call) {
  hyper <- problem$hyper
  last <- NULL
  failed <- 0L
  # One evaluation serves optim()'s value and gradient at the same theta; a
  # theta where the evaluation fails is one the search backs off from (an
  # infinite value), never its answer. Away from the start, any error is
  # such a failure: BFGS's first step is the raw gradient, thousands of
  # units on a large data set, and at exp(1000) a precision overflows, a
  # constrained null direction is lost to rounding, a family's parameter
  # is refused as infinite. At the start (and wherever a result is kept,
  # 'strict') the same errors are the user's model's, and raised.
  at <- function(theta, strict = FALSE) {
    if (!is.null(last) && identical(last$theta_in, theta)) return(last)
    e <- if (strict) problem$evaluate(theta) else tryCatch(problem$evaluate(theta), error = function(err) err)
    if (inherits(e, "condition")) {
      failed <<- failed + 1L
      e <- list(value = -Inf, gradient = rep(NA_real_, length(theta)))
    }
    e$theta_in <- theta
    last <<- e
    e
  }
  start <- hyper$start
  first <- at(start, strict = TRUE)
  p <- length(start)
  if (!p) return(list(theta = start, evaluation = first, hessian = matrix(0, 0, 0), failed = 0L,
                      optim = NULL))
  opt <- stats::optim(start, function(th) -at(th)$value, function(th) -at(th)$gradient,
                      method = "BFGS", control = list(maxit = ctl$maxit, reltol = 1e-12))
  theta <- opt$par
  names(theta) <- hyper$names
  best <- at(theta, strict = TRUE)
  hessian <- NULL
  for (it in 1:5) {
    hessian <- difference_hessian(function(th) at(th, strict = TRUE)$gradient, theta, ctl$step)
    step <- tryCatch(-solve(hessian, best$gradient), error = function(e) NULL)
    if (is.null(step) || any(!is.finite(step)) || max(abs(step)) < POLISH_TOLERANCE) break
    trial <- at(theta + step)
    if (!(trial$value >= best$value)) break
    theta <- theta + step
    names(theta) <- hyper$names
    best <- at(theta, strict = TRUE)
  }
  check_hyper_mode(hessian, hyper$names, call)
  dimnames(hessian) <- list(hyper$names, hyper$names)
  list(theta = theta, evaluation = best, hessian = hessian, failed = failed, optim = opt)
}

# The Hessian of the log posterior of theta by central differences of its
# exact gradient (each column two gradients), made symmetric.
difference_hessian <- function(gradient, theta, h) {
  p <- length(theta)
  H <- matrix(0, p, p)
  for (j in seq_len(p)) {
    e <- numeric(p)
    e[j] <- h
    H[, j] <- (gradient(theta + e) - gradient(theta - e)) / (2 * h)
  }
  (H + t(H)) / 2
}

# A mode must be a maximum with curvature in every direction; where it is
# flat, the hyperparameter that leans most on the flat direction is named,
# with the advice to give it a proper prior. A direction whose posterior sd
# exceeds FLAT_SD counts as flat: on a log or logit scale one such sd spans
# over four orders of magnitude, which is what a search finds at the edge of
# a likelihood that rises without end (a BYM2 mixing parameter under a flat
# prior, say) where the curvature has decayed to rounding.
FLAT_SD <- 10

check_hyper_mode <- function(hessian, names, call) {
  if (!length(names)) return(invisible())
  ev <- eigen(-hessian, symmetric = TRUE)
  if (all(is.finite(ev$values)) && min(ev$values) > 1 / FLAT_SD^2) return(invisible())
  k <- which.min(ev$values)
  lean <- names[which.max(abs(ev$vectors[, k]))]
  quorvane_error(message_text("lgm_flat_posterior", lean), class = "quorvane_convergence_error", call = call)
}

# ---- The design and its evaluations -------------------------------------------

# The design's points evaluated, each from the mode's fit: through
# future.apply where the user has set a plan with more than one worker
# (the points are independent once the mode is known), sequentially
# otherwise; the bits are the same either way. A point where the Laplace
# approximation fails is NULL.
lgm_design <- function(problem, mode, kind, ctl, call) {
  p <- length(mode$theta)
  if (kind == "eb" || !p) {
    lp <- mode$evaluation$value
    log_ml <- lp + p / 2 * log(2 * pi) -
      if (p) as.numeric(determinant(-mode$hessian, logarithm = TRUE)$modulus) / 2 else 0
    return(list(kind = "eb", theta = matrix(mode$theta, 1L, dimnames = list(NULL, names(mode$theta))),
                log_posterior = lp, weight = 1, log_ml = log_ml, evaluations = list(mode$evaluation),
                skipped = 0L, skipped_weight = 0))
  }
  mode_fit <- mode$evaluation$fit
  problem$forget()
  # 'starts': the fits the points start from (the mode's where NULL); the
  # design chooses them from what it has evaluated before, never from the
  # order of evaluation, so the bits do not depend on the plan.
  evaluate_all <- function(thetas, starts = NULL) {
    one <- function(k) {
      from <- if (is.null(starts[[k]])) mode_fit else starts[[k]]
      tryCatch(problem$evaluate(thetas[[k]], keep = FALSE, from = from, gradient = FALSE),
               error = function(e) if (inherits(e, THETA_FAILURES)) NULL else stop(e))
    }
    if (length(thetas) > 1L && parallel_plan())
      future.apply::future_lapply(seq_along(thetas), one, future.seed = NULL,
                                  future.packages = "Quorvane")
    else lapply(seq_along(thetas), one)
  }
  theta_design(kind, mode, evaluate_all, call)
}

# Whether a future plan with more than one worker is set.
parallel_plan <- function() {
  requireNamespace("future.apply", quietly = TRUE) && requireNamespace("future", quietly = TRUE) &&
    future::nbrOfWorkers() > 1L
}

# ---- The fit object -----------------------------------------------------------

new_lgm <- function(model, problem, mode, design, ctl, call, started) {
  hyper <- model$hyper
  p <- length(hyper$names)
  probs <- ctl$quantiles
  field <- model$field
  fits <- lapply(design$evaluations, `[[`, "fit")
  thetas <- lapply(design$evaluations, `[[`, "theta")
  # The quantities whose marginals a fit reports: the latent coordinates,
  # the predictors of the data's rows and each term's node effects.
  sets <- c(list(coordinates = list(B = methods::as(Matrix::Diagonal(field$n), "CsparseMatrix"),
                                    offset = numeric(field$n), names = field$names),
                 predictors = list(B = field$A, offset = model$offset, names = model$row_names)),
            lapply(stats::setNames(seq_along(model$components),
                                   vapply(model$components, `[[`, "", "label")),
                   function(k) list(B = term_rows(model, k), offset = numeric(length(model$components[[k]]$component$nodes)),
                                    names = model$components[[k]]$component$nodes)))
  moments <- lapply(sets, function(set) {
    per <- Map(function(f, th) point_moments(f, model, problem, set$B, set$offset,
                                             if (ctl$latent == "gaussian") "gaussian" else "corrected", th),
               fits, thetas)
    list(mean = do.call(rbind, lapply(per, `[[`, "mean")), sd = do.call(rbind, lapply(per, `[[`, "sd")),
         skew = do.call(rbind, lapply(per, `[[`, "skew")), names = set$names)
  })
  beta <- seq_len(field$p)
  if (ctl$latent == "laplace") {
    mc <- moments$coordinates
    for (k in seq_along(fits)) for (j in beta) {
      lm <- laplace_moments(problem, fits[[k]], thetas[[k]], j, mc$mean[k, j], mc$sd[k, j],
                            field$fixed_values[j])
      moments$coordinates$mean[k, j] <- lm[["mean"]]
      moments$coordinates$sd[k, j] <- lm[["sd"]]
      moments$coordinates$skew[k, j] <- lm[["skew"]]
    }
  }
  mc <- moments$coordinates
  fixed <- mixture_summary(mc$mean[, beta, drop = FALSE], mc$sd[, beta, drop = FALSE],
                           mc$skew[, beta, drop = FALSE], design$weight, probs, field$names[beta])
  if (design$kind == "eb") {
    cov_theta <- if (p) solve(-mode$hessian) else matrix(0, 0, 0)
    sd_theta <- sqrt(diag(cov_theta))
    hyper_tab <- gaussian_summary(mode$theta, sd_theta, probs, hyper$names)
    hyper_user <- gaussian_user_scale(hyper_tab, hyper)
    hyper_marg <- NULL
  } else {
    hs <- hyper_summary(design, mode$theta, hyper, probs)
    hyper_tab <- hs$internal
    hyper_user <- hs$user
    hyper_marg <- hs$marginals
  }
  structure(list(
    call = call, formula = model$formula, family = model$family_kind,
    hyper_kind = design$kind, model = model, problem = problem,
    theta = mode$theta, hessian = mode$hessian, design = design, laplace = mode$evaluation$fit,
    moments = moments, fixed = fixed, hyper = hyper_tab, hyper_user = hyper_user,
    hyper_marginals = hyper_marg,
    loglik = design$log_ml, laplace_value = mode$evaluation$loglik,
    evaluations = problem$evaluations(), failed = mode$failed, optim = mode$optim,
    quantiles = probs, latent = ctl$latent, seconds = proc.time()[["elapsed"]] - started),
    class = "lgm")
}

# The rows of term k's node effects in the stacked field: its projection
# in its own columns.
term_rows <- function(model, k) {
  field <- model$field
  comp <- model$components[[k]]$component
  P <- methods::as(methods::as(comp$projection, "generalMatrix"), "TsparseMatrix")
  Matrix::sparseMatrix(i = P@i + 1L, j = P@j + 1L + field$first[k], x = P@x,
                       dims = c(length(comp$nodes), field$n))
}

# Mean, sd and quantiles of Gaussian marginals, named as quantile() names
# its probabilities.
gaussian_summary <- function(mean, sd, probs, names) {
  q <- outer(sd, stats::qnorm(probs)) + mean
  out <- data.frame(mean = as.vector(mean), sd = as.vector(sd), check.names = FALSE)
  q <- matrix(q, length(mean), length(probs))
  colnames(q) <- names(stats::quantile(0, probs))
  out <- cbind(out, as.data.frame(q, optional = TRUE))
  row.names(out) <- names
  out
}
