# laplace()'s Newton iteration takes some steps by conjugate gradients
# (preconditioned with an earlier factor of H or with H's diagonal) and
# factors H only where that pays or where a step must end the iteration.
# These tests hold such fits to the dense approximation, and to what a
# factored last step promises: the object's covariance is H^-1 at the
# returned mode.

test_that("fits with iterative steps are the dense approximation, with H at the mode", {
  set.seed(41)
  g <- lap_lattice(15, 14)
  n <- g$n
  m <- 200
  t_obs <- 150
  Ap <- Matrix::sparseMatrix(i = rep(seq_len(t_obs), each = 3),
                             j = as.vector(replicate(t_obs, sample(n, 3))),
                             x = runif(3 * t_obs, 0.2, 0.6), dims = c(t_obs, n))
  cases <- list(
    # Counts that dominate the prior: H well conditioned, the middle steps
    # iterate with H's diagonal.
    list(label = "Poisson, proper CAR", Q = lap_car(g, 3, 0.95), family = "poisson",
         y = rpois(n, exp(2 + sin(seq_len(n) / 7)))),
    # A proper RW2 all but singular under sparse counts: the diagonal does
    # not converge, so steps iterate with the factor or are factored.
    list(label = "Poisson, nearly intrinsic RW2", Q = 400 * (lap_rw2(m) + Matrix::Diagonal(m, 1e-6)),
         family = "poisson", y = rpois(m, 0.3)),
    list(label = "Bernoulli, CAR near its intrinsic limit", Q = lap_car(g, 0.5, 0.99),
         family = "binomial", y = rbinom(n, 1, 0.3)),
    list(label = "Poisson through a projector", Q = lap_car(g, 1, 0.9), family = "poisson",
         y = rpois(t_obs, 3), A = Ap))
  for (case in cases) {
    fit <- laplace(case$Q, case$y, case$family, A = case$A)
    A <- if (is.null(case$A)) diag(nrow(case$Q)) else as.matrix(case$A)
    fam <- lap_ref_family(case$family, case$y, trials = 1)
    ref <- lap_dense(case$Q, fam, A = A)
    # Some steps iterated, and the fit is the same as the dense one's.
    expect_lt(fit$factorizations, fit$iterations)
    expect_equal(as.numeric(logLik(fit)), ref$value, tolerance = 1e-10, info = case$label)
    expect_lt(max(abs(as.vector(fit$mode) - ref$mode) / pmax(1, abs(ref$mode))), 1e-9)
    # The last factor is H at the mode, not at an earlier iterate.
    eta <- as.vector(A %*% ref$mode)
    S <- solve(as.matrix(case$Q) + lap_curvature_term(A, fam$d2(eta)))
    expect_equal(marginal_variances(fit), diag(S), tolerance = 1e-10, info = case$label)
  }
})

test_that("update() from a neighbouring fit iterates with its factor and factors H once", {
  set.seed(42)
  g <- lap_lattice(16, 15)
  n <- g$n
  y <- rpois(n, exp(1.5 + sin(seq_len(n) / 9)))
  dQ <- list(log_tau = lap_car(g, 2, 0.9))
  fit <- laplace(lap_car(g, 2, 0.9), y, "poisson", derivatives = dQ)
  Q2 <- lap_car(g, 2 * exp(0.05), 0.9)
  dQ2 <- list(log_tau = Q2)
  warm <- update(fit, Q = Q2, derivatives = dQ2)
  cold <- laplace(Q2, y, "poisson", derivatives = dQ2)
  expect_equal(warm$factorizations, 1L)
  expect_equal(warm$loglik, cold$loglik, tolerance = 1e-12)
  expect_equal(warm$mode, cold$mode, tolerance = 1e-10)
  expect_equal(warm$gradient, cold$gradient, tolerance = 1e-9)
  # The kinds of steps follow the iterates and the pattern, never a clock:
  # the same fit again is the same to the bit.
  again <- update(fit, Q = Q2, derivatives = dQ2)
  expect_identical(again$mode, warm$mode)
  expect_identical(again$loglik, warm$loglik)
  expect_identical(again$gradient, warm$gradient)
  expect_identical(marginal_variances(again), marginal_variances(warm))
  expect_identical(laplace(Q2, y, "poisson", derivatives = dQ2)$loglik, cold$loglik)
})
