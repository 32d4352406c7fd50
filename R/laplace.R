# laplace(): the Laplace approximation of a latent Gaussian model with
# non-Gaussian observations, at fixed hyperparameters.
#
# Model: x ~ N(mean, Q^-1) (Q proper, or intrinsic under constraints
# A_c x = e), eta = A x + offset, log p(y | x) = sum_i l_i(eta_i). The mode
# x^ of the posterior maximises
#
#   f(x) = sum_i l_i(eta_i) - 1/2 (x - mean)' Q (x - mean)
#
# (on A_c x = e), found by Newton's method (laplace-newton.R, on H's pattern
# and its one symbolic analysis from laplace-structure.R). The factor of H at
# the mode feeds the selected inverse directly, without a second
# factorization.
#
# The value is the Laplace approximation
#
#   log p~(y | theta) = l(eta^) + log p(x^ | theta) - log p_G(x^ | y, theta),
#
# both densities taken on the constrained space under constraints, as
# log_density() takes them. Its gradient in theta_j (Q_j = dQ/dtheta_j),
# with S (S_0) the posterior (prior) covariance on the constrained space,
# v_i the variance of eta_i under S, c_i = 1/2 l'''_i v_i, z = S A' c, and
# m_0 the prior mean conditioned on A_c x = e (mean itself without
# constraints):
#
#   1/2 tr(S_0 Q_j) - 1/2 tr(S Q_j) - 1/2 (x^ + m_0 - 2 mean)' Q_j (x^ - m_0)
#     - z' Q_j (x^ - mean),
#
# from differentiating the three terms with x^(theta) implicit
# (dx^ = -S Q_j (x^ - mean)): l + log p is stationary in x^ on the
# constrained space, so only log p_G sees dx^, through H's dependence on
# eta^. With A_c mean = e, m_0 = mean and the quadratic term is
# -(1/2 (x^ - mean) + z)' Q_j (x^ - mean). In a family parameter psi:
#
#   sum_i d_psi l_i + 1/2 sum_i v_i d_psi l''_i + z' A' d_psi l'.

laplace <- function(Q, y, family, A = NULL, offset = NULL, weights = NULL, constraints = NULL,
                    e = NULL, mean = NULL, derivatives = NULL, start = NULL,
                    control = list()) {
  call <- sys.call()
  if (missing(Q)) raise("missing", "Q", "pass the latent field's precision matrix", call = call)
  if (missing(y)) raise("missing", "y", "pass the observations", call = call)
  if (missing(family)) raise("missing", "family", "pass \"poisson\", \"binomial\", ... or a laplace_family()", call = call)
  args <- list(Q = Q, y = y, family = family, A = A, offset = offset, weights = weights,
               constraints = constraints, e = e, mean = mean, derivatives = derivatives,
               start = start, control = control)
  fit_laplace(args, reuse = NULL, call = call)
}

LAPLACE_CONTROL <- list(maxit = 50L, tol = 1e-10)

# ---- The fit ------------------------------------------------------------------

fit_laplace <- function(args, reuse, call) {
  fit_laplace_model(laplace_model(args, call), args, reuse, call)
}

# The fit of a checked model (laplace_model()): the part of a fit that
# depends on Q's values and the family, and nothing on how they were given,
# so that a caller that keeps one model and changes only its values (the
# model layer, at each theta) pays no check. 'args': the arguments the model
# stands for, kept for update(). 'structure': H's pattern and
# analysis where the caller knows it is this model's (else searched for in
# 'reuse'); 'prior': the prior's part where the caller has it in closed form
# (else prior_part()).
fit_laplace_model <- function(model, args, reuse, call, structure = NULL, prior = NULL) {
  start <- args$start
  ctl <- model$control
  n <- model$n
  if (is.null(structure)) {
    # A factor is reused only on the pattern it was analysed for: a
    # refactorization drops entries outside its analysis without a word.
    same_pattern <- !is.null(reuse) && same_structure(reuse$structure, model)
    if (!same_pattern || !identical(reuse$constraints, model$constraints)) reuse$constrained <- NULL
    structure <- if (same_pattern) reuse$structure else laplace_structure(model)
  } else if (!identical(reuse$constraints, model$constraints)) {
    reuse$constrained <- NULL
  }
  x <- laplace_start(model, start, reuse, call)
  newton <- newton_mode(model, structure, x, ctl, call,
                        cold = is.null(start) && length(reuse$mode) != n)
  x <- newton$x
  fit <- laplace_object(model, structure, newton, reuse$constrained, call)
  if (is.null(prior)) prior <- prior_part(model, newton, reuse, call)
  eta <- predictor(model, x)
  # The log-likelihood at the mode, as the iteration's last objective summed
  # it.
  lik <- newton$likelihood
  fit$loglik_parts <- c(likelihood = lik, prior = prior$log_density(x),
                        approximation = -posterior_log_density(fit, model))
  fit$loglik <- sum(fit$loglik_parts)
  fit$gradient <- laplace_gradient(fit, model, prior, eta, call, structure)
  fit$args <- args
  fit$reuse <- list(structure = structure, prior = prior, fit_factor = newton$factor,
                    constraints = model$constraints,
                    constrained = if (is.null(fit$constraints)) NULL else
                      list(factor = fit$analysis$factor, pins = fit$pinned, plan = fit$analysis$plan))
  fit
}

