# laplace(): the Laplace approximation of a latent Gaussian model with
# non-Gaussian observations, at fixed hyperparameters.
#
# Model: x ~ N(mean, Q^-1) (Q proper, or intrinsic under constraints
# A_c x = e), eta = A x + offset, log p(y | x) = sum_i l_i(eta_i). The mode
# x^ of the posterior maximises
#
#   f(x) = sum_i l_i(eta_i) - 1/2 (x - mean)' Q (x - mean)
#
# (on A_c x = e), by Newton's method with H = Q + A' W A, W = -l'' (clamped
# at zero for steps where a likelihood is not log-concave, so that H stays
# positive definite), on one symbolic analysis of H's pattern. A step solves
# H d = g; under constraints it is the unconstrained step conditioned on
# A_c d = 0 through H's factor (d = d_u - Y (A_c Y)^-1 A_c d_u, Y = H^-1 A_c',
# k extra solves), or, where H is only semi-definite, the package's
# constrained route (constrained_mode()). A step is taken with a
# backtracking line search on f.
#
# Accuracy. The mode is a fixed point of the Newton map whose gradient g is
# evaluated exactly (up to rounding) at each iterate; an error in a step
# only slows convergence, so the converged mode is accurate to the
# rounding of g relative to H's conditioning. Iteration stops when a step
# and the change of f are both at rounding (control$tol), so the factor of
# the last step is H at the mode to rounding and feeds the selected inverse
# directly, without a second factorization.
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
  if (missing(Q)) abort("missing", "Q", "pass the latent field's precision matrix", call = call)
  if (missing(y)) abort("missing", "y", "pass the observations", call = call)
  if (missing(family)) abort("missing", "family", "pass \"poisson\", \"binomial\", ... or a laplace_family()", call = call)
  args <- list(Q = Q, y = y, family = family, A = A, offset = offset, weights = weights,
               constraints = constraints, e = e, mean = mean, derivatives = derivatives,
               start = start, control = control)
  fit_laplace(args, reuse = NULL, call = call)
}

LAPLACE_CONTROL <- list(maxit = 50L, tol = 1e-10)

# ---- The fit ------------------------------------------------------------------

fit_laplace <- function(args, reuse, call) {
  model <- laplace_model(args, call)
  ctl <- model$control
  n <- model$n
  structure <- laplace_structure(model, reuse)
  x <- laplace_start(model, args$start, reuse, call)
  newton <- newton_mode(model, structure, x, ctl, call)
  x <- newton$x
  fit <- laplace_object(model, structure, newton, reuse$constrained, call)
  prior <- prior_part(model, reuse, call)
  eta <- predictor(model, x)
  lik <- sum(model$family$terms(eta[model$observed]))
  fit$loglik_parts <- c(likelihood = lik, prior = prior$log_density(x),
                        approximation = -posterior_log_density(fit, model))
  fit$loglik <- sum(fit$loglik_parts)
  fit$gradient <- laplace_gradient(fit, model, prior, eta, call)
  fit$args <- args
  fit$reuse <- list(structure = structure, prior = prior$reuse, fit_factor = newton$factor,
                    constrained = if (is.null(fit$constraints)) NULL else
                      list(factor = fit$analysis$factor, pins = fit$pinned))
  fit
}

# The checked model: everything the iteration needs, in the user's order.
laplace_model <- function(args, call) {
  Qp <- as_precision(check_not_factor(args$Q, "Q", call), "Q", call = call)
  n <- Qp$matrix@Dim[1L]
  names <- Qp$names
  A <- projector(args$A, n, names, call)
  t <- if (is.null(A)) n else nrow(A)
  fam <- as_laplace_family(args$family, call)
  bound <- bind_family(fam, args$y, args$weights, t, call)
  offset <- if (is.null(args$offset)) numeric(t) else check_offset(args$offset, t, call)
  Ac <- constraint_matrix(args$constraints, n, names, call = call)
  if (is.null(Ac) && !is.null(args$e)) abort("e_without_constraints", call = call)
  e <- if (is.null(Ac)) NULL else if (is.null(args$e)) numeric(nrow(Ac)) else
    check_vector(args$e, nrow(Ac), NULL, "e", call = call)
  mu <- if (is.null(args$mean)) numeric(n) else check_vector(args$mean, n, names, "mean", call = call)
  ctl <- laplace_control(args$control, call)
  observed <- bound$observed
  Aobs <- if (is.null(A)) NULL else A[observed, , drop = FALSE]
  list(Q = Qp$matrix, names = names, n = n, t = t, A = A, Aobs = Aobs, family = bound,
       family_spec = fam, offset = offset, observed = observed, constraints = Ac, e = e,
       mean = mu, control = ctl, derivatives = check_derivatives(args$derivatives, n, names, call))
}

