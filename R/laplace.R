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
  model <- laplace_model(args, call)
  ctl <- model$control
  n <- model$n
  # A factor is reused only on the pattern it was analysed for: a
  # refactorization drops entries outside its analysis without a word.
  same_pattern <- !is.null(reuse) && same_structure(reuse$structure, model)
  if (!same_pattern || !identical(reuse$constraints, model$constraints)) reuse$constrained <- NULL
  structure <- if (same_pattern) reuse$structure else laplace_structure(model)
  x <- laplace_start(model, args$start, reuse, call)
  newton <- newton_mode(model, structure, x, ctl, call)
  x <- newton$x
  fit <- laplace_object(model, structure, newton, reuse$constrained, call)
  prior <- prior_part(model, newton, reuse, call)
  eta <- predictor(model, x)
  lik <- sum(model$family$terms(model$shape(eta[model$at])))
  fit$loglik_parts <- c(likelihood = lik, prior = prior$log_density(x),
                        approximation = -posterior_log_density(fit, model))
  fit$loglik <- sum(fit$loglik_parts)
  fit$gradient <- laplace_gradient(fit, model, prior, eta, call)
  fit$args <- args
  fit$reuse <- list(structure = structure, prior = prior, fit_factor = newton$factor,
                    constraints = model$constraints,
                    constrained = if (is.null(fit$constraints)) NULL else
                      list(factor = fit$analysis$factor, pins = fit$pinned))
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
       shape = shape, constraints = Ac, e = e,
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
    list(entries = tri, prior_trace = trace, label = label,
         symmetric = Matrix::sparseMatrix(i = tri$i, j = tri$j, x = tri$x, dims = c(n, n),
                                          symmetric = TRUE))
  })
}

# ---- The pattern of H and its symbolic analysis --------------------------------

# H = Q + A' W A on a fixed lower pattern: H@x = base + C W, where C (one row
# per stored entry of H, one column per observed predictor) holds the
# products a_ij a_ik of each observation's coefficients.
laplace_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  obs <- which(model$observed)
  if (!is.null(model$local)) return(local_structure(model))
  # Without A, H = Q + diag(W) has Q's own pattern when Q stores its
  # diagonal (the first entry of each lower column).
  if (is.null(model$A) && all(diff(Ql@p) > 0L) &&
      all(Ql@i[Ql@p[-(n + 1L)] + 1L] == seq_len(n) - 1L))
    return(structure_parts(Ql@p, Ql@i, seq_along(Ql@i), Ql@x,
                           Matrix::sparseMatrix(i = Ql@p[obs] + 1L, j = seq_along(obs), x = 1,
                                                dims = c(length(Ql@i), length(obs))),
                           model))
  Tq <- as(Ql, "TsparseMatrix")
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
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Tq@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = o, x = w,
                            dims = c(length(keys), length(obs)))
  structure_parts(as.integer(p), as.integer(row), q_at, base, C, model)
}

structure_parts <- function(p, i, q_at, base, C, model) {
  n <- model$n
  list(p = p, i = i, base = base, q_at = q_at, C = C, n = n,
       template = new("dsCMatrix", p = p, i = i, x = base, Dim = c(n, n), uplo = "L"),
       q_pattern = list(p = model$Ql@p, i = model$Ql@i), a_pattern = if (is.null(model$A)) NULL
       else list(p = model$A@p, i = model$A@i), observed = model$observed, factor = NULL)
}

same_structure <- function(st, model) {
  if (is.null(st)) return(FALSE)
  Ql <- model$Ql
  identical(st$q_pattern, list(p = Ql@p, i = Ql@i)) && identical(st$observed, model$observed) &&
    identical(st$a_pattern, if (is.null(model$A)) NULL else list(p = model$A@p, i = model$A@i))
}

lower_pattern <- function(Q) {
  Ql <- lower_triangle(Q)
  list(Ql@p, Ql@i)
}

# H at weights W (on the observed predictors) and the model's Q values.
h_matrix <- function(structure, W) {
  # A slot assignment on a validated template: no validity pass per step.
  H <- structure$template
  H@x <- structure$base + as.vector(structure$C %*% W)
  H
}

# The structure with the base values of this model's Q (same pattern):
# q_at places Q's stored lower entries among H's.
with_q_values <- function(structure, model) {
  base <- numeric(length(structure$i))
  base[structure$q_at] <- model$Ql@x
  structure$base <- base
  structure
}

predictor <- function(model, x) {
  eta <- if (is.null(model$A)) x else as.vector(model$A %*% x)
  eta + model$offset
}

