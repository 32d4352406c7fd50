# A long-run Markov chain Monte Carlo sampler for latent Gaussian models with
# one or two hyperparameters, written apart from the package's own routes: its
# own likelihoods, its own priors, dense linear algebra in base R. Its draws
# are the reference that the package's integration over the hyperparameters
# is checked against, so nothing here calls the package.
#
# A model is
#   eta = M x,  y_i | eta_i  ~ family(offset_i + eta_i),
#   x | theta ~ N(0, diag(1 / d(theta))),  theta ~ pi(theta) on the internal scale,
# with x the fixed effects and the latent field written in an orthonormal
# eigenbasis of its structure, so that the prior precision of x is diagonal and
# every linear constraint of the field (sum to zero, no linear trend) holds by
# construction: the basis spans exactly the constraints' null space.
#
# Every iteration applies two Metropolis-Hastings kernels that each leave the
# joint posterior p(theta, x | y) invariant, so their composition does too:
#
#  A. A joint independence proposal: theta* from a multivariate t (nu = 5) fitted
#     to a pilot run on a scale psi(theta) where the posterior's tails are no
#     heavier than the t's, then x* from the Gaussian approximation
#     N(x_hat(theta*), H(theta*)^-1) at the mode of x | theta*, y. x_hat and H
#     are deterministic functions of theta (Newton from a start that depends on
#     theta alone, a fixed stopping rule), so q(theta, x) is a fixed density and
#     the usual independence ratio w(proposal) / w(current), w = p / q, is
#     exact. The proposal is close to the posterior, so accepted moves are
#     nearly independent draws; the chain does not crawl along the strong
#     coupling of the field's scale with theta that slows samplers which update
#     theta given x.
#  B. Hamiltonian Monte Carlo on x given theta, in coordinates whitened by the
#     same H(theta) (a mass matrix that is the local curvature at the current
#     theta: a function of the part of the state the kernel leaves fixed).
#     Kernel A alone need not be geometrically ergodic where the posterior's
#     tails in x are heavier than the Gaussian proposal's (a count of zero gives
#     a likelihood that is flat towards eta -> -Inf); the local moves of B take
#     the chain out of such corners.
#
# The Monte Carlo error of a mean is by batch means: the run cut into 100
# consecutive batches, error = sd(batch means) / sqrt(100). The error of an sd
# is the batch-means error of the centred squares divided by 2 sd (the delta
# method); the error of a quantile is sd(batch quantiles) / sqrt(100).

## PRIORS ---------------------------------------------------------------------

# PC prior of a precision tau, P(tau^-1/2 > u) = alpha, as a density of log tau:
# (lambda / 2) exp(-lambda e^(-theta/2) - theta/2), lambda = -log(alpha) / u.
mc_log_prior_log_precision <- function(theta, u = 1, alpha = 0.01) {
  lambda <- -log(alpha) / u
  log(lambda / 2) - lambda * exp(-theta / 2) - theta / 2
}

