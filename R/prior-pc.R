## The penalised-complexity priors: pc_prec(), pc_phi(), pc_cor0(), pc_matern().
#
# Each is an exponential prior on a distance from a base model, turned into a
# density of the internal parameter with its Jacobian. Accuracy: every
# density is evaluated in logs from quantities that do not cancel, so that
# log density and gradient keep close to full relative precision over the
# whole real line of the internal parameter:
# - pc_phi's distance d(phi) = sqrt(2 KLD(phi)) vanishes at phi = 0, where the
#   closed form of each term x - log(1 + x) of 2 KLD cancels; there it is
#   summed from a series in u = x / (2 + x) (ratio u^2 <= 1/9), and d, d' and
#   the Jacobian are carried as logs with the factor phi taken out, so that
#   nothing under- or overflows as logit(phi) -> -Inf or +Inf;
# - pc_cor0's mu(rho) = sqrt(-log(1 - rho^2)) and the ratio |rho| / mu(rho)
#   are evaluated near rho = 0 from -log1p(-rho^2) / rho^2, and the
#   derivative of log(|rho| / mu), a difference of two terms of order 1/rho
#   there, from its series in rho^2.

# ---- Precision ----------------------------------------------------------------
# sigma = tau^(-1/2) ~ Exponential(lambda), lambda = -log(alpha) / u; on
# theta = log tau: (lambda / 2) exp(-lambda exp(-theta / 2) - theta / 2).

pc_prec <- function(u = 1, alpha = 0.01) {
  call <- sys.call()
  meaning <- "pc_prec(u, alpha) states P(sigma > u) = alpha, with sigma = 1/sqrt(precision)"
  u <- check_prior_positive(u, "u", meaning, call)
  alpha <- check_prior_probability(alpha, "alpha", meaning, call)
  lambda <- -log(alpha) / u
  new_prior("pc_prec", list(u = u, alpha = alpha), kind = "log_precision",
            log_density = function(theta, context)
              log(lambda / 2) - lambda * exp(-theta / 2) - theta / 2,
            gradient = function(theta, context) lambda / 2 * exp(-theta / 2) - 1 / 2)
}

# ---- BYM2 mixing parameter ------------------------------------------------------
# Base model phi = 0 (covariance I), flexible model (1 - phi) I + phi S, S the
# scaled ICAR's constrained covariance, with non-zero eigenvalues 1 / gamma_i
# and k null directions:
#   2 KLD(phi) = n phi (mean(diag S) - 1) - sum log(1 + phi a_i) - k log(1 - phi),
# a_i = 1 / gamma_i - 1. Since n mean(diag S) = sum 1 / gamma_i + delta
# (delta = 0 when the context is consistent), this is
#   2 KLD = phi delta + sum g(phi a_i) + k g(-phi),  g(x) = x - log(1 + x) >= 0,
# so d(phi) = sqrt(phi (delta + phi S2)), S2 = sum a_i^2 h(phi a_i) + k h(-phi),
# h(x) = g(x) / x^2. With delta = 0 the distance starts linearly, d ~ c phi;
# a context whose variance mean exceeds mean(1 / gamma) adds a sqrt(phi) onset.
# d(phi) ~ Exponential(lambda), lambda = -log(1 - alpha) / d(u).