# The checked model: everything the iteration needs, in the user's order.
laplace_model <- function(args, call) {
  Qp <- as_precision(check_not_factor(args$Q, "Q", call), "Q", call = call)
  n <- Qp$matrix@Dim[1L]
  names <- Qp$names
  local <- local_form(args$A, n, call)
  A <- if (is.null(local)) projector(args$A, n, names, call) else local$A
  t <- if (!is.null(local)) nrow(local$index) else if (is.null(A)) n else nrow(A)
  h <- if (is.null(local)) 1L else nrow(local$design)
  fam <- as_laplace_family(args$family, call)
  if (h > 1L && fam$kind != "user") raise("family_one_predictor", h, call = call)
  bound <- bind_family(fam, args$y, args$weights, t, call, h = h)
  offset <- if (is.null(args$offset)) numeric(t * h) else check_offset(args$offset, t, h, call)
  Ac <- constraint_matrix(args$constraints, n, names, call = call)
  if (is.null(Ac) && !is.null(args$e)) raise("e_without_constraints", call = call)
  e <- if (is.null(Ac)) NULL else if (is.null(args$e)) numeric(nrow(Ac)) else
    check_vector(args$e, nrow(Ac), NULL, "e", call = call)
  mu <- if (is.null(args$mean)) numeric(n) else check_vector(args$mean, n, names, "mean", call = call)
  ctl <- laplace_control(args$control, call)
  observed <- bound$observed
  # The observed entries of the predictor vector (t x h, column by column).
  at <- rep(observed, h)
  Aobs <- if (is.null(A)) NULL else A[at, , drop = FALSE]
  if (!is.null(local)) local$index <- local$index[observed, , drop = FALSE]
  t_obs <- sum(observed)
  shape <- if (h == 1L) identity else function(v) matrix(v, t_obs, h)
  list(Q = Qp$matrix, Ql = lower_triangle(Qp$matrix), names = names, n = n, t = t, A = A,
       Aobs = Aobs, family = bound,
       family_spec = fam, offset = offset, observed = observed, at = at, h = h, local = local,
       shape = shape, constraints = Ac, e = e, projection = constraint_projection(Ac),
       mean = mu, control = ctl, derivatives = check_derivatives(args$derivatives, n, names, call))
}