# The weights of H's observation part (structure$C's columns) from the
# family's derivatives: -l'' per predictor, or per observation the block
# Lambda' C_i Lambda, C_i = -l''_i (h x h), of its coordinates. With
# 'clamp', curvatures below zero are set to zero (blocks projected on the
# positive semi-definite cone), so that a step's H stays positive definite;
# 'clamped' says whether that changed anything.
curvature_weights <- function(model, d, clamp) {
  if (is.null(model$local)) {
    W <- -d$d2
    clamped <- any(W < 0)
    if (clamp) W <- pmax(W, 0)
    return(list(weights = W, clamped = clamped))
  }
  h <- model$h
  C <- -array(d$d2, c(length(d$d2) / h^2, h, h))
  psd <- psd_blocks(C)
  if (clamp && !all(psd$ok)) C <- psd$C
  Cm <- matrix(C, ncol = h * h)
  list(weights = as.vector(Cm %*% model$local$K), clamped = !all(psd$ok))
}

# Blocks C[i, , ] projected on the positive semi-definite cone, and which
# were already in it. Diagonal dominance settles most blocks at once; the
# others take an eigendecomposition each.
psd_blocks <- function(C) {
  h <- dim(C)[2L]
  if (h == 1L) return(list(C = array(pmax(C, 0), dim(C)), ok = as.vector(C) >= 0))
  off <- 0
  dominant <- rep(TRUE, dim(C)[1L])
  for (r in seq_len(h)) {
    others <- 0
    for (s in seq_len(h)) if (s != r) others <- others + abs(C[, r, s])
    dominant <- dominant & C[, r, r] >= others
  }
  ok <- dominant
  for (i in which(!dominant)) {
    e <- eigen((C[i, , ] + t(C[i, , ])) / 2, symmetric = TRUE)
    if (all(e$values >= 0)) {
      ok[i] <- TRUE
      next
    }
    C[i, , ] <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  }
  list(C = C, ok = ok)
}

# A = list(index = , design = ): observation i's h predictors are
# design %*% x[index[i, ]], as local_contractions() takes them. Returned
# with the equivalent (t h) x n projector (rows predictor by predictor, each
# over all observations) and K, which takes an observation's curvature
# block C_i (as a vector) to its block Lambda' C_i Lambda of coordinate
# pairs.
local_form <- function(A, n, call) {
  if (!is.list(A) || is(A, "Matrix")) return(NULL)
  if (!setequal(names(A), c("index", "design"))) raise("local_form", call = call)
  index <- A$index
  design <- A$design
  if (!is.matrix(index) || !is.numeric(index) || !nrow(index) || !ncol(index) || anyNA(index) ||
      any(index != trunc(index)) || any(index < 1) || any(index > n))
    raise("local_index", n, call = call)
  if (!is.matrix(design) || !is.numeric(design) || ncol(design) != ncol(index) || !nrow(design))
    raise("local_design", ncol(index), call = call)
  if (!all(is.finite(design))) raise("not_finite", "A$design", call = call)
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  t <- nrow(index)
  o <- ncol(index)
  h <- nrow(design)
  rows <- rep(seq_len(t), o * h) + t * (rep(seq_len(h), each = t * o) - 1L)
  cols <- rep(as.vector(index), h)
  x <- rep(as.vector(t(design)), each = t)
  big <- Matrix::sparseMatrix(i = rows, j = cols, x = x, dims = c(t * h, n))
  K <- matrix(0, h * h, o * o)
  for (l in seq_len(o)) for (m in seq_len(o))
    K[, l + (m - 1L) * o] <- as.vector(outer(design[, l], design[, m]))
  list(index = index, design = design, A = as(big, "generalMatrix"), K = K)
}

# H's pattern and its observation part for the local form: each
# observation's pair of coordinate slots (l, m), the pair of coordinates
# taken once in the lower triangle (both orders on the diagonal, where a
# coordinate met twice collects all its slots' terms).
local_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  Tq <- as(Ql, "TsparseMatrix")
  index <- model$local$index
  t <- nrow(index)
  o <- ncol(index)
  slot <- expand.grid(i = seq_len(t), l = seq_len(o), m = seq_len(o))
  a <- index[cbind(slot$i, slot$l)]
  b <- index[cbind(slot$i, slot$m)]
  keep <- a >= b
  r <- a[keep]
  c <- b[keep]
  column <- (slot$i + (slot$l - 1L) * t + (slot$m - 1L) * t * o)[keep]
  keys_q <- (Tq@j) * as.double(n) + Tq@i
  keys_a <- (c - 1) * as.double(n) + (r - 1)
  keys_d <- (seq_len(n) - 1) * as.double(n) + (seq_len(n) - 1)
  keys <- sort(unique(c(keys_q, keys_a, keys_d)))
  col <- floor(keys / n)
  p <- c(0L, cumsum(tabulate(col + 1, n)))
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Tq@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = column, x = 1,
                            dims = c(length(keys), t * o * o))
  structure_parts(as.integer(p), as.integer(keys - col * n), q_at, base, C, model)
}