# PC prior of the BYM2 mixing parameter phi, as a density of logit phi, from
# the non-zero eigenvalues gamma of the scaled structure and its k null
# directions. The distance to the base model is d(phi) = sqrt(2 KLD(phi)) with
#   2 KLD(phi) = n phi (mean(v*) - 1) - sum log(1 + phi (1/gamma - 1)) - k log(1 - phi).
# Since sum(1/gamma) = trace of the generalised inverse = n mean(v*), the terms
# linear in phi cancel exactly, and
#   2 KLD(phi) = sum (a - log1p(a)) + k (-log1p(-phi) - phi),  a = phi (1/gamma - 1),
# which keeps its digits for small phi where the first form is a difference of
# nearly equal numbers (2 KLD is O(phi^2) there).
mc_bym2_phi_prior <- function(gamma, k, u = 0.5, alpha = 2 / 3) {
  slope <- 1 / gamma - 1
  # x - log1p(x) is O(x^2): by its series where the difference would lose
  # the digits (the truncation error, x^6 / 6, is below rounding there).
  x_minus_log1p <- function(x) {
    r <- x - log1p(x)
    small <- abs(x) < 1e-3
    xs <- x[small]
    r[small] <- xs^2 / 2 - xs^3 / 3 + xs^4 / 4 - xs^5 / 5
    r
  }
  # log(1 - phi) is passed apart from phi so that it keeps its digits (and does
  # not underflow) near phi = 1; -log(1 - phi) - phi is x - log1p(x) at x = -phi
  # where phi is small.
  two_kld <- function(phi, log_one_minus = log1p(-phi)) {
    null_term <- if (phi < 0.5) x_minus_log1p(-phi) else -log_one_minus - phi
    sum(x_minus_log1p(phi * slope)) + k * null_term
  }
  distance <- function(phi, log_one_minus = log1p(-phi)) sqrt(two_kld(phi, log_one_minus))
  # d(2 KLD) / d(logit phi) = phi (1 - phi) d(2 KLD) / d phi, written so that
  # neither factor overflows as phi -> 1.
  d_two_kld_logit <- function(phi, one_minus) {
    a <- phi * slope
    phi * one_minus * sum(slope * a / (1 + a)) + k * phi^2
  }
  at_logit <- function(logit_phi) {
    phi <- plogis(logit_phi)
    d <- distance(phi, plogis(-logit_phi, log.p = TRUE))
    list(d = d, dd = d_two_kld_logit(phi, plogis(-logit_phi)) / (2 * d))
  }
  lambda <- -log(1 - alpha) / distance(u)
  # Density of logit phi: lambda exp(-lambda d) |d d / d logit phi|.
  log_density <- function(logit_phi) {
    a <- at_logit(logit_phi)
    log(lambda) - lambda * a$d + log(a$dd)
  }
  # The prior's tail in logit phi is as heavy as exp(-lambda sqrt(logit phi)),
  # and the likelihood is flat as phi -> 1, so samplers and grids work on
  # log d(phi), where it is light. Its inverse by root finding; the bracket
  # covers every phi that double precision separates from 0 and 1 (log d grows
  # like logit phi for small phi and like log(logit phi) / 2 for large).
  log_distance <- function(logit_phi) log(at_logit(logit_phi)$d)
  log_jacobian <- function(logit_phi) {        # log |d log d / d logit phi|
    a <- at_logit(logit_phi)
    log(a$dd) - log(a$d)
  }
  # Outside the bracket (phi within 1e-300 of 0, or logit phi beyond 1e12,
  # where the prior density is below exp(-lambda 1e6)) it gives NA, which a
  # sampler rejects: the posterior mass there is below double precision's.
  # Newton's method on l (log d is increasing in l), kept inside a bracket that
  # shrinks at every step, bisecting on asinh(l) whenever a Newton step would
  # leave it: a handful of steps where root bracketing alone takes dozens.
  bracket <- c(-700, 1e12)
  range_s <- vapply(bracket, log_distance, 0)
  logit_of_log_distance <- function(s) {
    if (!(s > range_s[1] && s < range_s[2])) return(NA_real_)
    lo <- bracket[1]
    hi <- bracket[2]
    l <- 0
    for (it in 1:200) {
      a <- at_logit(l)
      f <- log(a$d) - s
      if (f > 0) hi <- l else lo <- l
      step <- f / (a$dd / a$d)
      l_new <- l - step
      if (!is.finite(l_new) || l_new <= lo || l_new >= hi) l_new <- sinh((asinh(lo) + asinh(hi)) / 2)
      if (abs(l_new - l) <= 1e-13 * (1 + abs(l))) return(l_new)
      l <- l_new
    }
    stop("no root of log d(phi) = ", s)
  }
  list(lambda = lambda, two_kld = two_kld, distance = distance, log_density = log_density,
       log_distance = log_distance, log_jacobian = log_jacobian,
       logit_of_log_distance = logit_of_log_distance)
}

## STRUCTURES -----------------------------------------------------------------

# Eigenbasis of an intrinsic structure R with k null directions, scaled so that
# the geometric mean of the constrained marginal variances (the diagonal of the
# generalised inverse) is one. Returns the eigenvectors with the null ones last,
# the scaled non-zero eigenvalues and the scaled marginal variances.
mc_scaled_structure <- function(R, k) {
  e <- eigen(R, symmetric = TRUE)
  n <- nrow(R)
  keep <- seq_len(n - k)
  # A null space larger than k (a disconnected graph) would leave a direction
  # with no prior at all: refuse it rather than sample an improper posterior.
  if (e$values[n - k] <= 1e-8 * e$values[1] || any(abs(e$values[-keep]) > 1e-8 * e$values[1]))
    stop("structure does not have exactly ", k, " null directions")
  vstar <- rowSums(sweep(e$vectors[, keep, drop = FALSE]^2, 2, e$values[keep], "/"))
  scale <- exp(mean(log(vstar)))
  list(vectors = e$vectors, gamma = e$values[keep] * scale, vstar = vstar / scale, k = k)
}

# Structure D - W of an intrinsic CAR on a dense 0/1 adjacency matrix.
mc_icar_structure <- function(W) diag(rowSums(W)) - W

# Structure D2'D2 of a second-order random walk on n equally spaced points.
mc_rw2_structure <- function(n) {
  D <- matrix(0, n - 2, n)
  for (i in seq_len(n - 2)) D[i, i:(i + 2)] <- c(1, -2, 1)
  crossprod(D)
}

## FAMILIES -------------------------------------------------------------------

