# The posterior over theta: designs ("grid", "ccd") against the exact
# posterior of a Gaussian model (where the Laplace approximation is exact),
# computed densely on a fine grid of theta: the hyperparameters' means and
# sds, every latent coordinate's mean and sd, and log p(y).

# A proper CAR tau (D - 0.9 W) on a 5 x 6 lattice with an intercept and
# Gaussian noise, two observations per cell: y = beta + x_cell + e.
car_gaussian <- function(seed = 7) {
  C <- car_precision(lattice_graph(c(5, 6)), rho = 0.9)
  set.seed(seed)
  x <- as.vector(solve(chol(as.matrix(C) * 2), rnorm(30)))
  cell <- rep(1:30, 2)
  list(C = C, data = data.frame(cell = cell, y = 0.7 + x[cell] + rnorm(60, sd = 0.4)))
}

# The exact posterior on a fine grid of theta = (log tau, log tau_y), with
# the default priors written out: PC on tau (P(sigma > 1) = 0.01) and
# log-gamma(1, 5e-5) on tau_y. At each theta the field (beta, x) given y is
# Gaussian with precision P + tau_y X'X, P = diag(p0, tau C), so
#   log p(y | theta) = -n/2 log(2 pi) + n/2 log tau_y + 1/2 log det P
#                      - 1/2 log det(P + tau_y X'X) - tau_y/2 y'y + 1/2 b' (P + tau_y X'X)^-1 b,
# b = tau_y X'y, in dense arithmetic of the field's size.
exact_car_posterior <- function(model, p0 = 0.001, points = 81L) {
  C <- as.matrix(model$C)
  y <- model$data$y
  n <- length(y)
  m <- nrow(C)
  X <- cbind(1, diag(m)[model$data$cell, ])
  XtX <- crossprod(X)
  Xty <- as.vector(crossprod(X, y))
  logdetC <- as.numeric(determinant(C)$modulus)
  lam <- -log(0.01)
  log_prior <- function(th) log(lam / 2) - lam * exp(-th[1] / 2) - th[1] / 2 +
    log(5e-05) + th[2] - 5e-05 * exp(th[2])
  at <- function(th) {
    ty <- exp(th[2])
    P <- rbind(cbind(p0, matrix(0, 1, m)), cbind(0, exp(th[1]) * C))
    R <- chol(P + ty * XtX)
    b <- ty * Xty
    u <- backsolve(R, b, transpose = TRUE)
    lp <- -n / 2 * log(2 * pi) + n / 2 * th[2] + (log(p0) + m * th[1] + logdetC) / 2 -
      sum(log(diag(R))) - ty * sum(y^2) / 2 + sum(u^2) / 2 + log_prior(th)
    Ri <- backsolve(R, diag(m + 1))
    list(lp = lp, mean = as.vector(backsolve(R, u)), var = rowSums(Ri^2))
  }
  top <- stats::optim(c(0, 2), function(th) -at(th)$lp, method = "BFGS")$par
  sds <- sqrt(diag(solve(stats::optimHess(top, function(th) -at(th)$lp))))
  g1 <- seq(top[1] - 7 * sds[1], top[1] + 7 * sds[1], length.out = points)
  g2 <- seq(top[2] - 7 * sds[2], top[2] + 7 * sds[2], length.out = points)
  grid <- expand.grid(i = seq_along(g1), j = seq_along(g2))
  res <- lapply(seq_len(nrow(grid)), function(k) at(c(g1[grid$i[k]], g2[grid$j[k]])))
  lp <- vapply(res, `[[`, 0, "lp")
  cell <- diff(g1[1:2]) * diff(g2[1:2])
  w <- exp(lp - max(lp))
  log_ml <- max(lp) + log(sum(w) * cell)
  w <- w / sum(w)
  t1 <- g1[grid$i]
  t2 <- g2[grid$j]
  m1 <- sum(w * t1)
  m2 <- sum(w * t2)
  mu <- vapply(res, `[[`, numeric(m + 1), "mean")
  v <- vapply(res, `[[`, numeric(m + 1), "var")
  mean <- as.vector(mu %*% w)
  list(hyper_mean = c(m1, m2), hyper_sd = sqrt(c(sum(w * (t1 - m1)^2), sum(w * (t2 - m2)^2))),
       latent_mean = mean, latent_sd = sqrt(as.vector((v + mu^2) %*% w) - mean^2), log_ml = log_ml)
}