# ---- The start ----------------------------------------------------------------

laplace_start <- function(model, start, reuse, call) {
  n <- model$n
  x <- if (!is.null(start)) check_vector(start, n, model$names, "start", call = call) else
    if (length(reuse$mode) == n) reuse$mode else model$mean
  onto_constraints(model, x)
}

# The Euclidean projection onto A_c x = e, from A_c's rows normalised to
# length 1 (their Gram matrix is then as well conditioned as the rows are
# independent). A step keeps A_c x = e in exact arithmetic; in floating
# point its correction along the constraints is a difference of terms as
# large as the unconstrained step, so each iterate is projected again.
onto_constraints <- function(model, x) {
  Ac <- model$constraints
  if (is.null(Ac)) return(x)
  norms <- sqrt(rowSums(Ac^2))
  An <- Ac / norms
  r <- (as.vector(Ac %*% x) - model$e) / norms
  x - as.vector(crossprod(An, solve(tcrossprod(An), r)))
}

# ---- Newton's method ----------------------------------------------------------

newton_mode <- function(model, structure, x, ctl, call) {
  structure <- with_q_values(structure, model)
  fam <- model$family
  at <- model$at
  Q <- model$Q
  mu <- model$mean
  Ac <- model$constraints
  objective <- function(x) {
    eta <- model$shape(predictor(model, x)[at])
    l <- fam$terms(eta)
    d <- x - mu
    Qd <- as.vector(Q %*% d)
    quad <- sum(d * Qd)
    list(value = sum(l) - quad / 2, scale = sum(abs(l)) + quad / 2 + 1, eta = eta, Qd = Qd)
  }
  current <- objective(x)
  if (!is.finite(current$value)) raise("laplace_overflow", "the start", call = call)
  F <- structure$factor
  for (it in seq_len(ctl$maxit)) {
    d <- fam$derivs(current$eta)
    check_derivs(d, call)
    g <- at_observed_gradient(model, as.vector(d$d1)) - current$Qd
    # The curvature itself where H stays positive definite with it (Newton's
    # own step, quadratic convergence); else clamped at zero.
    W <- curvature_weights(model, d, clamp = FALSE)
    H <- h_matrix(structure, W$weights)
    step <- if (!W$clamped) newton_step(H, F, g, Ac, model, x, structure, call) else
      tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
               quorvane_not_positive_definite_error = function(e) NULL)
    clamped_step <- is.null(step)
    if (clamped_step) {
      H <- h_matrix(structure, curvature_weights(model, d, clamp = TRUE)$weights)
      step <- newton_step(H, F, g, Ac, model, x, structure, call)
    }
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
        if (!is.finite(trial$value)) raise("laplace_overflow", "a Newton step", call = call)
        raise("laplace_line_search", class = "quorvane_convergence_error", call = call)
      }
    }
    if (!is.null(Ac)) {
      projected <- onto_constraints(model, trial_x)
      if (!identical(projected, trial_x)) {
        trial_x <- projected
        trial <- objective(trial_x)
      }
    }
    moved <- max(abs(trial_x - x))
    change <- abs(trial$value - current$value)
    x <- trial_x
    current <- trial
    if (moved <= ctl$tol * (1 + max(abs(x))) && change <= ctl$tol * current$scale) {
      return(list(x = x, factor = F, iterations = it, step = step, H = H,
                  clamped_step = clamped_step, structure = structure, derivs = d))
    }
  }
  raise("laplace_no_convergence", ctl$maxit, class = "quorvane_convergence_error", call = call)
}

