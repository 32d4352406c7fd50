# update() of a laplace() fit: the fit at new arguments, warm-started from
# the old mode on the old symbolic analyses, equal to a fit from scratch.

test_that("update() gives the fit from scratch, from the old mode", {
  set.seed(5)
  g <- lap_lattice(12, 10)
  n <- g$n
  R <- car_precision(g$W)
  y <- rpois(n, exp(1 + sin(seq_len(n) / 6)))
  cases <- list(
    list(label = "proper", Q = function(tau) lap_car(g, tau, 0.9), constraints = NULL,
         dQ = function(tau) list(tau = lap_car(g, 1, 0.9))),
    list(label = "constrained", Q = function(tau) tau * R, constraints = matrix(1, 1, n),
         dQ = function(tau) list(tau = R)))
  for (case in cases) {
    fit <- laplace(case$Q(2), y, "poisson", constraints = case$constraints, derivatives = case$dQ(2))
    warm <- update(fit, Q = case$Q(2.1), derivatives = case$dQ(2.1))
    cold <- laplace(case$Q(2.1), y, "poisson", constraints = case$constraints,
                    derivatives = case$dQ(2))
    expect_s3_class(warm, "laplace")
    expect_equal(warm$loglik, cold$loglik, tolerance = 1e-12, info = case$label)
    expect_equal(warm$mode, cold$mode, tolerance = 1e-10, info = case$label)
    expect_equal(warm$gradient, cold$gradient, tolerance = 1e-9, info = case$label)
    # Fewer factorizations of H: the old mode is near, and without
    # constraints the first steps iterate with the old fit's factor.
    expect_lt(warm$factorizations, cold$factorizations)
    # Any argument of laplace() may change: here the observations.
    y2 <- y + 1
    expect_equal(update(fit, y = y2)$loglik,
                 laplace(case$Q(2), y2, "poisson", constraints = case$constraints)$loglik,
                 tolerance = 1e-12, info = case$label)
  }
})

test_that("update() to a precision of another pattern refactors it, never on the old analysis", {
  # A refactorization in the old analysis would drop the new pair silently.
  set.seed(6)
  g <- lap_lattice(8, 7)
  n <- g$n
  y <- rpois(n, 3)
  Q <- lap_car(g, 1, 0.9)
  far <- Matrix::sparseMatrix(i = c(1, n), j = c(n, 1), x = -0.3, dims = c(n, n))
  Q2 <- Matrix::forceSymmetric(as(Q + far, "CsparseMatrix"))
  for (Ac in list(NULL, matrix(1, 1, n))) {
    fit <- laplace(Q, y, "poisson", constraints = Ac, derivatives = list(tau = Q))
    expect_equal(update(fit, Q = Q2, derivatives = list(tau = Q2))$loglik,
                 laplace(Q2, y, "poisson", constraints = Ac)$loglik, tolerance = 1e-12)
  }
})

test_that("update() of a fit refuses what laplace() does not take", {
  g <- lap_lattice(4, 4)
  fit <- laplace(lap_car(g, 1, 0.9), rep(1, 16), "poisson")
  cases <- list(
    list(quote(update(fit, tau = 2)), "'tau' is not an argument of laplace()."),
    list(quote(update(fit, 2)), "update() of a laplace() fit takes named arguments of laplace() only."),
    # Two values of one argument: neither may win silently.
    list(quote(update(fit, y = rep(2, 16), y = rep(3, 16))),
         "'y' is given twice: update() of a laplace() fit takes each argument once."),
    list(quote(update(fit, control = list(maxit = 5, maxit = 100))),
         "'control' gives the option 'maxit' twice: give each option once."))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), quorvane_error = function(e) e)
    expect_s3_class(err, "quorvane_argument_error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(err)[[1]], quote(update), label = deparse(case[[1]]))
  }
})