# Log-likelihood (up to a constant in eta), its gradient and its negative second
# derivative, each in the full predictor offset + eta.
mc_family <- function(name, y, size = NULL, precision = NULL) {
  switch(name,
    poisson = list(
      loglik = function(e) sum(y * e - exp(e)),
      grad = function(e) y - exp(e),
      curv = function(e) exp(e)),
    binomial = list(
      # log(1 + e^eta) without overflow for large eta.
      loglik = function(e) sum(y * e - size * (pmax(e, 0) + log1p(exp(-abs(e))))),
      grad = function(e) y - size * plogis(e),
      curv = function(e) size * plogis(e) * plogis(-e)),
    gaussian = list(
      loglik = function(e) -0.5 * sum(precision * (y - e)^2),
      grad = function(e) precision * (y - e),
      curv = function(e) precision),
    stop("unknown family ", name))
}

## MODELS ---------------------------------------------------------------------

# BYM2 on an adjacency W with fixed effects X (first column the intercept).
# Under the sum-to-zero constraint on u, b = ((1 - phi)^1/2 v + phi^1/2 u) / tau^1/2
# has covariance V diag(s) V' / tau in the eigenbasis V of the scaled ICAR
# structure, s = (1 - phi) + phi / gamma on the non-null directions and
# s = 1 - phi on the null one, the constant vector, where u has no mass. The
# null coordinate of b enters eta exactly as the intercept does, so only their
# sum alpha = beta0 + mean(b) is seen by the data; it is sampled in their place,
# with its prior variance 1 / fixed_precision + (1 - phi) / (n tau), which stays
# bounded as phi -> 1 where the null coordinate's own precision overflows.
# beta0 itself is reported through its Gaussian conditional given alpha and
# theta (fixed_moments). x = (alpha, the other fixed effects, the n - 1
# non-null coordinates of b); theta = (log tau, logit phi).
mc_bym2_model <- function(family, X, W, offset = 0, fixed_precision = 0.001,
                          tau_prior = c(u = 1, alpha = 0.01), phi_prior = c(u = 0.5, alpha = 2 / 3)) {
  if (any(X[, 1] != 1)) stop("the first column of X must be the intercept")
  s <- mc_scaled_structure(mc_icar_structure(W), 1)
  n <- nrow(W)
  p <- ncol(X)
  keep <- seq_len(n - 1)
  phi_pc <- mc_bym2_phi_prior(s$gamma, s$k, phi_prior[["u"]], phi_prior[["alpha"]])
  # Prior variance of mean(b), the intercept's share of b.
  mean_b_var <- function(theta) plogis(-theta[2]) / (n * exp(theta[1]))
  list(
    family = family, M = cbind(X, s$vectors[, keep]), offset = rep_len(offset, n), n_fixed = p,
    fixed_names = colnames(X), theta_names = c("log_tau", "logit_phi"),
    structure = s, phi_prior = phi_pc,
    prior_precision = function(theta) {
      # 1 - phi from the other tail of the logistic, to keep its digits near phi = 1.
      s_var <- plogis(-theta[2]) + plogis(theta[2]) / s$gamma
      c(1 / (1 / fixed_precision + mean_b_var(theta)), rep(fixed_precision, p - 1),
        exp(theta[1]) / s_var)
    },
    fixed_moments = function(x, theta) {
      v0 <- 1 / fixed_precision
      vb <- mean_b_var(theta)
      m <- x[seq_len(p)]
      m[1] <- x[1] * v0 / (v0 + vb)
      list(mean = m, second = m^2 + c(v0 * vb / (v0 + vb), rep(0, p - 1)))
    },
    log_prior = function(theta)
      mc_log_prior_log_precision(theta[1], tau_prior[["u"]], tau_prior[["alpha"]]) +
        phi_pc$log_density(theta[2]),
    psi = function(theta) c(theta[1], phi_pc$log_distance(theta[2])),
    theta_of_psi = function(psi) c(psi[1], phi_pc$logit_of_log_distance(psi[2])),
    log_jacobian = function(theta) phi_pc$log_jacobian(theta[2]))
}

# An RW2 on n time points with an intercept: x = (beta0, z), f = V z, V the n - 2
# non-null eigenvectors of the scaled structure, which span exactly the
# vectors with sum f = 0 and sum t f = 0; z has precision tau gamma.
# theta = log tau.
mc_rw2_model <- function(family, n, fixed_precision = 0.001, tau_prior = c(u = 1, alpha = 0.01)) {
  s <- mc_scaled_structure(mc_rw2_structure(n), 2)
  list(
    family = family, M = cbind(1, s$vectors[, seq_len(n - 2)]), offset = rep(0, n), n_fixed = 1L,
    fixed_names = "(Intercept)", theta_names = "log_tau", structure = s,
    prior_precision = function(theta) c(fixed_precision, exp(theta[1]) * s$gamma),
    fixed_moments = function(x, theta) list(mean = x[1], second = x[1]^2),
    log_prior = function(theta)
      mc_log_prior_log_precision(theta[1], tau_prior[["u"]], tau_prior[["alpha"]]),
    psi = identity, theta_of_psi = identity, log_jacobian = function(theta) 0)
}

## DENSITIES AND THE GAUSSIAN APPROXIMATION -----------------------------------