check_derivs <- function(d, call) {
  if (!all(is.finite(d$d1)) || !all(is.finite(d$d2)) || !all(is.finite(d$d3)))
    raise("laplace_overflow", "a Newton step", call = call)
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
  if (!is.null(Ac) && singular_to_rounding(Hf, H, call)) {
    # H positive definite only by rounding (an intrinsic Q whose null space
    # the observations do not reach): its solves would be noise along that
    # direction, so the step takes the constrained route.
    s <- constrained_selinv(H, Ac, names = NULL, source = "matrix", call = call, arg = "Q")
    d <- as.vector(constrained_mode(s, matrix(g), matrix(model$e - as.vector(Ac %*% x))))
    return(list(d = d, factor = Hf, semidefinite = TRUE))
  }
  du <- as.vector(Matrix::solve(Hf, g, system = "A"))
  if (is.null(Ac)) return(list(d = du, factor = Hf, semidefinite = FALSE))
  Y <- as.matrix(Matrix::solve(Hf, t(Ac), system = "A"))
  r <- as.vector(Ac %*% du) + as.vector(Ac %*% x) - model$e
  d <- du - as.vector(Y %*% solve(Ac %*% Y, r))
  list(d = d, factor = Hf, semidefinite = FALSE)
}

# Whether a factor of H has a pivot lost to rounding (rounding_pivots()).
singular_to_rounding <- function(Hf, H, call) {
  parts <- chm_factor_parts(Hf, diagonal = Matrix::diag(H), call = call)
  rounding_pivots(parts, factored_diagonal(parts)) > 0L
}

# ---- The fit object -------------------------------------------------------------

laplace_object <- function(model, structure, newton, constrained0, call) {
  d <- newton$derivs
  H <- newton$H
  F <- newton$factor
  # Steps used the curvature clamped at zero; the approximation needs H
  # itself, which must be positive definite at the mode.
  if (newton$clamped_step) H <- h_matrix(newton$structure, curvature_weights(model, d, FALSE)$weights)
  if (is.null(model$constraints) && newton$clamped_step)
    F <- tryCatch(refactor(F, H, arg = "Q", call = call),
                  quorvane_not_positive_definite_error = function(e)
                    raise("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error",
                          call = call))
  options <- list(perm = TRUE, super = is(F, "dCHMsuper"), pattern = NULL)
  analysis <- list(p = structure$p, i = structure$i, added = NULL)
  n <- model$n
  if (is.null(model$constraints)) {
    parts <- chm_factor_parts(F, diagonal = Matrix::diag(H), call = call)
    analysis$factor <- F
    analysis$matrix <- H
    s <- new_selinv(check_conditioning(inverse_of_factor(parts, call), "matrix", call, arg = "Q"),
                    n, model$names, "matrix",
                    analysis = analysis, options = options)
  } else {
    s <- tryCatch(
      constrained_selinv(H, model$constraints, names = model$names, source = "matrix",
                         options = list(perm = TRUE, super = FALSE), analysis = analysis,
                         call = call, arg = "Q", factor0 = constrained0$factor,
                         pins0 = constrained0$pins),
      quorvane_not_positive_definite_error = function(e)
        raise("laplace_mode_not_pd", class = "quorvane_not_positive_definite_error", call = call))
  }
  x <- newton$x
  names(x) <- model$names
  s$mode <- x
  eta <- predictor(model, newton$x)
  s$predictor <- if (model$h > 1L) matrix(eta, ncol = model$h) else eta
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
    return(list(log_density = function(x) {
      d <- x - mu
      -n / 2 * log(2 * pi) + logdet / 2 - sum(d * as.vector(Q %*% d)) / 2
    }, selinv = s0, centre = mu, key = key))
  }
  # The old prior's factor of Q_FF and its pins, where Q's pattern and the
  # constraints are the same.
  again <- !is.null(old$selinv$conditioning) && identical(old$key$constraints, model$constraints) &&
    identical(lower_pattern(old$key$Q), lower_pattern(Q))
  s0 <- constrained_selinv(Q, model$constraints, names = NULL, source = "matrix",
                           analysis = list(), call = call, arg = "Q",
                           factor0 = if (again) old$selinv$analysis$factor,
                           pins0 = if (again) old$selinv$pinned)
  centre <- model_centre(s0, mu, NULL, model$e, call)$centre
  e <- model$e
  list(log_density = function(x) as.vector(log_density(s0, x, mean = mu, e = e)),
       selinv = s0, centre = centre, key = key)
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
    raise("update_laplace_unnamed", call = call)
  unknown <- setdiff(names(new), known)
  if (length(unknown)) raise("update_laplace_unknown", unknown[1L], call = call)
  args <- object$args
  for (nm in names(new)) args[nm] <- list(new[[nm]])
  reuse <- object$reuse
  if (!"start" %in% names(new)) reuse$mode <- as.vector(object$mode)
  reuse$structure$factor <- reuse$fit_factor
  fit_laplace(args, reuse, call)
}