pc_phi <- function(u = 0.5, alpha = 2 / 3) {
  call <- sys.call()
  meaning <- "pc_phi(u, alpha) states P(phi < u) = alpha, for the mixing parameter phi in (0, 1)"
  u <- check_prior_probability(u, "u", meaning, call)
  alpha <- check_prior_probability(alpha, "alpha", meaning, call)
  theta_u <- stats::qlogis(u)
  # d(u) depends on the graph, known only when the density is evaluated. The
  # graph's terms and lambda are kept with the context they came from and
  # reused while the component returns the same context (one comparison of
  # length-n vectors): a fit's evaluations then cost O(n) and no check. The
  # component keeps its context once computed.
  known <- new.env(parent = emptyenv())
  pieces <- function(theta, context) {
    icar <- prior_context(context, "icar", "pc_phi")
    if (!identical(icar, known$icar)) {
      terms <- phi_terms(icar)
      known$lambda <- -log1p(-alpha) / phi_distance(theta_u, terms)$d
      known$terms <- terms
      known$icar <- icar
      known$theta <- NULL
    }
    # The density and its gradient are asked at the same theta in turn.
    if (!identical(theta, known$theta)) {
      known$at <- phi_distance(theta, known$terms)
      known$at$lambda <- known$lambda
      known$theta <- theta
    }
    known$at
  }
  new_prior("pc_phi", list(u = u, alpha = alpha), kind = "logit_mixing", needs = "icar",
            log_density = function(theta, context) {
              at <- pieces(theta, context)
              log(at$lambda) - at$lambda * at$d + at$log_jacobian
            },
            gradient = function(theta, context) {
              at <- pieces(theta, context)
              -at$lambda * at$d_theta + at$log_jacobian_theta
            })
}

# The variance mean and the eigenvalues of an exact context agree to rounding
# of the eigen-decomposition and of the selected inverse, far below this
# relative difference; a larger one is a context that says something else.
PHI_CONTEXT_TOLERANCE <- 1e-8

# The constants of pc_phi's distance from its context, checked once per
# evaluation (a few comparisons of length-n vectors, no factorization).
phi_terms <- function(ctx) {
  gamma <- ctx$gamma
  k <- ctx$k
  n <- ctx$n
  vm <- ctx$variance_mean
  ok <- is.numeric(gamma) && length(gamma) >= 1L && all(is.finite(gamma)) && all(gamma > 0) &&
    is_number(k) && is_number(n) && is_number(vm) && is.finite(vm) &&
    n == length(gamma) + k
  if (!ok) raise("prior_icar_context", paste(
    "it must be list(gamma, variance_mean, k, n) with n - k positive eigenvalues gamma"))
  if (k < 1) raise("prior_icar_context", paste(
    "the model has no null direction (k = 0), so the distance from the base model is bounded",
    "and the prior on it is not proper"))
  trace <- sum(1 / gamma)
  delta <- n * vm - trace
  if (abs(delta) <= PHI_CONTEXT_TOLERANCE * trace) delta <- 0
  if (delta < 0) raise("prior_icar_context", paste(
    "its variance mean is smaller than the mean of the inverse eigenvalues, so the",
    "Kullback-Leibler divergence would be negative near phi = 0"))
  list(a = 1 / gamma - 1, inv_gamma = 1 / gamma, k = k, delta = delta)
}

# Terms of the series of h(x) = (x - log(1 + x)) / x^2 in u = x / (2 + x):
# |u| <= 1/3 where it is used, and (1/9)^20 is below the rounding level.
PHI_SERIES_TERMS <- 20L

# h(x) = (x - log(1 + x)) / x^2, given log(1 + x) computed without cancellation
# (1 + x = 1 - phi underflows as theta -> +Inf; its log does not).
# With log(1 + x) = 2 atanh(u), x - log(1 + x) = x^2 / (2 + x) - 2 sum_j>=1
# u^(2j+1) / (2j + 1), whose second term is at most a sixth of the first.
phi_h <- function(x, log_one_plus_x) {
  out <- numeric(length(x))
  small <- abs(x) < 0.5
  xs <- x[small]
  u <- xs / (2 + xs)
  u2 <- u * u
  term <- u
  sum <- term / 3
  for (j in 2:PHI_SERIES_TERMS) {
    term <- term * u2
    sum <- sum + term / (2 * j + 1)
  }
  out[small] <- 1 / (2 + xs) - 2 * sum / (2 + xs)^2
  xl <- x[!small]
  out[!small] <- (xl - log_one_plus_x[!small]) / xl^2
  out
}