# log p(y | x) + log p(x | theta) as a function of x, up to a constant, where
# d is the prior precision at theta.
mc_log_conditional <- function(model, x, d) {
  model$family$loglik(model$offset + drop(model$M %*% x)) - 0.5 * sum(d * x^2)
}

# log p(y, x, theta) up to a constant.
mc_log_joint <- function(model, x, theta, d) {
  mc_log_conditional(model, x, d) + 0.5 * sum(log(d)) + model$log_prior(theta)
}

# Newton's method for the mode of x | theta, y from 'start', with step
# halving so that every step increases the (concave) objective. Returns the
# mode, the upper Cholesky factor R of the negative Hessian H = R'R at the
# start of the last step (within about 1e-4 of the mode), and log det R; NULL
# where H is numerically singular (mc_chol()). With a start that is itself a
# function of theta only, the result is a deterministic function of theta.
mc_gaussian_approximation <- function(model, d, start, max_steps = 60L) {
  M <- model$M
  fam <- model$family
  x <- start
  f <- mc_log_conditional(model, x, d)
  for (step in seq_len(max_steps)) {
    e <- model$offset + drop(M %*% x)
    g <- drop(crossprod(M, fam$grad(e))) - d * x
    R <- mc_chol(M, fam$curv(e), d)
    if (is.null(R)) return(NULL)
    delta <- backsolve(R, backsolve(R, g, transpose = TRUE))
    t <- 1
    repeat {
      x_new <- x + t * delta
      f_new <- mc_log_conditional(model, x_new, d)
      if (is.finite(f_new) && f_new >= f) break
      t <- t / 2
      if (t < 1e-12) break
    }
    if (t < 1e-12) break  # no ascent left within rounding: at the mode
    x <- x_new
    f <- f_new
    # Newton converges quadratically: after a full step of 1e-4 the error is
    # near 1e-8, and the curvature of the step's start point is as good a
    # proposal as the mode's (any deterministic choice keeps the chain exact),
    # which saves a product and a factorization a proposal.
    if (t == 1 && max(abs(delta)) < 1e-4 * (1 + max(abs(x)))) break
  }
  list(mode = x, R = R, log_det_R = sum(log(diag(R))))
}

# Upper Cholesky factor R of H = M' diag(w) M + diag(d), or NULL where H is
# numerically singular. That happens only at a theta whose precision is so
# small that the field runs off to where the likelihood is flat, w
# underflows, and H's condition number passes 1 / eps: a proposal there is
# rejected, which makes the chain's target the posterior without that region.
# mc_run() counts these proposals and keeps their theta, so that a run shows
# where they fell (far in the tail, where the posterior has no mass that a
# Monte Carlo error could see).
mc_chol <- function(M, w, d) {
  tryCatch(chol(crossprod(M * sqrt(w)) + diag(d, length(d))), error = function(e) NULL)
}

# Laplace approximation of log p(theta | y) up to a constant; only the pilot
# uses it, to place the first proposal.
mc_laplace_log_marginal <- function(model, theta, start) {
  d <- model$prior_precision(theta)
  g <- mc_gaussian_approximation(model, d, start)
  if (is.null(g)) return(-Inf)
  mc_log_joint(model, g$mode, theta, d) - g$log_det_R
}

# Multivariate t proposal for theta, nu degrees of freedom, centre m and scale
# S = L L' on the model's proposal scale psi(theta), where the posterior's
# tails are no heavier than the t's; its density is taken back to theta with
# the Jacobian of psi.
mc_t_proposal <- function(model, m, S, nu = 5) {
  L <- t(chol(S))
  p <- length(m)
  list(
    draw = function() model$theta_of_psi(m + drop(L %*% rnorm(p)) * sqrt(nu / rchisq(1, nu))),
    log_density = function(theta) {
      z <- forwardsolve(L, model$psi(theta) - m)
      -sum(log(diag(L))) - (nu + p) / 2 * log1p(sum(z^2) / nu) + model$log_jacobian(theta)
    },
    m = m, S = S, nu = nu)
}

## THE CHAIN ------------------------------------------------------------------

# The chain's state at (theta, x): everything both kernels need.
mc_state <- function(model, theta, x, start, proposal) {
  d <- model$prior_precision(theta)
  g <- mc_gaussian_approximation(model, d, start(theta))
  st <- list(theta = theta, x = x, d = d, approx = g, log_q_theta = proposal$log_density(theta))
  mc_refresh(model, st)
}

# Recompute the joint density and the proposal density of the state's x.
mc_refresh <- function(model, st) {
  st$log_p <- mc_log_joint(model, st$x, st$theta, st$d)
  z <- drop(st$approx$R %*% (st$x - st$approx$mode))
  st$log_q <- st$log_q_theta + st$approx$log_det_R - 0.5 * sum(z^2)
  st
}

