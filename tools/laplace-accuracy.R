# The measured accuracy of laplace(), per observation family and model, in
# one table:
#
#   R_LIBS=<lib> Rscript tools/laplace-accuracy.R                       # every case
#   R_LIBS=<lib> Rscript tools/laplace-accuracy.R --cases "RW2|gaussian" # names matching a regex
#
# Families: poisson (log link, exposure in the offset), binomial (logit,
# cbind(successes, failures)), nbinomial (log link, size 3), gaussian
# (identity, precision 4). Models, each a few hundred coordinates with a
# precision whose factor fills in:
#   proper CAR   tau (D - rho W) on the 15 x 20 lattice, rho = 0.9, a
#                non-zero prior mean; theta = (log tau, rho);
#   ICAR         tau (D - W) on the same lattice under sum-to-zero; log tau;
#   RW2          tau D2'D2, n = 300, under its constant and trend, with 11
#                observations missing (NA); log tau;
#   BYM2         latent (b, u) on a graph of two lattice components (12 x 12
#                and 10 x 10): b | u ~ N(sqrt(phi / tau) u, (1 - phi) / tau I),
#                u an ICAR (unscaled: the scaling changes nothing measured
#                here) under one sum-to-zero per component, observations on
#                b through A = [I 0]; theta = (log tau, phi).
# Each fit also has the family's own parameter in its gradient (size,
# precision).
#
# Columns:
#   value     |logLik(fit) - ref| / |ref|, ref the dense reference below;
#   spread    the reference's own spread: the same value from a second
#             orthonormal basis of the constrained space and log-determinants
#             from eigenvalues instead of Cholesky factors, relative;
#   mode      max_i |x_i - ref_i| / max(|ref_i|, 1e-3 max_j |ref_j|): each entry
#             against its own size, floored where the mode crosses zero (an
#             entry there carries the absolute rounding of its neighbours);
#   grad/fd   max_j |g_j - d_j| / max(|d_j|, 1), d_j the fourth-order central
#             difference of logLik(laplace()) with step 1e-3 in theta_j (or
#             in the family's parameter);
#   fd noise  what logLik()'s own rounding puts into those differences, on
#             the same scale: its second difference at a step of 1e-7 in the
#             first theta (where the curvature adds nothing), times 1.5 / 1e-3.
#             An RW2 at tau = 1000 has a prior precision of condition number
#             near 1e9, whose log-determinant moves by about 1e-9 from one
#             theta to the next: no difference of its logLik() can check a
#             gradient to 1e-7, and the goal is then held by grad/ref;
#   grad/ref  the same against central differences of the dense reference;
#   closed    Gaussian only: the value and the gradient against the closed
#             form (the Laplace approximation is exact there), the larger of
#             the two relative errors.
# Goals: value 1e-10, mode 1e-9, gradient 1e-7 (grad/ref and closed, and
# grad/fd where it is above three times its noise).
#
# The dense reference keeps its digits in double precision: it is a Newton
# iteration on the constrained space itself, x = x0 + Z u with Z an
# orthonormal basis of the null space of the constraints (from a QR of their
# transpose), so every matrix it factors, Z'QZ and Z'HZ, is positive
# definite and well conditioned on these models (the posterior curvature
# bounds Z'HZ's smallest eigenvalue away from zero; an RW2's Z'QZ has a
# condition number near 1e9, but only its log-determinant is taken, and a
# Cholesky factor's log-determinant is accurate to a few n eps relative to
# the terms). The iteration runs until its step stops shrinking, then two
# more steps, so the mode is the fixed point of double-precision Newton, and
# the value is summed from log-likelihood terms that R's own densities
# (dpois, dbinom, dnbinom, dnorm) evaluate to rounding. The 'spread' column
# measures what is left: it changes the basis and the log-determinant route
# and reports the difference, which bounds the reference's own error well
# below the goals. The reference shares no code with laplace(): its
# log-likelihoods are R's densities and its derivatives are written here.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
pattern <- opt("cases", "")

suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
if (!exists("laplace", envir = asNamespace("Quorvane"))) stop("this build of Quorvane has no laplace()")

FD_STEP <- 1e-3
GOALS <- c(value = 1e-10, mode = 1e-9, gradient = 1e-7)

# ---- models ------------------------------------------------------------------

# The shared builders: lattice_graph() and rw_precision() (inst/models.R),
# bym2_block() (tests/testthat/helper-models.R).
source(file.path(root, "inst", "models.R"))
source(file.path(root, "tests", "testthat", "helper-models.R"))
sym <- function(M) as(forceSymmetric(as(M, "CsparseMatrix")), "CsparseMatrix")

model_proper_car <- function() {
  W <- lattice_graph(c(15, 20))
  n <- nrow(W)
  D <- Diagonal(x = rowSums(W))
  xy <- expand.grid(i = 1:15, j = 1:20)
  list(name = "proper CAR 15 x 20", n = n, t = n, A = NULL, constraints = NULL,
       mean = 0.2 * cos(xy$j / 4),
       theta = c(log_tau = log(2), rho = 0.9),
       parts = list(D, W), coef = function(th) exp(th[["log_tau"]]) * c(1, -th[["rho"]]),
       dcoef = function(th) list(log_tau = exp(th[["log_tau"]]) * c(1, -th[["rho"]]),
                                 rho = c(0, -exp(th[["log_tau"]]))),
       signal = 0.6 * sin(xy$i / 3) * cos(xy$j / 5), missing = integer(0))
}

model_icar <- function() {
  W <- lattice_graph(c(15, 20))
  n <- nrow(W)
  D <- Diagonal(x = rowSums(W))
  xy <- expand.grid(i = 1:15, j = 1:20)
  list(name = "ICAR 15 x 20, sum-to-zero", n = n, t = n, A = NULL,
       constraints = matrix(1, 1, n), mean = NULL,
       theta = c(log_tau = log(2)),
       parts = list(D - W), coef = function(th) exp(th[["log_tau"]]),
       dcoef = function(th) list(log_tau = exp(th[["log_tau"]])),
       signal = 0.6 * sin(xy$i / 3) * cos(xy$j / 5), missing = integer(0))
}

model_rw2 <- function() {
  n <- 300L
  R <- rw_precision(n, 2)
  list(name = "RW2 n = 300, constant and trend, 11 NA", n = n, t = n, A = NULL,
       constraints = rbind(1, seq_len(n)), mean = NULL,
       theta = c(log_tau = log(1000)),
       parts = list(R), coef = function(th) exp(th[["log_tau"]]),
       dcoef = function(th) list(log_tau = exp(th[["log_tau"]])),
       signal = 0.8 * sin(2 * pi * seq_len(n) / n), missing = c(50:59, 200L))
}

model_bym2 <- function() {
  W <- bdiag(lattice_graph(c(12, 12)), lattice_graph(c(10, 10)))
  m <- nrow(W)
  R <- Diagonal(x = rowSums(W)) - W
  I <- Diagonal(m)
  # Q = [a I, -c I; -c I, R + d I], a = tau / (1 - phi), c = sqrt(phi tau) / (1 - phi),
  # d = phi / (1 - phi), and its derivatives in log tau and phi.
  blocks <- function(a, c, d, r) sym(bym2_block(m, a, -c, d, r * R))
  parts <- list(blocks(1, 0, 0, 0), blocks(0, 1, 0, 0), blocks(0, 0, 0, 1), blocks(0, 0, 1, 0))
  coef <- function(th) {
    tau <- exp(th[["log_tau"]]); phi <- th[["phi"]]
    c(tau / (1 - phi), sqrt(phi * tau) / (1 - phi), 1, phi / (1 - phi))
  }
  dcoef <- function(th) {
    tau <- exp(th[["log_tau"]]); phi <- th[["phi"]]
    list(log_tau = c(tau / (1 - phi), sqrt(phi * tau) / (1 - phi) / 2, 0, 0),
         phi = c(tau / (1 - phi)^2, sqrt(tau) * (0.5 / sqrt(phi) / (1 - phi) + sqrt(phi) / (1 - phi)^2),
                 0, 1 / (1 - phi)^2))
  }
  component <- rep(1:2, c(144, 100))
  C <- cbind(matrix(0, 2, m), t(sapply(1:2, function(k) as.numeric(component == k))))
  xy <- rbind(expand.grid(i = 1:12, j = 1:12), expand.grid(i = 1:10, j = 1:10))
  list(name = "BYM2 2 components (244 areas), 2 constraints", n = 2L * m, t = m,
       A = cbind(I, Matrix(0, m, m, sparse = TRUE)), constraints = C, mean = NULL,
       theta = c(log_tau = log(3), phi = 0.6), parts = parts, coef = coef, dcoef = dcoef,
       signal = 0.5 * sin(xy$i / 2) + 0.3 * cos(xy$j / 3), missing = integer(0))
}