# d(phi) at theta = logit(phi), with the log of its Jacobian term
# log(d'(phi) phi (1 - phi)) and the theta-derivatives of both. Writing
# psi = 1 - phi, V = psi sum a^2 / (1 + x) + k (= psi K' without delta),
# U = psi^2 sum a^2 / (1 + x)^2 + k (= psi^2 K''), R = delta + phi S2 and
# W = delta psi + phi V (= psi K'), with K = 2 KLD = phi R:
#   d = sqrt(phi R),  log(d' phi psi) = log W - log 2 - log d + log phi,
#   d/dtheta d = phi W / (2 d),
#   d/dtheta log(d' phi psi) = phi U / W - W / (2 R) + psi - phi.
# With delta = 0 the factor phi is taken out of R and W before the logs.
phi_distance <- function(theta, terms) {
  log_phi <- stats::plogis(theta, log.p = TRUE)
  log_psi <- stats::plogis(-theta, log.p = TRUE)
  phi <- exp(log_phi)
  psi <- exp(log_psi)
  a <- terms$a
  k <- terms$k
  delta <- terms$delta
  x <- phi * a
  one_plus_x <- psi + phi * terms$inv_gamma
  S2 <- sum(a^2 * phi_h(x, log(one_plus_x))) + k * phi_h(-phi, log_psi)
  V <- psi * sum(a^2 / one_plus_x) + k
  U <- psi^2 * sum((a / one_plus_x)^2) + k
  if (delta == 0) {
    log_R <- log_phi + log(S2)
    log_W <- log_phi + log(V)
    phi_U_over_W <- U / V
  } else {
    W <- delta * psi + phi * V
    log_R <- log(delta + phi * S2)
    log_W <- log(W)
    phi_U_over_W <- phi * U / W
  }
  log_d <- (log_phi + log_R) / 2
  d <- exp(log_d)
  list(d = d,
       d_theta = exp(log_phi + log_W - log(2) - log_d),
       log_jacobian = log_W - log(2) - log_d + log_phi,
       log_jacobian_theta = phi_U_over_W - exp(log_W - log_R) / 2 + psi - phi)
}

# ---- AR1 correlation ------------------------------------------------------------
# mu(rho) = sqrt(-log(1 - rho^2)) ~ Exponential(lambda), half the mass on
# each sign, lambda = -log(alpha) / mu(u). On theta = log((1 + rho)/(1 - rho)),
# rho = tanh(theta / 2), d rho / d theta = (1 - rho^2) / 2:
#   pi(theta) = (lambda / 4) exp(-lambda mu) |rho| / mu.
# -log(1 - rho^2) = 2 log cosh(theta / 2). The density has a cusp at
# rho = 0 (it behaves as exp(-lambda |rho|)): its gradient jumps from
# lambda / 2 to -lambda / 2 there, and is given as 0 at theta = 0 exactly.

pc_cor0 <- function(u = 0.5, alpha = 0.5) {
  call <- sys.call()
  meaning <- "pc_cor0(u, alpha) states P(|rho| > u) = alpha, for the correlation rho in (-1, 1)"
  u <- check_prior_probability(u, "u", meaning, call)
  alpha <- check_prior_probability(alpha, "alpha", meaning, call)
  lambda <- -log(alpha) / sqrt(-log1p(-u^2))
  new_prior("pc_cor0", list(u = u, alpha = alpha), kind = "ar1_correlation",
            log_density = function(theta, context) {
              at <- cor0_pieces(theta)
              log(lambda / 4) - lambda * at$mu + at$log_ratio
            },
            gradient = function(theta, context) {
              at <- cor0_pieces(theta)
              -lambda * at$rho_over_mu / 2 + at$log_ratio_theta
            })
}