# Kernel A: joint independence proposal of (theta, x).
mc_kernel_joint <- function(model, st, start, proposal) {
  theta <- proposal$draw()
  if (anyNA(theta)) return(list(state = st, accepted = FALSE))
  d <- model$prior_precision(theta)
  g <- mc_gaussian_approximation(model, d, start(theta))
  if (is.null(g)) return(list(state = st, accepted = FALSE, singular = theta))
  xi <- rnorm(length(d))
  x <- g$mode + backsolve(g$R, xi)
  log_p <- mc_log_joint(model, x, theta, d)
  log_q_theta <- proposal$log_density(theta)
  log_q <- log_q_theta + g$log_det_R - 0.5 * sum(xi^2)
  log_ratio <- (log_p - log_q) - (st$log_p - st$log_q)
  if (is.finite(log_ratio) && log(runif(1)) < log_ratio) {
    list(state = list(theta = theta, x = x, d = d, approx = g, log_q_theta = log_q_theta,
                      log_p = log_p, log_q = log_q), accepted = TRUE)
  } else {
    list(state = st, accepted = FALSE)
  }
}

# Kernel B: HMC on x | theta in whitened coordinates w, x = mode + R^-1 w, unit
# mass. The step size is jittered so that no trajectory length resonates with
# the target's periods.
mc_kernel_hmc <- function(model, st, step_size, n_steps) {
  M <- model$M
  fam <- model$family
  R <- st$approx$R
  mode <- st$approx$mode
  d <- st$d
  to_x <- function(w) mode + backsolve(R, w)
  grad_w <- function(x)
    backsolve(R, drop(crossprod(M, fam$grad(model$offset + drop(M %*% x)))) - d * x, transpose = TRUE)
  eps <- step_size * runif(1, 0.8, 1.2)
  w <- drop(R %*% (st$x - mode))
  p <- rnorm(length(w))
  h0 <- -mc_log_conditional(model, st$x, d) + 0.5 * sum(p^2)
  x <- st$x
  p <- p + 0.5 * eps * grad_w(x)
  for (i in seq_len(n_steps)) {
    w <- w + eps * p
    x <- to_x(w)
    if (i < n_steps) p <- p + eps * grad_w(x)
  }
  p <- p + 0.5 * eps * grad_w(x)
  h1 <- -mc_log_conditional(model, x, d) + 0.5 * sum(p^2)
  if (is.finite(h1) && log(runif(1)) < h0 - h1) {
    st$x <- x
    list(state = mc_refresh(model, st), accepted = TRUE)
  } else {
    list(state = st, accepted = FALSE)
  }
}

# Run the chain for n iterations from state st. Keeps theta at every iteration
# and, for the fixed effects and every linear predictor eta = M x, the batch
# sums of (q - centre) and (q - centre)^2 (n / batches iterations a batch), so
# that a long run needs memory for its theta only.
mc_run <- function(model, st, start, proposal, n, batches = 100L, centre = NULL,
                   step_size = 0.7, n_steps = 3L, progress = NULL) {
  if (n %% batches != 0) stop("iterations must be a multiple of the batch count")
  per_batch <- n %/% batches
  nq <- model$n_fixed + nrow(model$M)
  if (is.null(centre)) centre <- rep(0, nq)
  sums <- matrix(0, batches, nq)
  squares <- matrix(0, batches, nq)
  theta <- matrix(NA_real_, n, length(st$theta))
  accepted <- c(joint = 0, hmc = 0)
  singular <- NULL
  for (i in seq_len(n)) {
    a <- mc_kernel_joint(model, st, start, proposal)
    b <- mc_kernel_hmc(model, a$state, step_size, n_steps)
    st <- b$state
    accepted <- accepted + c(a$accepted, b$accepted)
    if (!is.null(a$singular)) singular <- rbind(singular, a$singular)
    fm <- model$fixed_moments(st$x, st$theta)
    q <- c(fm$mean, drop(model$M %*% st$x)) - centre
    # (q - c)^2 with the fixed effects' conditional variance added: their
    # second moments given the state, not just their conditional means.
    q2 <- q^2
    fixed <- seq_len(model$n_fixed)
    q2[fixed] <- q2[fixed] + fm$second - fm$mean^2
    k <- (i - 1L) %/% per_batch + 1L
    sums[k, ] <- sums[k, ] + q
    squares[k, ] <- squares[k, ] + q2
    theta[i, ] <- st$theta
    if (!is.null(progress) && i %% progress == 0) message(sprintf("  iteration %d of %d", i, n))
  }
  list(state = st, theta = theta, sums = sums, squares = squares, centre = centre,
       per_batch = per_batch, acceptance = accepted / n, singular = singular)
}