test_that("the grid and the CCD hold the exact posterior of a Gaussian model to their accuracies", {
  model <- car_gaussian()
  C <- model$C
  exact <- exact_car_posterior(model)
  tolerances <- list(grid = c(mean = 0.02, sd = 0.03, latent_mean = 0.02, latent_sd = 0.02, ml = 0.02),
                     ccd = c(mean = 0.15, sd = 0.15, latent_mean = 0.15, latent_sd = 0.15, ml = 0.1))
  for (kind in names(tolerances)) {
    tol <- tolerances[[kind]]
    fit <- lgm(y ~ latent(cell, model = "generic", Q = C), data = model$data, hyper = kind)
    expect_identical(fit$hyper_kind, kind)
    h <- fit$hyper
    expect_lt(max(abs(h$mean - exact$hyper_mean) / exact$hyper_sd), tol[["mean"]], label = kind)
    expect_lt(max(abs(h$sd / exact$hyper_sd - 1)), tol[["sd"]], label = kind)
    lat <- rbind(fit$fixed, latent_summary(fit, "cell"))
    expect_lt(max(abs(lat$mean - exact$latent_mean) / exact$latent_sd), tol[["latent_mean"]], label = kind)
    expect_lt(max(abs(lat$sd / exact$latent_sd - 1)), tol[["latent_sd"]], label = kind)
    expect_lt(abs(as.numeric(logLik(fit)) - exact$log_ml), tol[["ml"]], label = kind)
  }
})

test_that("the skewness-corrected marginal follows a skewed posterior that the Gaussian misses", {
  # An intercept alone under few, small Poisson counts: no hyperparameter,
  # and a posterior skewed to the left, integrated exactly in one dimension.
  d <- data.frame(y = c(0, 1, 0, 2, 0, 0, 1))
  post <- function(b) exp(vapply(b, function(v) sum(stats::dpois(d$y, exp(v), log = TRUE)), 0) +
                            stats::dnorm(b, 0, sqrt(1000), log = TRUE))
  Z <- stats::integrate(post, -10, 5, rel.tol = 1e-12)$value
  m <- stats::integrate(function(b) b * post(b), -10, 5, rel.tol = 1e-12)$value / Z
  s <- sqrt(stats::integrate(function(b) (b - m)^2 * post(b), -10, 5, rel.tol = 1e-12)$value / Z)
  q <- vapply(c(0.025, 0.5, 0.975), function(p)
    stats::uniroot(function(x) stats::integrate(post, -10, x, rel.tol = 1e-12)$value / Z - p,
                   c(-10, 5), tol = 1e-12)$root, 0)
  fits <- lapply(c(corrected = "corrected", gaussian = "gaussian", laplace = "laplace"), function(k)
    lgm(y ~ 1, family = "poisson", data = d, control = list(latent = k))$fixed)
  err <- vapply(fits, function(f) abs(f$mean - m) / s, 0)
  expect_lt(err[["corrected"]], 0.02)
  expect_gt(err[["gaussian"]], 0.2)
  # The Laplace approximation of the marginal is exact here but for its
  # interpolation: mean and sd to a few thousandths.
  expect_lt(err[["laplace"]], 0.005)
  expect_lt(abs(fits$laplace$sd / s - 1), 0.01)
  qerr <- vapply(fits, function(f) max(abs(unlist(f[c("2.5%", "50%", "97.5%")]) - q)) / s, 0)
  expect_lt(qerr[["corrected"]], qerr[["gaussian"]] / 2)
})

test_that("the design is the same to the bit evaluated by two workers", {
  skip_if_not_installed("future.apply")
  model <- car_gaussian()
  C <- model$C
  d <- model$data
  seq_fit <- lgm(y ~ latent(cell, model = "generic", Q = C), data = d, hyper = "ccd")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_fit <- lgm(y ~ latent(cell, model = "generic", Q = C), data = d, hyper = "ccd")
  expect_identical(par_fit$design$theta, seq_fit$design$theta)
  expect_identical(par_fit$design$weight, seq_fit$design$weight)
  expect_identical(par_fit$hyper, seq_fit$hyper)
  expect_identical(par_fit$fixed, seq_fit$fixed)
  expect_identical(latent_summary(par_fit, "cell"), latent_summary(seq_fit, "cell"))
})
