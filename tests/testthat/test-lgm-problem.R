# The model's problem, built once: after its first evaluation it keeps
# laplace()'s checked model and sets only the values at each theta, and
# takes the prior's log density in closed form. Each evaluation must be
# laplace() at the same Q (value, gradient, mode), and the closed-form
# prior the package's own log_density() of the prior.

problem_cases <- function() {
  set.seed(11)
  m <- 30
  x <- rnorm(m)
  d <- data.frame(t = seq_len(m), x = x, g = rep(1:6, 5))
  d$y <- rpois(m, exp(0.5 + 0.3 * x + sin(seq_len(m) / 4)))
  W <- lattice_graph(c(6, 1))
  d$s <- rep(1:6, each = 5)
  user <- function(theta) list(Q = exp(theta[["a"]]) * Matrix::Diagonal(6),
                               derivatives = list(a = exp(theta[["a"]]) * Matrix::Diagonal(6)))
  list(
    # Proper: no constraints.
    ar1 = list(formula = y ~ x + latent(t, model = "ar1"), family = "poisson", data = d,
               thetas = list(c(0.2, 0.5), c(0.4, 0.7), c(-0.3, 1.1)), closed = TRUE),
    # Intrinsic, under a sum-to-zero constraint.
    bym2 = list(formula = y ~ x + latent(s, model = "bym2", graph = W), family = "poisson", data = d,
                thetas = list(c(0.5, 0), c(0.7, 0.3), c(1.5, -1)), closed = TRUE),
    # The family's own hyperparameter, and two terms.
    nbinomial = list(formula = y ~ latent(t, model = "rw1") + latent(g, model = "iid"),
                     family = "nbinomial", data = d,
                     thetas = list(c(1, 0.5, 2), c(1.2, 0.4, 2.5), c(0.8, 0.9, 1.5)), closed = TRUE),
    # A user's component has no log-determinant: the prior's route as laplace() takes it.
    user = list(formula = y ~ x + latent(g, model = user, start = c(a = 0), prior = list(a = normal_prior())),
                family = "poisson", data = d, thetas = list(0.3, 0.6, -0.2), closed = FALSE))
}

problem_of <- function(case) {
  env <- list2env(list(user = function(theta) list(Q = exp(theta[["a"]]) * Matrix::Diagonal(6),
                      derivatives = list(a = exp(theta[["a"]]) * Matrix::Diagonal(6)))), parent = globalenv())
  call <- quote(lgm())
  ns <- asNamespace("Quorvane")
  mf_call <- as.call(list(quote(lgm), formula = case$formula, data = case$data))
  model <- ns$lgm_model(mf_call, case$formula, case$family, case$data, list(), list(precision = 0.01),
                        call, env)
  ns$lgm_problem(model, ns$lgm_control(list(), call), call)
}

test_that("each evaluation is laplace() at the same Q: value, gradient and mode", {
  for (name in names(problem_cases())) {
    case <- problem_cases()[[name]]
    problem <- problem_of(case)
    e <- environment(problem$evaluate)
    for (theta in case$thetas) {
      got <- problem$evaluate(theta)
      qd <- e$at_theta(got$theta)
      ref <- laplace(qd$Q, problem$model$y, e$family_of(got$theta), A = problem$model$field$A,
                     offset = problem$model$offset, constraints = problem$model$field$constraints,
                     derivatives = qd$derivatives)
      expect_lt(abs(got$loglik - ref$loglik) / abs(ref$loglik), 1e-12, label = name)
      expected <- Quorvane:::laplace_theta_gradient(ref, got$theta, problem$hyper, problem$model$family_kind)
      expect_lt(max(abs(got$gradient - problem$prior(got$theta)$gradient - expected)), 1e-8, label = name)
      expect_lt(max(abs(got$fit$mode - ref$mode)), 1e-8, label = name)
    }
    # Every evaluation after the first sets the values of one kept model.
    expect_false(is.null(e$fast), label = name)
    expect_identical(!is.null(e$fast$prior_constant), case$closed, label = name)
  }
})

test_that("the closed-form prior is log_density() of the prior at the mode", {
  for (name in c("ar1", "bym2", "nbinomial")) {
    case <- problem_cases()[[name]]
    problem <- problem_of(case)
    e <- environment(problem$evaluate)
    for (theta in case$thetas) {
      got <- problem$evaluate(theta)
      Q <- e$at_theta(got$theta)$Q
      A <- problem$model$field$constraints
      prior <- selinv(Q, constraints = if (is.null(A)) NULL else as.matrix(A))
      expected <- log_density(prior, as.vector(got$fit$mode))
      expect_lt(abs(got$fit$loglik_parts[["prior"]] - expected) / abs(expected), 1e-11,
                label = paste(name, format(theta)))
    }
  }
})

test_that("a model without fixed effects places each term's derivative in its own block", {
  # Without fixed effects the stacked pattern has no block before the terms:
  # the derivatives' entries were taken one block too far (past the end for
  # the last term). Two terms of different sizes, each derivative checked
  # against laplace() at the same Q.
  set.seed(5)
  d <- data.frame(t = 1:12, g = rep(1:3, 4))
  d$y <- rpois(12, exp(1 + sin(d$t / 3)))
  case <- list(formula = y ~ -1 + latent(t, model = "rw1") + latent(g, model = "iid"),
               family = "poisson", data = d)
  problem <- problem_of(case)
  e <- environment(problem$evaluate)
  for (theta in list(c(0.5, 1), c(0.9, 0.4))) {
    got <- problem$evaluate(theta)
    qd <- e$at_theta(got$theta)
    expect_identical(lapply(qd$derivatives, function(dq) dq$dQ@x != 0),
                     list("t:prec" = c(rep(TRUE, 12 + 11), rep(FALSE, 3)),
                          "g:prec" = c(rep(FALSE, 12 + 11), rep(TRUE, 3))))
    ref <- laplace(qd$Q, problem$model$y, "poisson", A = problem$model$field$A,
                   offset = problem$model$offset, constraints = problem$model$field$constraints,
                   derivatives = qd$derivatives)
    expect_lt(max(abs(got$gradient - problem$prior(got$theta)$gradient - ref$gradient)), 1e-8)
  }
})

test_that("each evaluation starts from the kept point nearest to its theta", {
  # The kept thetas are searched as one matrix; the fit returned must be
  # the one kept with the nearest theta (the first of equally near ones),
  # none after forget(), and points evaluated with keep = FALSE are never
  # starts.
  problem <- problem_of(problem_cases()$bym2)
  e <- environment(problem$evaluate)
  kept <- list(c(0.5, 0), c(0.7, 0.3), c(1.5, -1))
  fits <- lapply(kept, function(theta) problem$evaluate(theta)$fit)
  problem$evaluate(c(0.69, 0.31), keep = FALSE)
  probes <- list(list(theta = c(0.52, 0.01), nearest = 1L), list(theta = c(0.69, 0.31), nearest = 2L),
                 list(theta = c(3, -2), nearest = 3L), list(theta = c(0.6, 0.15), nearest = 1L))
  for (probe in probes)
    expect_identical(e$nearest(probe$theta), fits[[probe$nearest]], label = format(probe$theta))
  problem$forget()
  expect_null(e$nearest(c(0.5, 0)))
  again <- problem$evaluate(c(0.7, 0.3))$fit
  expect_identical(e$nearest(c(0.5, 0)), again)
})