# Newton's start as a function of theta alone, so that the Gaussian
# approximation is one (q is a fixed density): the mode at the node nearest to
# psi(theta) of a grid over the pilot's range of psi, scaled by the pilot's
# spread; Newton then needs two or three steps where a single fixed start far
# from theta would need many.
mc_start_table <- function(model, psi_draws, x0, nodes = c(41L, 13L)) {
  p <- ncol(psi_draws)
  spread <- apply(psi_draws, 2, sd)
  axes <- lapply(seq_len(p), function(j)
    seq(min(psi_draws[, j]), max(psi_draws[, j]), length.out = nodes[p]))
  grid <- as.matrix(expand.grid(axes))
  modes <- matrix(NA_real_, nrow(grid), length(x0))
  for (k in seq_len(nrow(grid))) {
    theta <- model$theta_of_psi(grid[k, ])
    g <- if (anyNA(theta)) NULL else mc_gaussian_approximation(model, model$prior_precision(theta), x0)
    if (!is.null(g)) modes[k, ] <- g$mode
  }
  ok <- !is.na(modes[, 1])
  grid <- grid[ok, , drop = FALSE]
  modes <- modes[ok, , drop = FALSE]
  function(theta) {
    z <- sweep(sweep(grid, 2, model$psi(theta)), 2, spread, "/")
    modes[which.min(rowSums(z^2)), ]
  }
}

# Pilot: place a first t proposal at the Laplace-approximate mode of theta
# (its curvature by finite differences, scale inflated), then twice run
# n_pilot / 2 iterations and refit the proposal to their draws on the proposal
# scale; Newton's start table is built from the second stage's draws. The
# pilot's draws are discarded; its last state starts the main run, whose
# proposal and start table stay fixed, so that it is a homogeneous chain.
mc_pilot <- function(model, n_pilot = 2000L, theta_start = NULL, inflate = 1.5) {
  p <- length(model$theta_names)
  if (is.null(theta_start)) theta_start <- rep(0, p)
  x0 <- rep(0, ncol(model$M))
  neg <- function(th) min(1e300, -mc_laplace_log_marginal(model, th, x0))
  opt <- optim(theta_start, neg, method = if (p == 1) "BFGS" else "Nelder-Mead")
  opt <- optim(opt$par, neg, method = "BFGS", hessian = TRUE)
  x0 <- mc_gaussian_approximation(model, model$prior_precision(opt$par), x0)$mode
  start <- function(theta) x0
  # The curvature on theta carried to psi by the Jacobian of psi at the mode.
  J <- diag(exp(c(0, model$log_jacobian(opt$par)))[seq_len(p)], p)
  proposal <- mc_t_proposal(model, model$psi(opt$par), inflate^2 * J %*% solve(opt$hessian) %*% J)
  st <- mc_state(model, opt$par, x0, start, proposal)
  acceptance <- NULL
  for (stage in 1:2) {
    pilot <- mc_run(model, st, start, proposal, n_pilot %/% 2L, batches = 1L)
    psi <- t(apply(pilot$theta, 1, model$psi))
    if (p == 1) psi <- t(psi)
    proposal <- mc_t_proposal(model, colMeans(psi), 1.1^2 * cov(psi))
    st <- mc_state(model, pilot$state$theta, pilot$state$x, start, proposal)
    acceptance <- rbind(acceptance, pilot$acceptance)
  }
  start <- mc_start_table(model, psi, x0)
  list(state = mc_state(model, st$theta, st$x, start, proposal), start = start, proposal = proposal,
       centre = colSums(pilot$sums) / (n_pilot %/% 2L), acceptance = acceptance,
       laplace_mode = opt$par)
}

## SUMMARIES ------------------------------------------------------------------

# Mean, sd and their batch-means errors from batch sums of centred values.
mc_summary_batched <- function(run) {
  B <- nrow(run$sums)
  nb <- run$per_batch
  bm <- run$sums / nb                      # batch means of q - centre
  bs <- run$squares / nb                   # batch means of (q - centre)^2
  m <- colMeans(bm)
  v <- colMeans(bs) - m^2
  sd <- sqrt(v)
  # Batch means of (q - mean)^2 = (q - c)^2 - 2 (q - c)(mean - c) + (mean - c)^2.
  dev2 <- bs - 2 * sweep(bm, 2, m, "*") + matrix(m^2, B, length(m), byrow = TRUE)
  data.frame(mean = m + run$centre, sd = sd,
             mc_error_mean = apply(bm, 2, sd) / sqrt(B),
             mc_error_sd = apply(dev2, 2, sd) / sqrt(B) / (2 * sd),
             ess = nrow(run$theta) * v / (nb * apply(bm, 2, var)))
}