projector <- function(A, n, names, call) {
  if (is.null(A)) return(NULL)
  if (!is_numeric_matrix(A)) raise("projector_form", call = call)
  if (ncol(A) != n) raise("projector_columns", ncol(A), n, call = call)
  check_same_names(colnames(A), names, "A", "column names", call = call)
  A <- as(as(as(A, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!all(is.finite(A@x))) raise("not_finite", "A", call = call)
  dimnames(A) <- list(NULL, NULL)
  A
}

check_offset <- function(offset, t, h, call) {
  if (!is.numeric(offset) || (h == 1L && !is.null(dim(offset)) && length(dim(offset)) > 1L &&
                              min(dim(offset)) != 1L))
    raise("offset_form", call = call)
  if (h > 1L && !identical(as.integer(dim(offset)), as.integer(c(t, h))))
    raise("offset_local", t, h, call = call)
  if (length(offset) != t * h) raise("length_mismatch", "offset", length(offset), t, call = call)
  if (!all(is.finite(offset))) raise("not_finite", "offset", call = call)
  as.vector(offset, "double")
}

laplace_control <- function(control, call) {
  if (!is.list(control)) raise("control_form", call = call)
  unknown <- setdiff(names(control), names(LAPLACE_CONTROL))
  if (length(control) && (is.null(names(control)) || any(!nzchar(names(control)))))
    raise("control_form", call = call)
  if (length(unknown)) raise("control_unknown", unknown[1L], call = call)
  # ctl[names] <- control would keep the last of two values silently.
  twice <- names(control)[duplicated(names(control))]
  if (length(twice)) raise("control_duplicated", twice[1L], call = call)
  ctl <- LAPLACE_CONTROL
  ctl[names(control)] <- control
  ctl$maxit <- check_count(ctl$maxit, "control$maxit", call = call)
  if (!is.numeric(ctl$tol) || length(ctl$tol) != 1L || !is.finite(ctl$tol) || ctl$tol <= 0 ||
      ctl$tol >= 1)
    raise("control_tol", call = call)
  ctl
}

# derivatives: a named list whose elements are dQ/dtheta (a symmetric n x n
# matrix) or list(dQ = , prior_trace = ) with tr(S_0 dQ) stated by the
# caller (a closed form such as (n - r) / tau for Q = tau R).
check_derivatives <- function(derivatives, n, names, call) {
  if (is.null(derivatives)) return(NULL)
  if (!is.list(derivatives) || is(derivatives, "Matrix") || !length(derivatives) ||
      is.null(names(derivatives)) || any(!nzchar(names(derivatives))) ||
      anyDuplicated(names(derivatives)))
    raise("derivatives_form", call = call)
  lapply(stats::setNames(seq_along(derivatives), names(derivatives)), function(k) {
    d <- derivatives[[k]]
    label <- sprintf("derivatives$%s", names(derivatives)[k])
    trace <- NULL
    if (is.list(d) && !is(d, "Matrix")) {
      if (is.null(d$dQ) || !all(names(d) %in% c("dQ", "prior_trace")))
        raise("derivatives_element", label, call = call)
      trace <- d$prior_trace
      if (!is.null(trace) && (!is.numeric(trace) || length(trace) != 1L || !is.finite(trace)))
        raise("prior_trace_form", label, call = call)
      d <- d$dQ
    }
    tri <- symmetric_lower_entries(d, n, names, label, call = call)
    list(entries = tri, prior_trace = trace, label = label, symmetric = tri$matrix)
  })
}

# ---- The fit object -------------------------------------------------------------

laplace_object <- function(model, structure, newton, constrained0, call) {
  d <- newton$derivs
  H <- newton$H
  F <- newton$factor
  # Steps used the curvature clamped at zero, or H was factored before the
  # last step moved the mode too far for log det H (h_stale()); the
  # approximation needs H itself at the mode, which must be positive
  # definite there.
  refresh <- newton$clamped_step || isTRUE(newton$stale)
  if (refresh) H <- h_matrix(newton$structure, curvature_weights(model, d, FALSE)$weights)
  if (is.null(model$constraints) && refresh)
    F <- tryCatch(refactor(F, H, arg = "Q", call = call),
                  quorvane_not_positive_definite_error = function(e)
                    raise("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error",
                          call = call))
  options <- list(perm = TRUE, super = inherits(F, "dCHMsuper"), pattern = NULL)
  analysis <- list(p = structure$p, i = structure$i, added = NULL)
  n <- model$n
  if (is.null(model$constraints)) {
    parts <- chm_factor_parts(F, diagonal = h_diagonal(H), call = call)
    analysis$factor <- F
    analysis$matrix <- H
    s <- new_selinv(check_conditioning(inverse_of_factor(parts, call), "matrix", call, arg = "Q"),
                    n, model$names, "matrix",
                    analysis = analysis, options = options)
  } else if (!is.null(newton$constrained) && !refresh) {
    # The last step took the constrained route with this H: its object is
    # the fit's.
    s <- newton$constrained
  } else {
    not_pd <- function(e)
      raise("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error", call = call)
    s <- tryCatch(
      constrained_selinv(H, model$constraints, names = model$names, source = "matrix",
                         options = list(perm = TRUE, super = FALSE), analysis = analysis,
                         call = call, arg = "Q", factor0 = constrained0$factor,
                         pins0 = constrained0$pins, plan0 = constrained0$plan),
      quorvane_not_positive_definite_error = not_pd,
      # With curvature of the wrong sign at the mode the route reads an
      # indefinite H as null directions of Q left free; the steps, clamped,
      # found Q's own to be removed by the constraints. Otherwise the
      # pivots of H were lost to rounding, or Q's null space is left free.
      quorvane_null_space_error = function(e)
        if (newton$clamped_step) not_pd(e) else h_lost_to_rounding(model, call))
  }
  x <- newton$x
  names(x) <- model$names
  s$mode <- x
  eta <- predictor(model, newton$x)
  s$predictor <- if (model$h > 1L) matrix(eta, ncol = model$h) else eta
  s$iterations <- newton$iterations
  s$factorizations <- newton$counts[["factorizations"]]
  s$solves <- newton$counts[["solves"]]
  s$products <- newton$counts[["products"]]
  s$family <- model$family_spec
  s$nobs <- model$family$count
  s$response <- model$family$response
  class(s) <- c("laplace", class(s))
  s
}

# log p_G(x^ | y, theta): the Gaussian approximation's density at its mode.
posterior_log_density <- function(fit, model) {
  n <- model$n
  if (is.null(model$constraints)) return(-n / 2 * log(2 * pi) + log_det_base(fit) / 2)
  k <- nrow(model$constraints)
  -(n - k) / 2 * log(2 * pi) - log_pdet_constrained(fit, conditioning_parts(fit)) / 2
}

# ---- The prior ----------------------------------------------------------------

# log p(x | theta) as a function of x, the prior's centre, and the
# covariance S_0 when the gradient needs it: its selected inverse (with the
# constraints), or only the factor's log-determinant when no trace needs S_0
# and there are no constraints. Without constraints Q is factored in the
# symbolic analysis of H (Q on H's pattern, explicit zeros included), so the
# prior costs a numeric factorization and no ordering. A prior whose Q,
# mean and constraints are those of the fit updated is taken as it is.
prior_part <- function(model, newton, reuse, call) {
  n <- model$n
  Q <- model$Q
  mu <- model$mean
  needs_s0 <- !is.null(model$constraints) ||
    any(vapply(model$derivatives, function(d) is.null(d$prior_trace), NA))
  key <- list(Q = Q, mean = mu, constraints = model$constraints, e = model$e)
  old <- reuse$prior
  if (!is.null(old) && identical(old$key, key) && (!needs_s0 || !is.null(old$selinv))) return(old)
  if (is.null(model$constraints)) {
    st <- newton$structure
    Qh <- st$template
    Qh@x <- st$base
    F <- refactor(newton$factor, Qh, arg = "Q", advice = message_text("laplace_intrinsic_advice"),
                  call = call)
    parts <- chm_factor_parts(F, diagonal = Matrix::diag(Q), call = call)
    parts$source <- "matrix"
    s0 <- NULL
    if (needs_s0) {
      s0 <- new_selinv(prior_checked(check_conditioning(inverse_of_factor(parts, call), "matrix",
                                                        call, arg = "Q"), call),
                       n, NULL, "matrix")
      logdet <- log_det_base(s0)
    } else {
      if (rounding_pivots(parts, factored_diagonal(parts)) > 0L) prior_singular(call)
      m <- length(parts$p) - 1L
      logdet <- 2 * sum(log(parts$x[parts$p[seq_len(m)] + 1L]))
    }
    return(list(log_density = gaussian_log_density(Q, mu, logdet, n), selinv = s0, centre = mu,
                key = key))
  }
  # The old prior's factor of Q_FF and its pins, where Q's pattern and the
  # constraints are the same.
  again <- !is.null(old$selinv$conditioning) && identical(old$key$constraints, model$constraints) &&
    identical(lower_pattern(old$key$Q), lower_pattern(Q))
  s0 <- constrained_selinv(Q, model$constraints, names = NULL, source = "matrix",
                           analysis = list(), call = call, arg = "Q",
                           factor0 = if (again) old$selinv$analysis$factor,
                           pins0 = if (again) old$selinv$pinned,
                           plan0 = if (again) old$selinv$analysis$plan)
  centre <- model_centre(s0, mu, NULL, model$e, call)$centre
  e <- model$e
  list(log_density = constrained_log_density(s0, mu, e), selinv = s0, centre = centre, key = key)
}

# The prior's log density as a closure over its own values alone. Made in
# prior_part()'s frame it would keep that frame's Newton state and the prior
# it replaced, and through that every earlier prior of an updated fit.
gaussian_log_density <- function(Q, mu, logdet, n) {
  force(Q)
  force(mu)
  force(n)
  force(logdet)
  function(x) {
    d <- x - mu
    -n / 2 * log(2 * pi) + logdet / 2 - sum(d * as.vector(Q %*% d)) / 2
  }
}

constrained_log_density <- function(s0, mu, e) {
  force(s0)
  force(mu)
  force(e)
  function(x) as.vector(log_density(s0, x, mean = mu, e = e))
}

# A prior precision singular to rounding: an intrinsic model passed without
# its constraints, said in laplace()'s terms.
prior_checked <- function(value, call) {
  tryCatch(value, quorvane_singular_error = function(e) {
    # One that is only ill-conditioned (a vague coordinate) says so itself.
    if (inherits(e, "quorvane_accuracy_error")) stop(e)
    prior_singular(call)
  })
}

prior_singular <- function(call)
  quorvane_error(message_text("laplace_prior_singular"), class = "quorvane_singular_error", call = call)

# ---- Methods ------------------------------------------------------------------

# A fit at given hyperparameters estimates none of them: its df is 0
# whatever gradient was asked for, so that AIC() does not move with
# 'derivatives'. A model that estimates hyperparameters counts its own.
logLik.laplace <- function(object, ...) {
  structure(object$loglik, df = 0L, nobs = object$nobs, class = "logLik")
}

fitted.laplace <- function(object, ...) {
  object$predictor
}

coef.laplace <- function(object, ...) object$mode

# Response residuals, as glm()'s type = "response": y minus the fitted
# mean, binomial counts as proportions of their trials; NA where y is
# missing (or has no trials).
residuals.laplace <- function(object, ...) {
  call <- sys.call()
  kind <- object$family$kind
  if (!kind %in% names(RESPONSE_MEANS)) raise("residuals_user_family", object$family$name, call = call)
  eta <- object$predictor
  y <- object$response
  if (kind == "binomial") y <- ifelse(y[, "trials"] > 0, y[, "successes"] / y[, "trials"], NA_real_)
  y - RESPONSE_MEANS[[kind]](eta)
}

# The mean of a built-in family's response (a binomial's as a proportion)
# at its predictor, the inverse of its canonical link.
RESPONSE_MEANS <- list(poisson = exp, binomial = stats::plogis, nbinomial = exp,
                       gaussian = identity)

nobs.laplace <- function(object, ...) object$nobs

print.laplace <- function(x, ...) {
  cat(sprintf("Laplace approximation: %s observations (%s), %s latent variables\n",
              fmt_count(x$nobs), x$family$name, fmt_count(x$dimension)))
  if (!is.null(x$constraints))
    cat(sprintf("  under %d linear %s\n", nrow(x$constraints), plural(nrow(x$constraints), "constraint")))
  cat(sprintf("  log marginal likelihood %s, mode found in %d Newton %s\n",
              format(x$loglik, digits = 10), x$iterations, plural(x$iterations, "step")))
  if (length(x$gradient)) {
    cat("  gradient:\n")
    print(x$gradient)
  }
  invisible(x)
}

# update(fit, Q = Q2, ...): the fit at new arguments, warm-started from the
# fit's mode (unless 'start' is given) and on its symbolic analyses.
update.laplace <- function(object, ...) {
  call <- sys.call()
  call[[1L]] <- quote(update)
  new <- list(...)
  known <- names(formals(laplace))
  if (length(new) && (is.null(names(new)) || any(!nzchar(names(new)))))
    raise("update_laplace_unnamed", call = call)
  unknown <- setdiff(names(new), known)
  if (length(unknown)) raise("update_laplace_unknown", unknown[1L], call = call)
  twice <- names(new)[duplicated(names(new))]
  if (length(twice)) raise("update_laplace_duplicated", twice[1L], call = call)
  args <- object$args
  # The fit's derivatives are those of its own Q: kept for a new Q they
  # would give a gradient that is silently wrong.
  if ("Q" %in% names(new) && !"derivatives" %in% names(new) && !is.null(args$derivatives) &&
      !identical(new$Q, args$Q))
    raise("update_laplace_derivatives", call = call)
  for (nm in names(new)) args[nm] <- list(new[[nm]])
  reuse <- object$reuse
  if (!"start" %in% names(new)) reuse$mode <- as.vector(object$mode)
  reuse$structure$factor <- reuse$fit_factor
  fit_laplace(args, reuse, call)
}