# A model's precision is a combination sum_k coef_k(theta) M_k of fixed
# matrices, and its derivative in theta_j is sum_k dcoef_jk(theta) M_k, so
# that the dense reference forms each Z'M_k Z once: formed afresh at every
# theta, Z'QZ of an RW2 (condition number near 1e9) carries rounding of 1e-9
# in its log-determinant that changes with theta and would swamp its central
# differences, and the closed form's tr(P^-1 P_j) would carry 1e-7.
combination <- function(model, coef) sym(Reduce(`+`, Map(`*`, coef, model$parts)))
precision <- function(model, theta) combination(model, model$coef(theta))
precision_derivatives <- function(model, theta) lapply(model$dcoef(theta), combination, model = model)

# ---- families ----------------------------------------------------------------
#
# Each: data from the signal (fixed seed), the family as laplace() takes it
# at parameter psi, and for the reference the log-likelihood from R's
# density and its first two derivatives in eta, written here.

family_poisson <- function() list(
  name = "poisson", psi = NULL, offset = function(t) rep(log(5), t),
  simulate = function(eta, psi) rpois(length(eta), exp(eta)),
  as_response = function(y) y,
  laplace_family = function(psi) "poisson",
  loglik = function(y, eta, psi) dpois(y, exp(eta), log = TRUE),
  d12 = function(y, eta, psi) { mu <- exp(eta); list(y - mu, -mu) })

family_binomial <- function() list(
  name = "binomial", psi = NULL, offset = function(t) rep(-0.3, t),
  simulate = function(eta, psi) {
    m <- 5 + (seq_along(eta) %% 11)
    cbind(rbinom(length(eta), m, plogis(eta)), m)
  },
  as_response = function(y) cbind(y[, 1], y[, 2] - y[, 1]),
  laplace_family = function(psi) "binomial",
  loglik = function(y, eta, psi) dbinom(y[, 1], y[, 2], plogis(eta), log = TRUE),
  d12 = function(y, eta, psi) { p <- plogis(eta); list(y[, 1] - y[, 2] * p, -y[, 2] * p * (1 - p)) })

family_nbinomial <- function() list(
  name = "nbinomial", psi = c(size = 3), offset = function(t) rep(log(5), t),
  simulate = function(eta, psi) rnbinom(length(eta), size = psi, mu = exp(eta)),
  as_response = function(y) y,
  laplace_family = function(psi) laplace_family("nbinomial", size = psi),
  loglik = function(y, eta, psi) dnbinom(y, size = psi, mu = exp(eta), log = TRUE),
  d12 = function(y, eta, psi) {
    q <- plogis(eta - log(psi))
    list(y - (y + psi) * q, -(y + psi) * q * (1 - q))
  })

family_gaussian <- function() list(
  name = "gaussian", psi = c(precision = 4), offset = function(t) rep(0.1, t),
  simulate = function(eta, psi) eta + rnorm(length(eta), sd = 1 / sqrt(psi)),
  as_response = function(y) y,
  laplace_family = function(psi) laplace_family("gaussian", precision = psi),
  loglik = function(y, eta, psi) dnorm(y, eta, 1 / sqrt(psi), log = TRUE),
  d12 = function(y, eta, psi) list(psi * (y - eta), rep(-psi, length(eta))))