# The same for a stored series, with quantiles and their batch errors.
mc_summary_series <- function(draws, batches = 100L, probs = c(0.025, 0.5, 0.975)) {
  n <- length(draws)
  per <- n %/% batches
  g <- rep(seq_len(batches), each = per)
  draws <- draws[seq_len(per * batches)]
  m <- mean(draws)
  bm <- vapply(split(draws, g), mean, 0)
  bd <- vapply(split((draws - m)^2, g), mean, 0)
  sd <- sqrt(mean((draws - m)^2))
  q <- quantile(draws, probs, names = FALSE)
  bq <- vapply(split(draws, g), quantile, numeric(length(probs)), probs = probs, names = FALSE)
  bq <- matrix(bq, nrow = length(probs))
  nm <- names(quantile(0, probs))
  out <- data.frame(mean = m, sd = sd, mc_error_mean = sd(bm) / sqrt(batches),
                    mc_error_sd = sd(bd) / sqrt(batches) / (2 * sd),
                    ess = length(draws) * sd^2 / (per * var(bm)))
  for (j in seq_along(probs)) {
    out[[nm[j]]] <- q[j]
    out[[paste0("mc_error_", nm[j])]] <- sd(bq[j, ]) / sqrt(batches)
  }
  out
}

## EXACT POSTERIOR OF A GAUSSIAN BYM2 MODEL -----------------------------------

# The oracle for the sampler: the posterior of a BYM2 model with a Gaussian
# likelihood of known precisions, exact up to the sum over a grid of theta. It
# shares nothing with the sampler's representation: beta0, the other fixed
# effects and b are kept apart, b's covariance ((1 - phi) I + phi Q*^-) / tau is
# built densely from the generalised inverse by (Q + 11'/n)^-1 - 11'/n (a
# connected graph), 2 KLD is the textbook sum, and x | theta, y is found by
# conditioning the joint Gaussian of (x, y) rather than from a precision.
#
# The grid is on (v, w) with log tau = centre + sinh(v) and logit phi = sinh(w):
# the posterior's tail in logit phi is as heavy as the prior's,
# exp(-lambda sqrt(logit phi)), and in log tau it falls only as the prior's
# exp(-log tau / 2) where the data cannot tell large precisions apart; in v and
# w both tails fall doubly exponentially, while near the centre the grid keeps
# the resolution of a uniform one. Each side of the box is widened until the density on its
# edge is below exp(-edge_drop) of the peak; on a box that covers the mass of a
# smooth density the equal-weight sum converges faster than any power of the
# spacing.
mc_bym2_gaussian_exact <- function(y, precision, X, W, offset = 0, fixed_precision = 0.001,
                                   centre = 1.5, lo = c(-2, -2), hi = c(2, 4), points = c(41L, 121L),
                                   edge_drop = 30) {
  n <- length(y)
  p <- ncol(X)
  Q <- diag(rowSums(W)) - W
  J <- matrix(1 / n, n, n)
  Qplus <- solve(Q + J) - J
  Qplus <- Qplus / exp(mean(log(diag(Qplus))))
  vstar <- diag(Qplus)
  ev <- sort(eigen(Qplus, symmetric = TRUE, only.values = TRUE)$values, decreasing = TRUE)[1:(n - 1)]
  gamma <- 1 / ev
  # 2 KLD and its derivative in phi, the textbook sums; for phi < 1e-4 their
  # leading Taylor terms, where the sums are differences of nearly equal numbers.
  quad <- sum((1 / gamma - 1)^2) + 1
  two_kld <- function(l) {
    phi <- plogis(l)
    if (phi < 1e-4) return(phi^2 * quad / 2)
    n * phi * (mean(vstar) - 1) - sum(log(1 + phi * (1 / gamma - 1))) - plogis(-l, log.p = TRUE)
  }
  # d(2 KLD) / d(logit phi) = phi (1 - phi) d(2 KLD) / d phi, the factor
  # multiplied through so that 1 / (1 - phi) does not overflow.
  d_two_kld_dlogit <- function(l) {
    phi <- plogis(l)
    if (phi < 1e-4) return(phi^2 * quad)
    phi * plogis(-l) * (n * (mean(vstar) - 1) - sum((1 / gamma - 1) / (1 + phi * (1 / gamma - 1)))) + phi
  }
  lambda <- -log(1 / 3) / sqrt(two_kld(0))
  # Density of logit phi: lambda exp(-lambda d) |d d / d logit phi|, d = sqrt(2 KLD).
  log_prior_logit <- function(l) {
    d <- sqrt(two_kld(l))
    log(lambda) - lambda * d + log(d_two_kld_dlogit(l) / (2 * d))
  }
  r <- y - offset
  A <- cbind(X, diag(n))
  at <- function(log_tau, logit_phi) {
    K <- matrix(0, p + n, p + n)
    K[cbind(seq_len(p), seq_len(p))] <- 1 / fixed_precision
    K[p + seq_len(n), p + seq_len(n)] <- (plogis(-logit_phi) * diag(n) + plogis(logit_phi) * Qplus) /
      exp(log_tau)
    KA <- K %*% t(A)
    S <- A %*% KA + diag(1 / precision, n)
    C <- chol(S)
    z <- backsolve(C, r, transpose = TRUE)
    list(log_lik = -sum(log(diag(C))) - 0.5 * sum(z^2) - 0.5 * n * log(2 * pi),
         mean = drop(KA %*% backsolve(C, z)),
         cov = K - crossprod(backsolve(C, t(KA), transpose = TRUE)))
  }
  repeat {
    axes <- lapply(1:2, function(j) seq(lo[j], hi[j], length.out = points[j]))
    log_tau <- centre + sinh(axes[[1]])
    logit <- sinh(axes[[2]])
    prior_v <- mc_log_prior_literal(log_tau) + log(cosh(axes[[1]]))
    prior_w <- vapply(logit, log_prior_logit, 0) + log(cosh(axes[[2]]))
    lm <- outer(seq_len(points[1]), seq_len(points[2]), Vectorize(function(i, j)
      at(log_tau[i], logit[j])$log_lik + prior_v[i] + prior_w[j]))
    high <- c(max(lm[1, ]), max(lm[points[1], ]), max(lm[, 1]), max(lm[, points[2]])) > max(lm) - edge_drop
    if (!any(high)) break
    width <- hi - lo
    lo <- lo - 0.5 * width * high[c(1, 3)]
    hi <- hi + 0.5 * width * high[c(2, 4)]
  }
  w <- exp(lm - max(lm))
  w <- w / sum(w)
  m1 <- m2 <- numeric(p + n)
  for (k in which(w > 1e-300)) {
    i <- (k - 1) %% points[1] + 1
    j <- (k - 1) %/% points[1] + 1
    g <- at(log_tau[i], logit[j])
    mean_k <- c(g$mean[seq_len(p)], drop(A %*% g$mean))
    var_k <- c(diag(g$cov)[seq_len(p)], rowSums((A %*% g$cov) * A))
    m1 <- m1 + w[k] * mean_k
    m2 <- m2 + w[k] * (var_k + mean_k^2)
  }
  marg <- function(v) c(sum(w * v), sqrt(sum(w * v^2) - sum(w * v)^2))
  hyper <- rbind(marg(outer(log_tau, rep(1, points[2]))), marg(outer(rep(1, points[1]), logit)),
                 marg(outer(rep(1, points[1]), plogis(logit))))
  data.frame(quantity = c(colnames(X), paste0("eta[", seq_len(n), "]"), "log_tau", "logit_phi", "phi"),
             mean = c(m1, hyper[, 1]), sd = c(sqrt(m2 - m1^2), hyper[, 2]))
}