test_that("update() to a new Q refuses the old Q's derivatives instead of a stale gradient", {
  # With theta = log tau, dQ/dtheta = Q: kept for Q2 = 2 Q, the old
  # derivative would give the gradient for dQ = Q, half the one due.
  g <- lap_lattice(5, 4)
  set.seed(8)
  y <- rpois(g$n, 3)
  Q <- lap_car(g, 1, 0.9)
  fit <- laplace(Q, y, "poisson", derivatives = list(log_tau = Q))
  err <- tryCatch(update(fit, Q = 2 * Q), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_argument_error")
  expect_identical(conditionMessage(err), paste0(
    "'Q' changes but 'derivatives' are the fit's, those of its old 'Q': pass 'derivatives' for ",
    "the new 'Q' (or derivatives = NULL to fit without a gradient)."))
  expect_identical(conditionCall(err), quote(update(fit, Q = 2 * Q)))
  # With the new derivatives: the gradient from scratch, not the old one.
  fresh <- laplace(2 * Q, y, "poisson", derivatives = list(log_tau = 2 * Q))
  warm <- update(fit, Q = 2 * Q, derivatives = list(log_tau = 2 * Q))
  expect_equal(warm$gradient, fresh$gradient, tolerance = 1e-9)
  expect_gt(abs(warm$gradient - fit$gradient), 0.1 * abs(fresh$gradient))
  # Asked not to have a gradient, none; the same Q, or another argument,
  # keeps the derivatives, which are still Q's.
  expect_null(update(fit, Q = 2 * Q, derivatives = NULL)$gradient)
  expect_equal(update(fit, Q = Q)$gradient, fit$gradient, tolerance = 1e-12)
  expect_equal(update(fit, y = y + 1)$gradient,
               laplace(Q, y + 1, "poisson", derivatives = list(log_tau = Q))$gradient,
               tolerance = 1e-9)
})

test_that("the fit's mode, predictor, print and logLik() are in the user's terms", {
  g <- lap_lattice(4, 3)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  dimnames(Q) <- list(paste0("a", 1:n), paste0("a", 1:n))
  y <- c(NA, rep(2, n - 1))
  fit <- laplace(Q, y, "poisson", offset = rep(0.5, n), derivatives = list(tau = Q))
  expect_named(fit$mode, paste0("a", 1:n))
  expect_equal(fitted(fit), as.vector(fit$mode) + 0.5)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(attr(ll, "nobs"), n - 1)
  # A fit at given hyperparameters estimates none: its df does not follow
  # the gradient asked for, nor does AIC().
  expect_identical(attr(ll, "df"), 0L)
  plain <- update(fit, derivatives = NULL)
  expect_identical(attr(logLik(plain), "df"), 0L)
  expect_identical(AIC(plain), AIC(fit))
  expect_identical(coef(fit), fit$mode)
  out <- capture.output(print(fit))
  expect_match(out[1], "Laplace approximation: 11 observations (poisson), 12 latent variables",
               fixed = TRUE)
})

test_that("draws and densities of a fit are centred on its mode under its own constraint values", {
  # An RW1 of 30 points under sum-to-e, Poisson counts around exp(1).
  n <- 30L
  Q <- 4 * cr_rw1_precision(n)
  set.seed(2)
  y <- rpois(n, exp(1 + sin(seq_len(n) / 5)))
  fit <- laplace(Q, y, "poisson", offset = rep(1, n), constraints = rep(1, n), e = 3)
  expect_equal(sum(fit$mode), 3, tolerance = 1e-10)
  draws <- simulate(fit, nsim = 4000, seed = 1)
  expect_equal(colSums(draws), rep(3, 4000), tolerance = 1e-8, ignore_attr = TRUE)
  se <- sqrt(marginal_variances(fit) / 4000)
  expect_lt(max(abs(rowMeans(draws) - fit$mode) / se), 5)
  # The density peaks at the mode: the same as with the centre given.
  expect_equal(log_density(fit, fit$mode), log_density(fit, fit$mode, mean = fit$mode, e = 3))
  expect_gt(log_density(fit, fit$mode), log_density(fit, fit$mode + 0.1 * (seq_len(n) - 15.5) / n))
})

test_that("a Newton iteration that fails is classed as such", {
  n <- 30L
  Q <- 4 * cr_rw1_precision(n) + Matrix::Diagonal(n)
  set.seed(2)
  y <- rpois(n, 5)
  err <- tryCatch(laplace(Q, y, "poisson", control = list(maxit = 1)), error = identity)
  expect_s3_class(err, "quorvane_convergence_error")
  expect_identical(conditionCall(err), quote(laplace(Q, y, "poisson", control = list(maxit = 1))))
})

test_that("residuals() are the response residuals on glm()'s scale, NA where y is missing", {
  g <- lap_lattice(4, 3)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  dimnames(Q) <- list(paste0("a", 1:n), paste0("a", 1:n))
  set.seed(9)
  miss <- c(2L, 7L)
  counts <- replace(rpois(n, 3), miss, NA)
  trials <- rep(4, n)
  successes <- replace(rbinom(n, 4, 0.4), miss, NA)
  failures <- trials - successes
  cases <- list(
    list(label = "poisson", y = counts, family = "poisson", mean = exp, observed = counts),
    list(label = "binomial counts", y = cbind(successes, failures), family = "binomial",
         mean = plogis, observed = successes / trials),
    list(label = "binomial proportions", y = successes / trials, weights = trials,
         family = "binomial", mean = plogis, observed = successes / trials),
    list(label = "negative binomial", y = counts, family = laplace_family("nbinomial", size = 3),
         mean = exp, observed = counts),
    list(label = "gaussian", y = counts / 2, family = laplace_family("gaussian", precision = 2),
         mean = identity, observed = counts / 2))
  for (case in cases) {
    fit <- laplace(Q, case$y, case$family, weights = case$weights, offset = rep(0.25, n))
    r <- residuals(fit)
    expect_equal(r, case$observed - case$mean(as.vector(fit$mode) + 0.25), tolerance = 1e-14,
                 info = case$label)
    expect_identical(which(is.na(r)), miss, info = case$label)
  }
  # The glm of the same Poisson counts with the mode as offset has the
  # same fitted means, so the same residuals.
  fit <- laplace(Q, counts, "poisson")
  ref <- glm(counts ~ 0 + offset(as.vector(fit$mode)), family = poisson, na.action = na.exclude)
  expect_equal(residuals(fit), unname(residuals(ref, type = "response")), tolerance = 1e-12)
  # A user's family has no mean the package knows: refused, not guessed.
  own <- laplace_family("own", loglik = function(y, eta) -(y - eta)^2,
                        derivatives = function(y, eta) list(d1 = 2 * (y - eta), d2 = -2 + 0 * eta,
                                                            d3 = 0 * eta))
  fit <- laplace(Q, counts, own)
  err <- tryCatch(residuals(fit), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_argument_error")
  expect_identical(conditionMessage(err), paste0(
    "residuals() takes the fitted mean of a built-in family; the family \"own\" is a user's ",
    "own, whose mean laplace() does not know: compute them from fitted(), the predictors' mode."))
})

test_that("a chain of update()s keeps one prior, not every prior it replaced", {
  # Each update() to a new Q makes a new prior; a fit that held the one
  # before it would grow with every step of an optimiser's run.
  set.seed(8)
  g <- lap_lattice(12, 10)
  y <- rpois(g$n, 3)
  for (constraints in list(NULL, matrix(1, 1, g$n))) {
    Q <- function(tau) if (is.null(constraints)) lap_car(g, tau, 0.9) else tau * car_precision(g$W)
    fit <- laplace(Q(1), y, "poisson", constraints = constraints)
    first <- length(serialize(update(fit, Q = Q(1.1)), NULL))
    for (k in 2:8) fit <- update(fit, Q = Q(1 + k / 10))
    expect_lt(length(serialize(fit, NULL)), 1.2 * first)
  }
})