# ---- the case: data and the fit -------------------------------------------------

make_case <- function(model, family, seed) {
  set.seed(seed)
  t <- model$t
  offset <- family$offset(t)
  # The signal is on the predictor's scale, observed through A.
  eta <- offset + model$signal
  y <- family$simulate(eta, family$psi)
  if (is.matrix(y)) y[model$missing, ] <- NA else y[model$missing] <- NA
  list(model = model, family = family, y = y, offset = offset, bases = projected_parts(model),
       name = sprintf("%s / %s", family$name, model$name))
}

fit_laplace <- function(case, theta = case$model$theta, psi = case$family$psi, derivatives = TRUE) {
  m <- case$model
  laplace(precision(m, theta), case$family$as_response(case$y), case$family$laplace_family(psi),
          A = m$A, offset = case$offset, constraints = m$constraints, mean = m$mean,
          derivatives = if (derivatives) precision_derivatives(m, theta) else NULL)
}

# ---- the dense reference ---------------------------------------------------------

# Orthonormal bases of the null space of the constraints C (k x n): from a
# QR of C' (the first) and from an SVD of C (the second); with each, the
# projected parts Z'M_k Z of the model's precision, formed once per case.
null_bases <- function(C, n) {
  if (is.null(C)) return(list(diag(n), diag(n)))
  k <- nrow(C)
  list(qr.Q(qr(t(C)), complete = TRUE)[, -seq_len(k), drop = FALSE],
       svd(C, nu = 0, nv = n)$v[, -seq_len(k), drop = FALSE])
}
projected_parts <- function(model) {
  lapply(null_bases(model$constraints, model$n), function(Z)
    list(Z = Z, parts = lapply(model$parts, function(M) crossprod(Z, as.matrix(M %*% Z)))))
}
# Z'QZ and Z'Q mu at theta from the projected parts.
projected_precision <- function(model, basis, theta) {
  coef <- model$coef(theta)
  P <- Reduce(`+`, Map(`*`, coef, basis$parts))
  # log det P as dim log s + log det(P / s), s the first coefficient, the
  # scale of the model's precision: P / s is formed without rounding that
  # moves with the scale, which for an RW2 would put 1e-9 of noise into
  # log det P and 1e-6 into its differences in log tau.
  scaled <- Reduce(`+`, Map(`*`, coef / coef[1], basis$parts))
  log_det_P <- function(logdet) nrow(P) * log(coef[1]) + logdet(scaled)
  mu <- if (is.null(model$mean)) numeric(model$n) else model$mean
  Qmu <- Reduce(`+`, Map(function(a, M) a * as.numeric(M %*% mu), coef, model$parts))
  list(P = P, ZQmu = as.numeric(crossprod(basis$Z, Qmu)), log_det = log_det_P)
}