# PC prior of log tau, P(tau^-1/2 > 1) = 0.01, from its density of tau,
# (lambda / 2) tau^-3/2 exp(-lambda tau^-1/2), times the Jacobian tau.
mc_log_prior_literal <- function(log_tau) {
  lambda <- -log(0.01)
  tau <- exp(log_tau)
  log(lambda / 2) - 1.5 * log_tau - lambda / sqrt(tau) + log_tau
}

## ONE REFERENCE RUN ----------------------------------------------------------

# Pilot, then a main run of 'iterations' (a multiple of 'batches'), summarised
# as one table: the fixed effects and every linear predictor eta = M x (mean,
# sd, their errors), and the hyperparameters on the internal scale and the
# user's, with quantiles. The posterior mean and sd of tau do not exist: the
# PC prior's density falls as tau^-3/2 and the likelihood tends to a positive
# constant as tau -> Inf (b -> 0), so E(tau | y) is infinite. Its quantiles do
# exist and are given; sigma = tau^-1/2, whose moments exist, is given beside it.
mc_reference <- function(model, iterations, n_pilot = 4000L, batches = 100L, progress = NULL) {
  pilot <- mc_pilot(model, n_pilot)
  run <- mc_run(model, pilot$state, pilot$start, pilot$proposal, iterations, batches = batches,
                centre = pilot$centre, progress = progress)
  latent <- mc_summary_batched(run)
  latent <- cbind(quantity = c(model$fixed_names, paste0("eta[", seq_len(nrow(model$M)), "]")), latent)
  series <- list(run$theta[, 1])
  names(series) <- model$theta_names[1]
  if (length(model$theta_names) == 2) series$logit_phi <- run$theta[, 2]
  series$tau <- exp(run$theta[, 1])
  series$sigma <- exp(-run$theta[, 1] / 2)
  if (length(model$theta_names) == 2) series$phi <- plogis(run$theta[, 2])
  hyper <- do.call(rbind, lapply(names(series), function(nm)
    cbind(quantity = nm, mc_summary_series(series[[nm]], batches))))
  hyper[hyper$quantity == "tau", c("mean", "sd", "mc_error_mean", "mc_error_sd", "ess")] <- NA
  table <- merge(latent, hyper, all = TRUE, sort = FALSE)
  table <- table[match(c(latent$quantity, hyper$quantity), table$quantity), ]
  rownames(table) <- NULL
  list(table = table, acceptance = rbind(pilot = pilot$acceptance[2, ], main = run$acceptance),
       proposal = pilot$proposal[c("m", "S", "nu")], singular = run$singular)
}