projector <- function(A, n, names, call) {
  if (is.null(A)) return(NULL)
  if (!is_numeric_matrix(A)) abort("projector_form", call = call)
  if (ncol(A) != n) abort("projector_columns", ncol(A), n, call = call)
  check_same_names(colnames(A), names, "A", "column names", call = call)
  A <- as(as(as(A, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!all(is.finite(A@x))) abort("not_finite", "A", call = call)
  dimnames(A) <- list(NULL, NULL)
  A
}

check_offset <- function(offset, t, call) {
  if (!is.numeric(offset) || !is.null(dim(offset)) && length(dim(offset)) > 1L &&
      min(dim(offset)) != 1L)
    abort("offset_form", call = call)
  if (length(offset) != t) abort("length_mismatch", "offset", length(offset), t, call = call)
  if (!all(is.finite(offset))) abort("not_finite", "offset", call = call)
  as.vector(offset, "double")
}

laplace_control <- function(control, call) {
  if (!is.list(control)) abort("control_form", call = call)
  unknown <- setdiff(names(control), names(LAPLACE_CONTROL))
  if (length(control) && (is.null(names(control)) || any(!nzchar(names(control)))))
    abort("control_form", call = call)
  if (length(unknown)) abort("control_unknown", unknown[1L], call = call)
  ctl <- utils::modifyList(LAPLACE_CONTROL, control)
  ctl$maxit <- check_count(ctl$maxit, "control$maxit", call = call)
  if (!is.numeric(ctl$tol) || length(ctl$tol) != 1L || !is.finite(ctl$tol) || ctl$tol <= 0 ||
      ctl$tol >= 1)
    abort("control_tol", call = call)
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
    abort("derivatives_form", call = call)
  lapply(stats::setNames(seq_along(derivatives), names(derivatives)), function(k) {
    d <- derivatives[[k]]
    label <- sprintf("derivatives$%s", names(derivatives)[k])
    trace <- NULL
    if (is.list(d) && !is(d, "Matrix")) {
      if (is.null(d$dQ) || !all(names(d) %in% c("dQ", "prior_trace")))
        abort("derivatives_element", label, call = call)
      trace <- d$prior_trace
      if (!is.null(trace) && (!is.numeric(trace) || length(trace) != 1L || !is.finite(trace)))
        abort("prior_trace_form", label, call = call)
      d <- d$dQ
    }
    tri <- symmetric_lower_entries(d, n, names, label, call = call)
    list(entries = tri, prior_trace = trace, label = label,
         symmetric = Matrix::sparseMatrix(i = tri$i, j = tri$j, x = tri$x, dims = c(n, n),
                                          symmetric = TRUE))
  })
}

# ---- The pattern of H and its symbolic analysis --------------------------------

# H = Q + A' W A on a fixed lower pattern: H@x = base + C W, where C (one row
# per stored entry of H, one column per observed predictor) holds the
# products a_ij a_ik of each observation's coefficients.
laplace_structure <- function(model, reuse) {
  if (!is.null(reuse$structure) && same_structure(reuse$structure, model))
    return(reuse$structure)
  n <- model$n
  Ql <- lower_triangle(model$Q)
  Tq <- as(Ql, "TsparseMatrix")
  obs <- which(model$observed)
  if (is.null(model$A)) {
    r <- obs
    c <- obs
    o <- seq_along(obs)
    w <- rep(1, length(obs))
  } else {
    Ta <- as(model$Aobs, "TsparseMatrix")
    keep <- Ta@x != 0
    ai <- Ta@i[keep] + 1L
    aj <- Ta@j[keep] + 1L
    ax <- Ta@x[keep]
    ord <- order(ai, aj)
    ai <- ai[ord]
    aj <- aj[ord]
    ax <- ax[ord]
    # Each observation's pairs of coefficients (j, k), j >= k.
    counts <- tabulate(ai, length(obs))
    first <- c(0L, cumsum(counts))[ai]
    reps <- counts[ai]
    left <- rep(seq_along(ai), reps)
    right <- first[left] + sequence(reps)
    keep <- aj[left] >= aj[right]
    left <- left[keep]
    right <- right[keep]
    r <- aj[left]
    c <- aj[right]
    o <- ai[left]
    # Each pair j > k once, as the lower triangle stores it.
    w <- ax[left] * ax[right]
  }
  keys_q <- (Tq@j) * as.double(n) + Tq@i
  keys_a <- (c - 1) * as.double(n) + (r - 1)
  keys_d <- (seq_len(n) - 1) * as.double(n) + (seq_len(n) - 1)
  keys <- sort(unique(c(keys_q, keys_a, keys_d)))
  col <- floor(keys / n)
  row <- keys - col * n
  p <- c(0L, cumsum(tabulate(col + 1, n)))
  base <- numeric(length(keys))
  base[match(keys_q, keys)] <- Tq@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = o, x = w,
                            dims = c(length(keys), length(obs)))
  list(p = as.integer(p), i = as.integer(row), base = base, C = C, n = n,
       q_pattern = list(p = Ql@p, i = Ql@i), a_pattern = if (is.null(model$A)) NULL else
         list(p = model$A@p, i = model$A@i), observed = model$observed, factor = NULL)
}

same_structure <- function(st, model) {
  Ql <- lower_triangle(model$Q)
  identical(st$q_pattern, list(p = Ql@p, i = Ql@i)) && identical(st$observed, model$observed) &&
    identical(st$a_pattern, if (is.null(model$A)) NULL else list(p = model$A@p, i = model$A@i))
}

# H at weights W (on the observed predictors) and the model's Q values.
h_matrix <- function(structure, W) {
  st <- structure
  x <- st$base + as.vector(st$C %*% W)
  new("dsCMatrix", p = st$p, i = st$i, x = x, Dim = c(st$n, st$n), uplo = "L")
}

# The structure with the base values of this model's Q (same pattern).
with_q_values <- function(structure, model) {
  Ql <- lower_triangle(model$Q)
  Tq <- as(Ql, "TsparseMatrix")
  n <- structure$n
  keys <- lower_keys(structure$p, structure$i)
  base <- numeric(length(keys))
  base[match((Tq@j) * as.double(n) + Tq@i, keys)] <- Tq@x
  structure$base <- base
  structure
}

predictor <- function(model, x) {
  eta <- if (is.null(model$A)) x else as.vector(model$A %*% x)
  eta + model$offset
}

# ---- The start ----------------------------------------------------------------

laplace_start <- function(model, start, reuse, call) {
  n <- model$n
  x <- if (!is.null(start)) check_vector(start, n, model$names, "start", call = call) else
    if (length(reuse$mode) == n) reuse$mode else model$mean
  Ac <- model$constraints
  if (!is.null(Ac)) {
    # The Euclidean projection onto A_c x = e: steps then keep it.
    r <- as.vector(Ac %*% x) - model$e
    x <- x - as.vector(crossprod(Ac, solve(tcrossprod(Ac), r)))
  }
  x
}

# ---- Newton's method ----------------------------------------------------------

newton_mode <- function(model, structure, x, ctl, call) {
  structure <- with_q_values(structure, model)
  fam <- model$family
  obs <- model$observed
  Q <- model$Q
  mu <- model$mean
  Ac <- model$constraints
  objective <- function(x) {
    eta <- predictor(model, x)[obs]
    l <- fam$terms(eta)
    d <- x - mu
    quad <- sum(d * as.vector(Q %*% d))
    list(value = sum(l) - quad / 2, scale = sum(abs(l)) + quad / 2 + 1, eta = eta)
  }
  current <- objective(x)
  if (!is.finite(current$value)) abort("laplace_overflow", "the start", call = call)
  F <- structure$factor
  semidefinite <- FALSE
  for (it in seq_len(ctl$maxit)) {
    d <- fam$derivs(current$eta)
    check_derivs(d, call)
    W <- pmax(-d$d2, 0)
    H <- h_matrix(structure, W)
    g <- at_observed_gradient(model, d$d1) - as.vector(Q %*% (x - mu))
    step <- newton_step(H, F, g, Ac, model, x, structure, call)
    F <- step$factor
    direction <- step$d
    slope <- sum(g * direction)
    alpha <- 1
    repeat {
      trial_x <- x + alpha * direction
      trial <- objective(trial_x)
      tiny <- 1e-13 * current$scale
      if (is.finite(trial$value) && trial$value >= current$value + 1e-4 * alpha * slope - tiny) break
      alpha <- alpha / 2
      if (alpha < 1e-10) {
        if (!is.finite(trial$value)) abort("laplace_overflow", "a Newton step", call = call)
        abort("laplace_line_search", call = call)
      }
    }
    moved <- max(abs(alpha * direction))
    change <- abs(trial$value - current$value)
    x <- trial_x
    current <- trial
    if (moved <= ctl$tol * (1 + max(abs(x))) && change <= ctl$tol * current$scale) {
      return(list(x = x, factor = F, iterations = it, step = step, W = W, H = H,
                  structure = structure, derivs = d))
    }
  }
  abort("laplace_no_convergence", ctl$maxit, call = call)
}

check_derivs <- function(d, call) {
  if (!all(is.finite(d$d1)) || !all(is.finite(d$d2)) || !all(is.finite(d$d3)))
    abort("laplace_overflow", "a Newton step", call = call)
}

# A' d1 over the observed predictors, in the latent coordinates.
at_observed_gradient <- function(model, v) {
  if (is.null(model$A)) {
    out <- numeric(model$n)
    out[model$observed] <- v
    return(out)
  }
  as.vector(Matrix::crossprod(model$Aobs, v))
}

# The Newton step from H and the gradient g: H's factor in the analysis
# of F (afresh when F is NULL); under constraints conditioned on A_c d = 0
# (the iterate already satisfies A_c x = e); through the constrained route
# when H is only semi-definite.
newton_step <- function(H, F, g, Ac, model, x, structure, call) {
  Hf <- tryCatch(
    if (is.null(F)) factorize(H, TRUE, NA, arg = "Q", call = call) else
      refactor(F, H, arg = "Q", call = call),
    quorvane_not_positive_definite_error = function(e) if (is.null(Ac)) stop(e) else NULL)
  if (is.null(Hf)) {
    s <- constrained_selinv(H, Ac, names = NULL, source = "matrix", call = call, arg = "Q")
    d <- as.vector(constrained_mode(s, matrix(g), matrix(model$e - as.vector(Ac %*% x))))
    return(list(d = d, factor = F, semidefinite = TRUE))
  }
  du <- as.vector(Matrix::solve(Hf, g, system = "A"))
  if (is.null(Ac)) return(list(d = du, factor = Hf, semidefinite = FALSE))
  Y <- as.matrix(Matrix::solve(Hf, t(Ac), system = "A"))
  r <- as.vector(Ac %*% du) + as.vector(Ac %*% x) - model$e
  d <- du - as.vector(Y %*% solve(Ac %*% Y, r))
  list(d = d, factor = Hf, semidefinite = FALSE)
}

# ---- The fit object -------------------------------------------------------------

laplace_object <- function(model, structure, newton, constrained0, call) {
  d <- newton$derivs
  H <- newton$H
  F <- newton$factor
  # Steps used the curvature clamped at zero; the approximation needs H
  # itself, which must be positive definite at the mode.
  if (any(d$d2 > 0)) H <- h_matrix(newton$structure, -d$d2)
  if (is.null(model$constraints) && any(d$d2 > 0))
    F <- tryCatch(refactor(F, H, arg = "Q", call = call),
                  quorvane_not_positive_definite_error = function(e)
                    abort("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error",
                          call = call))
  options <- list(perm = TRUE, super = is(F, "dCHMsuper"), pattern = NULL)
  analysis <- list(p = structure$p, i = structure$i, added = NULL)
  n <- model$n
  if (is.null(model$constraints)) {
    parts <- chm_factor_parts(F, diagonal = Matrix::diag(H), call = call)
    analysis$factor <- F
    analysis$matrix <- H
    s <- new_selinv(inverse_of_factor(parts, call), n, model$names, "matrix",
                    analysis = analysis, options = options)
  } else {
    s <- tryCatch(
      constrained_selinv(H, model$constraints, names = model$names, source = "matrix",
                         options = list(perm = TRUE, super = FALSE), analysis = analysis,
                         call = call, arg = "Q", factor0 = constrained0$factor,
                         pins0 = constrained0$pins),
      quorvane_not_positive_definite_error = function(e)
        abort("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error", call = call))
  }
  x <- newton$x
  names(x) <- model$names
  s$mode <- x
  eta <- predictor(model, newton$x)
  s$predictor <- eta
  s$iterations <- newton$iterations
  s$family <- model$family_spec
  s$nobs <- model$family$count
  class(s) <- c("laplace", class(s))
  s
}

# log p_G(x^ | y, theta): the Gaussian approximation's density at its mode.
posterior_log_density <- function(fit, model) {
  n <- model$n
  if (is.null(model$constraints)) return(-n / 2 * log(2 * pi) + log_det_base(fit) / 2)
  k <- nrow(model$constraints)
  -(n - k) / 2 * log(2 * pi) - log_pdet_constrained(fit, split_parts(fit)) / 2
}

# ---- The prior ----------------------------------------------------------------

# log p(x | theta) as a function of x, and the covariance S_0 when the
# gradient needs it: its selected inverse (with the constraints), or only the
# factor's log-determinant when no trace needs S_0 and there are no
# constraints.
prior_part <- function(model, reuse, call) {
  n <- model$n
  Q <- model$Q
  mu <- model$mean
  needs_s0 <- !is.null(model$constraints) ||
    any(vapply(model$derivatives, function(d) is.null(d$prior_trace), NA))
  F0 <- reuse$prior$factor
  if (!needs_s0) {
    F <- if (is.null(F0)) factorize(Q, TRUE, NA, arg = "Q", call = call) else
      refactor(F0, Q, arg = "Q", call = call)
    parts <- chm_factor_parts(F, call = call)
    m <- length(parts$p) - 1L
    logdet <- 2 * sum(log(parts$x[parts$p[seq_len(m)] + 1L]))
    return(list(log_density = function(x) {
      d <- x - mu
      -n / 2 * log(2 * pi) + logdet / 2 - sum(d * as.vector(Q %*% d)) / 2
    }, selinv = NULL, centre = mu, reuse = list(factor = F)))
  }
  if (is.null(model$constraints)) {
    F <- if (is.null(F0)) factorize(Q, TRUE, NA, arg = "Q", call = call) else
      refactor(F0, Q, arg = "Q", call = call)
    parts <- chm_factor_parts(F, diagonal = Matrix::diag(Q), call = call)
    s0 <- new_selinv(inverse_of_factor(parts, call), n, NULL, "matrix")
    logdet <- log_det_base(s0)
    return(list(log_density = function(x) {
      d <- x - mu
      -n / 2 * log(2 * pi) + logdet / 2 - sum(d * as.vector(Q %*% d)) / 2
    }, selinv = s0, centre = mu, reuse = list(factor = F)))
  }
  s0 <- constrained_selinv(Q, model$constraints, names = NULL, source = "matrix",
                           analysis = list(), call = call, arg = "Q",
                           factor0 = reuse$prior$factor, pins0 = reuse$prior$pins)
  centre <- model_centre(s0, mu, NULL, model$e, call)$centre
  list(log_density = function(x) as.vector(log_density(s0, x, mean = mu, e = model$e)),
       selinv = s0, centre = centre, reuse = list(factor = s0$analysis$factor, pins = s0$pinned))
}

# ---- Methods ------------------------------------------------------------------

logLik.laplace <- function(object, ...) {
  structure(object$loglik, df = length(object$gradient), nobs = object$nobs, class = "logLik")
}

fitted.laplace <- function(object, ...) {
  object$predictor
}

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
    abort("update_laplace_unnamed", call = call)
  unknown <- setdiff(names(new), known)
  if (length(unknown)) abort("update_laplace_unknown", unknown[1L], call = call)
  args <- object$args
  for (nm in names(new)) args[nm] <- list(new[[nm]])
  reuse <- object$reuse
  if (!"start" %in% names(new)) reuse$mode <- as.vector(object$mode)
  reuse$structure$factor <- reuse$fit_factor
  fit_laplace(args, reuse, call)
}