# The Laplace value and mode on the constrained space {x : C x = 0}: Newton
# on u with halving steps until the step stops shrinking, then two more.
dense_reference <- function(case, theta = case$model$theta, psi = case$family$psi, check = FALSE) {
  m <- case$model
  fam <- case$family
  n <- m$n
  A <- if (is.null(m$A)) diag(n) else as.matrix(m$A)
  obs <- if (is.matrix(case$y)) !is.na(case$y[, 1]) else !is.na(case$y)
  y <- if (is.matrix(case$y)) case$y[obs, , drop = FALSE] else case$y[obs]
  A <- A[obs, , drop = FALSE]
  off <- case$offset[obs]
  Z <- case$bases[[1]]$Z
  AZ <- A %*% Z
  prior <- projected_precision(m, case$bases[[1]], theta)
  P <- prior$P
  # The prior's centre on the constrained space (constraints with e = 0).
  uc <- solve(P, prior$ZQmu)
  objective <- function(u) sum(fam$loglik(y, off + as.numeric(AZ %*% u), psi)) -
    sum((u - uc) * (P %*% (u - uc))) / 2
  u <- uc
  f <- objective(u)
  last <- Inf
  extra <- 0L
  for (it in 1:200) {
    d <- fam$d12(y, off + as.numeric(AZ %*% u), psi)
    g <- crossprod(AZ, d[[1]]) - P %*% (u - uc)
    Hu <- P + crossprod(AZ, -d[[2]] * AZ)
    du <- as.numeric(solve(Hu, g))
    s <- 1
    while (s > 1e-10 && objective(u + s * du) < f - 1e-13 * abs(f)) s <- s / 2
    u <- u + s * du
    f <- objective(u)
    size <- max(abs(s * du))
    if (size >= last || size == 0) extra <- extra + 1L
    if (extra > 2L) break
    last <- min(last, size)
  }
  d <- fam$d12(y, off + as.numeric(AZ %*% u), psi)
  W <- -d[[2]]
  x <- as.numeric(Z %*% u)
  ll <- sum(fam$loglik(y, off + as.numeric(A %*% x), psi))
  chol_logdet <- function(M) 2 * sum(log(diag(chol(M))))
  quad <- sum((u - uc) * (P %*% (u - uc)))
  value <- ll - quad / 2 + prior$log_det(chol_logdet) / 2 - chol_logdet(P + crossprod(AZ, W * AZ)) / 2
  out <- list(value = value, mode = x)
  if (check) {
    # The same value from the second basis, log-determinants by eigenvalues.
    Z2 <- case$bases[[2]]$Z
    AZ2 <- A %*% Z2
    prior2 <- projected_precision(m, case$bases[[2]], theta)
    P2 <- prior2$P
    u2 <- crossprod(Z2, x)
    uc2 <- solve(P2, prior2$ZQmu)
    eig_logdet <- function(M) sum(log(eigen(M, symmetric = TRUE, only.values = TRUE)$values))
    value2 <- ll - sum((u2 - uc2) * (P2 %*% (u2 - uc2))) / 2 + prior2$log_det(eig_logdet) / 2 -
      eig_logdet(P2 + crossprod(AZ2, W * AZ2)) / 2
    out$spread <- abs(value2 - value) / abs(value)
  }
  out
}