# Coefficients 1 / (j (j + 1)), j = 1, 2, ..., of the series in s = rho^2 of
# q (1 - s) - 1 = -s sum_j s^(j-1) / (j (j + 1)), q = -log(1 - s) / s; used for
# s <= tanh(1/2)^2 < 0.22, where 28 terms reach the rounding level.
COR0_SERIES <- 1 / (seq_len(28L) * (seq_len(28L) + 1))

# mu, log(|rho| / mu), rho / mu and d/dtheta log(|rho| / mu) at theta.
cor0_pieces <- function(theta) {
  at <- abs(theta)
  rho <- tanh(theta / 2)
  if (at < 1) {
    s <- rho * rho
    q <- if (s == 0) 1 else -log1p(-s) / s
    # (1 - s) / (2 rho) - rho / (2 L), L = s q, without its two 1/rho terms.
    series <- sum(COR0_SERIES * s^(seq_along(COR0_SERIES) - 1L))
    list(mu = sqrt(s * q), log_ratio = -log(q) / 2, rho_over_mu = sign(theta) / sqrt(q),
         log_ratio_theta = -rho * series / (2 * q))
  } else {
    L <- at + 2 * log1p(exp(-at)) - 2 * log(2)
    one_minus_s <- 1 / cosh(theta / 2)^2
    list(mu = sqrt(L), log_ratio = log1p(-2 / (exp(at) + 1)) - log(L) / 2,
         rho_over_mu = rho / sqrt(L),
         log_ratio_theta = one_minus_s / (2 * rho) - rho / (2 * L))
  }
}

# ---- Matern field -----------------------------------------------------------------
# range r and sd sigma independent: r^(-d/2) ~ Exponential(lambda_r),
# lambda_r = -log(alpha_range) range^(d/2), and sigma ~ Exponential(lambda_s),
# lambda_s = -log(alpha_sd) / sd; on theta = (log r, log sigma), times r sigma:
#   log(d/2) + log lambda_r - (d/2) theta_1 - lambda_r exp(-(d/2) theta_1)
#   + log lambda_s + theta_2 - lambda_s exp(theta_2).

pc_matern <- function(range, alpha_range = 0.05, sd, alpha_sd = 0.05) {
  call <- sys.call()
  meaning <- paste("pc_matern(range = r0, alpha_range, sd = s0, alpha_sd) states",
                   "P(range < r0) = alpha_range and P(sd > s0) = alpha_sd")
  if (missing(range)) raise("missing", "range", paste(
    "pc_matern() needs r0 of P(range < r0) = alpha_range, in cell widths of the lattice"),
    call = call)
  if (missing(sd)) raise("missing", "sd", "pc_matern() needs s0 of P(sd > s0) = alpha_sd", call = call)
  range <- check_prior_positive(range, "range", meaning, call)
  alpha_range <- check_prior_probability(alpha_range, "alpha_range", meaning, call)
  sd <- check_prior_positive(sd, "sd", meaning, call)
  alpha_sd <- check_prior_probability(alpha_sd, "alpha_sd", meaning, call)
  lambda_sd <- -log(alpha_sd) / sd
  half_dimension <- function(context) prior_context(context, "lattice", "pc_matern")$d / 2
  new_prior("pc_matern", list(range = range, alpha_range = alpha_range, sd = sd,
                              alpha_sd = alpha_sd),
            dimension = 2L, kind = "matern", needs = "lattice",
            log_density = function(theta, context) {
              h <- half_dimension(context)
              lambda_range <- -log(alpha_range) * range^h
              log(h) + log(lambda_range) - h * theta[1L] - lambda_range * exp(-h * theta[1L]) +
                log(lambda_sd) + theta[2L] - lambda_sd * exp(theta[2L])
            },
            gradient = function(theta, context) {
              h <- half_dimension(context)
              lambda_range <- -log(alpha_range) * range^h
              c(-h + h * lambda_range * exp(-h * theta[1L]), 1 - lambda_sd * exp(theta[2L]))
            })
}