# The Gaussian family's exact log marginal likelihood and its gradient in
# theta and in the precision kappa: on the constrained space
# y ~ N(m, C), m = A Z u_c + offset, C = A Z P^-1 Z'A' + I / kappa, P = Z'QZ.
# C is formed in covariance form only through the identities that keep it
# well conditioned (an RW2's P^-1 holds variances 1e9 times its smallest, and
# C itself loses seven digits there): with K = P + kappa Z'A'AZ and
# r = y - m, v = Z'A'r, d = kappa K^-1 v,
#   log det C = log det K - log det P - t log kappa,
#   r'C^-1 r  = kappa r'r - kappa v'd,
#   d/dtheta_j = tr(P^-1 P_j) / 2 - tr(K^-1 P_j) / 2 - d'P_j d / 2,
#   d/dkappa   = (tr C^-1 - alpha'alpha) / (2 kappa^2), alpha = C^-1 r = kappa (r - A Z d),
#                tr C^-1 = t kappa - kappa^2 tr(A Z K^-1 Z'A'),
# from -tr(C^-1 dC) / 2 + alpha' dC alpha / 2 with dC = -A Z P^-1 P_j P^-1 Z'A'
# (P^-1 Z'A' alpha = d) and dC = -I / kappa^2. These are the marginal
# likelihood's own derivatives, not the Laplace route under test, and take
# no Newton iteration.
gaussian_closed_form <- function(case, theta = case$model$theta, kappa = case$family$psi[[1]]) {
  m <- case$model
  n <- m$n
  A <- if (is.null(m$A)) diag(n) else as.matrix(m$A)
  obs <- !is.na(case$y)
  A <- A[obs, , drop = FALSE]
  y <- case$y[obs]
  t <- length(y)
  Z <- case$bases[[1]]$Z
  prior <- projected_precision(m, case$bases[[1]], theta)
  P <- prior$P
  # The centre does not move with theta in these models: a mean is given
  # only without constraints (Z = I, u_c = mu), and is zero otherwise.
  uc <- solve(P, prior$ZQmu)
  AZ <- A %*% Z
  K <- P + kappa * crossprod(AZ)
  RP <- chol(P)
  RK <- chol(K)
  r <- y - case$offset[obs] - as.numeric(AZ %*% uc)
  v <- as.numeric(crossprod(AZ, r))
  d <- kappa * as.numeric(chol2inv(RK) %*% v)
  value <- -t / 2 * log(2 * pi) + t / 2 * log(kappa) - sum(log(diag(RK))) + prior$log_det(function(M) 2 * sum(log(diag(chol(M))))) / 2 -
    (kappa * sum(r * r) - kappa * sum(v * d)) / 2
  # tr(M^-1 B) = sum((R^-T B R^-1) diagonal), with R the Cholesky factor of M.
  trace_inverse <- function(R, B) {
    X <- backsolve(R, B, transpose = TRUE)
    sum(diag(backsolve(R, t(X), transpose = TRUE)))
  }
  g <- vapply(m$dcoef(theta), function(dc) {
    Pj <- Reduce(`+`, Map(`*`, dc, case$bases[[1]]$parts))
    trace_inverse(RP, Pj) / 2 - trace_inverse(RK, Pj) / 2 - sum(d * (Pj %*% d)) / 2
  }, 0)
  alpha <- kappa * (r - as.numeric(AZ %*% d))
  trace_C <- t * kappa - kappa^2 * trace_inverse(RK, crossprod(AZ))
  g <- c(g, precision = (trace_C - sum(alpha^2)) / (2 * kappa^2))
  list(value = value, gradient = g)
}

# Fourth-order central difference of f at 0.
central_difference <- function(f, h = FD_STEP)
  (-f(2 * h) + 8 * f(h) - 8 * f(-h) + f(-2 * h)) / (12 * h)

# The differences of a value function v(theta, psi) in every coordinate of
# the gradient: theta's by their names, and the family's parameter.
differences <- function(case, v, names) {
  th <- case$model$theta
  psi <- case$family$psi
  vapply(names, function(nm) {
    if (nm %in% names(th)) central_difference(function(h) { t2 <- th; t2[[nm]] <- t2[[nm]] + h; v(t2, psi) })
    else if (!is.null(psi) && nm == names(psi)) central_difference(function(h) v(th, psi + h))
    else NA_real_
  }, 0)
}

rel <- function(got, ref, floor = 0) max(abs(got - ref) / pmax(abs(ref), floor))

check_case <- function(case) {
  fit <- fit_laplace(case)
  ref <- dense_reference(case, check = TRUE)
  value <- as.numeric(logLik(fit))
  mode <- as.numeric(fit$mode)
  g <- fit$gradient
  expected <- c(names(case$model$theta), names(case$family$psi))
  if (!setequal(names(g), expected))
    stop(sprintf("the gradient has %s, expected %s", paste(names(g), collapse = ", "),
                 paste(expected, collapse = ", ")))
  loglik_at <- function(th, psi) as.numeric(logLik(fit_laplace(case, th, psi, derivatives = FALSE)))
  fd_fit <- differences(case, loglik_at, names(g))
  # The rounding in logLik() itself as theta moves: a second difference at a
  # step so small that the curvature adds nothing, times the weight of the
  # stencil's terms over its step, is what it puts into fd_fit.
  th <- case$model$theta
  wiggle <- vapply(c(-1, 0, 1), function(k) { t2 <- th; t2[1] <- t2[1] + k * 1e-7; loglik_at(t2, case$family$psi) }, 0)
  noise <- abs(wiggle[1] - 2 * wiggle[2] + wiggle[3]) / 2 * 1.5 / FD_STEP / max(abs(g), 1)
  fd_ref <- differences(case, function(th, psi) dense_reference(case, th, psi)$value, names(g))
  closed <- NA_real_
  if (case$family$name == "gaussian") {
    cf <- gaussian_closed_form(case)
    closed <- max(abs(value - cf$value) / abs(cf$value), rel(g[names(cf$gradient)], cf$gradient, 1))
  }
  list(value = abs(value - ref$value) / abs(ref$value), spread = ref$spread,
       mode = rel(mode, ref$mode, 1e-3 * max(abs(ref$mode))),
       grad_fd = rel(g, fd_fit[names(g)], 1), noise = noise, grad_ref = rel(g, fd_ref[names(g)], 1),
       closed = closed, gradient = g, fd = fd_ref[names(g)], n = case$model$n)
}

# ---- the table -------------------------------------------------------------------

models <- list(model_proper_car(), model_icar(), model_rw2(), model_bym2())
families <- list(family_poisson(), family_binomial(), family_nbinomial(), family_gaussian())
cases <- list()
for (fi in seq_along(families)) for (mi in seq_along(models))
  cases[[length(cases) + 1L]] <- make_case(models[[mi]], families[[fi]], seed = 1000 * fi + mi)
if (nzchar(pattern)) cases <- Filter(function(case) grepl(pattern, case$name), cases)

fmt <- function(x) if (is.na(x)) "" else if (x == 0) "0" else formatC(x, format = "e", digits = 1)
cat(sprintf("Quorvane %s, Matrix %s, %s\n", packageVersion("Quorvane"), packageVersion("Matrix"),
            R.version.string))
cat(sprintf("%-10s %-46s %4s %8s %8s %8s %8s %8s %8s %8s %5s %6s\n", "family", "model", "n", "value", "spread",
            "mode", "grad/fd", "fd noise", "grad/ref", "closed", "goals", "secs"))
failed <- 0L
notes <- character(0)
for (case in cases) {
  start <- proc.time()[["elapsed"]]
  r <- tryCatch(check_case(case), error = function(e) e)
  seconds <- proc.time()[["elapsed"]] - start
  if (inherits(r, "error")) {
    failed <- failed + 1L
    cat(sprintf("%-10s %-46s %4d %s\n", case$family$name, case$model$name, case$model$n, "ERROR"))
    notes <- c(notes, sprintf("%s: %s", case$name, conditionMessage(r)))
    next
  }
  # The differences of logLik() cannot check a gradient closer than their
  # own rounding: there the reference's differences and the closed form do.
  met <- r$value <= GOALS[["value"]] && r$mode <= GOALS[["mode"]] &&
    max(r$grad_ref, r$closed, na.rm = TRUE) <= GOALS[["gradient"]] &&
    r$grad_fd <= max(GOALS[["gradient"]], 3 * r$noise)
  if (!met) failed <- failed + 1L
  cat(sprintf("%-10s %-46s %4d %8s %8s %8s %8s %8s %8s %8s %5s %6.1f\n", case$family$name, case$model$name, r$n,
              fmt(r$value), fmt(r$spread), fmt(r$mode), fmt(r$grad_fd), fmt(r$noise), fmt(r$grad_ref), fmt(r$closed),
              if (met) "met" else "NOT", seconds))
  notes <- c(notes, sprintf("%s: gradient %s; differences of the reference %s", case$name,
                            paste(sprintf("%s = %.10g", names(r$gradient), r$gradient), collapse = ", "),
                            paste(sprintf("%.10g", r$fd), collapse = ", ")))
}
cat("\n", paste0(notes, collapse = "\n"), "\n", sep = "")
cat(sprintf("\n%d of %d cases meet the goals (value %g, mode %g, gradient %g)\n", length(cases) - failed,
            length(cases), GOALS[["value"]], GOALS[["mode"]], GOALS[["gradient"]]))
quit(status = if (failed == 0L) 0L else 1L)
