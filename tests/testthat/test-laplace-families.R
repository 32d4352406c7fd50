# The families: value and mode against the dense Laplace approximation with
# each family's textbook density, the stats family objects read as the same
# families, the family parameter's gradient against central differences,
# and a user's own family.

lap_family_setup <- function() {
  set.seed(11)
  g <- lap_lattice(11, 10)
  n <- g$n
  trials <- sample(1:12, n, replace = TRUE)
  succ <- rbinom(n, trials, plogis(0.3 * sin(seq_len(n) / 4)))
  list(g = g, n = n, R = lap_icar(g$W), trials = trials, succ = succ,
       counts = rnbinom(n, size = 3, mu = exp(1 + 0.5 * cos(seq_len(n) / 6))),
       cont = rnorm(n, sin(seq_len(n) / 9), 0.5))
}

test_that("each family's value and mode agree with the dense approximation, proper and constrained", {
  s <- lap_family_setup()
  n <- s$n
  cases <- list(
    list(family = "binomial", y = cbind(s$succ, s$trials - s$succ),
         ref = lap_ref_family("binomial", s$succ, trials = s$trials)),
    list(family = laplace_family("nbinomial", size = 3), y = s$counts,
         ref = lap_ref_family("nbinomial", s$counts, par = 3)),
    list(family = laplace_family("gaussian", precision = 4), y = s$cont,
         ref = lap_ref_family("gaussian", s$cont, par = 4)))
  for (case in cases) for (constrained in c(FALSE, TRUE)) {
    Q <- if (constrained) 1.5 * s$R else lap_car(s$g, 2, 0.9)
    Ac <- if (constrained) matrix(1, 1, n) else NULL
    fit <- laplace(Q, case$y, case$family, constraints = Ac)
    ref <- lap_dense(Q, case$ref, Ac = Ac, e = if (constrained) 0)
    label <- paste(fit$family$name, if (constrained) "constrained" else "proper")
    expect_equal(as.numeric(logLik(fit)), ref$value, tolerance = 1e-10, info = label)
    expect_lt(max(abs(as.vector(fit$mode) - ref$mode) / pmax(1, abs(ref$mode))), 1e-9)
  }
})

test_that("Gaussian observations give the exact marginal likelihood", {
  s <- lap_family_setup()
  n <- s$n
  Q <- lap_car(s$g, 2, 0.9)
  A <- Matrix::sparseMatrix(i = rep(1:80, each = 2), j = as.vector(replicate(80, sample(n, 2))),
                            x = 0.5, dims = c(80, n))
  y <- s$cont[1:80]
  fit <- laplace(Q, y, laplace_family("gaussian", precision = 4), A = A, offset = rep(0.3, 80))
  V <- as.matrix(A %*% solve(as.matrix(Q), t(as.matrix(A)))) + diag(80) / 4
  r <- y - 0.3
  exact <- -80 / 2 * log(2 * pi) - as.numeric(determinant(V)$modulus) / 2 - sum(r * solve(V, r)) / 2
  expect_equal(as.numeric(logLik(fit)), exact, tolerance = 1e-10)
})

test_that("the binomial response takes glm()'s three forms alike", {
  s <- lap_family_setup()
  Q <- lap_car(s$g, 2, 0.9)
  by_matrix <- laplace(Q, cbind(s$succ, s$trials - s$succ), "binomial")
  by_proportion <- laplace(Q, s$succ / s$trials, "binomial", weights = s$trials)
  expect_equal(by_proportion$loglik, by_matrix$loglik, tolerance = 1e-12)
  expect_equal(by_proportion$mode, by_matrix$mode, tolerance = 1e-12)
  outcome <- rbinom(s$n, 1, 0.4)
  expect_equal(laplace(Q, outcome == 1, "binomial")$loglik,
               laplace(Q, cbind(outcome, 1 - outcome), "binomial")$loglik, tolerance = 1e-12)
})

test_that("the stats family objects are the same families", {
  s <- lap_family_setup()
  Q <- lap_car(s$g, 2, 0.9)
  same <- function(a, b) expect_equal(a$loglik, b$loglik, tolerance = 1e-13)
  same(laplace(Q, s$counts, poisson()), laplace(Q, s$counts, "poisson"))
  same(laplace(Q, cbind(s$succ, s$trials - s$succ), binomial()),
       laplace(Q, cbind(s$succ, s$trials - s$succ), "binomial"))
  skip_if_not_installed("MASS")
  same(laplace(Q, s$counts, MASS::negative.binomial(2.5)),
       laplace(Q, s$counts, laplace_family("nbinomial", size = 2.5)))
})

test_that("the family parameter's gradient agrees with central differences", {
  s <- lap_family_setup()
  n <- s$n
  cases <- list(
    list(make = function(p) laplace_family("nbinomial", size = p), p = 3, y = s$counts,
         name = "size"),
    list(make = function(p) laplace_family("gaussian", precision = p), p = 4, y = s$cont,
         name = "precision"))
  for (case in cases) for (constrained in c(FALSE, TRUE)) {
    Q <- if (constrained) 1.5 * s$R else lap_car(s$g, 2, 0.9)
    Ac <- if (constrained) matrix(1, 1, n) else NULL
    dQ <- if (constrained) s$R else lap_car(s$g, 1, 0.9)
    fit <- laplace(Q, case$y, case$make(case$p), constraints = Ac, derivatives = list(tau = dQ))
    expect_named(fit$gradient, c("tau", case$name))
    fd <- lap_fd(function(h) laplace(Q, case$y, case$make(case$p + h), constraints = Ac)$loglik)
    expect_lt(abs(fit$gradient[[case$name]] - fd) / max(1, abs(fd)), 1e-7)
    tau <- if (constrained) 1.5 else 2
    fd_tau <- lap_fd(function(h) laplace(Q * (1 + h / tau), case$y, case$make(case$p),
                                         constraints = Ac)$loglik)
    expect_lt(abs(fit$gradient[["tau"]] - fd_tau) / max(1, abs(fd_tau)), 1e-7)
  }
})

test_that("a user's family gives what the same built-in family gives", {
  s <- lap_family_setup()
  Q <- lap_car(s$g, 2, 0.9)
  own <- laplace_family("my poisson",
                        loglik = function(y, eta) dpois(y, exp(eta), log = TRUE),
                        derivatives = function(y, eta) list(d1 = y - exp(eta), d2 = -exp(eta),
                                                            d3 = -exp(eta)))
  dQ <- list(tau = lap_car(s$g, 1, 0.9))
  # Weights multiply each observation's log-likelihood in both.
  w <- rep(c(0.5, 1, 2), length.out = s$n)
  # The built-in family's cold start takes Jacobi sweeps first, a user's
  # does not: both are converged to well below the tolerance compared.
  tight <- list(tol = 1e-13)
  for (weights in list(NULL, w)) {
    a <- laplace(Q, s$counts, own, weights = weights, derivatives = dQ, control = tight)
    b <- laplace(Q, s$counts, "poisson", weights = weights, derivatives = dQ, control = tight)
    expect_equal(a$loglik, b$loglik, tolerance = 1e-13)
    expect_equal(a$gradient, b$gradient, tolerance = 1e-12)
  }
  expect_false(isTRUE(all.equal(laplace(Q, s$counts, own, weights = w)$loglik,
                                laplace(Q, s$counts, own)$loglik)))
})

test_that("a likelihood that is not log-concave is fitted where its mode's curvature is positive", {
  # Student-t observations (3 degrees of freedom, scale 0.5): l'' > 0 for
  # residuals beyond sqrt(3) * 0.5, which outliers reach at the start.
  s <- lap_family_setup()
  n <- s$n
  nu <- 3
  sc <- 0.5
  student <- laplace_family("student",
    loglik = function(y, eta) dt((y - eta) / sc, nu, log = TRUE) - log(sc),
    derivatives = function(y, eta) {
      r <- (y - eta) / sc
      u <- nu + r^2
      list(d1 = (nu + 1) * r / u / sc,
           d2 = -(nu + 1) * (nu - r^2) / u^2 / sc^2,
           d3 = -(nu + 1) * 2 * r * (3 * nu - r^2) / u^3 / sc^3)
    })
  y <- s$cont
  y[c(3, 40, 77)] <- c(4, -3.5, 5)
  # With a weak prior (tau = 0.05) Q + A'WA is indefinite at the first
  # iterates, so steps take the clamped curvature; with tau = 2 they never do.
  for (tau in c(2, 0.05)) {
    Q <- lap_car(s$g, tau, 0.9)
    fit <- laplace(Q, y, student)
    ref <- lap_dense(Q, list(value = function(eta) sum(student$loglik(y, eta)),
                             d1 = function(eta) student$derivatives(y, eta)$d1,
                             d2 = function(eta) student$derivatives(y, eta)$d2),
                     start = as.vector(fit$mode) + 1e-3)
    expect_equal(fit$loglik, ref$value, tolerance = 1e-10)
    expect_lt(max(abs(as.vector(fit$mode) - ref$mode)), 1e-9)
  }
})

test_that("a parameter the family does not take is refused by its name", {
  tail <- "family: drop it (only \"nbinomial\" takes 'size', only \"gaussian\" 'precision')."
  cases <- list(
    list(quote(laplace_family("poisson", size = 2)), "'size' is not a parameter of the \"poisson\" "),
    list(quote(laplace_family("binomial", precision = 1)),
         "'precision' is not a parameter of the \"binomial\" "),
    list(quote(laplace_family("nbinomial", size = 2, precision = 1)),
         "'precision' is not a parameter of the \"nbinomial\" "),
    list(quote(laplace_family("gaussian", precision = 1, size = 2)),
         "'size' is not a parameter of the \"gaussian\" "))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "quorvane_argument_error")
    expect_identical(conditionMessage(e), paste0(case[[2]], tail))
    expect_identical(e$call, case[[1]])
  }
})

test_that("weights multiply the log-likelihood of a cbind(successes, failures) response, as in glm()", {
  s <- lap_family_setup()
  n <- s$n
  Q <- lap_car(s$g, 2, 0.9)
  y <- cbind(s$succ, s$trials - s$succ)
  # Whole weights: the same as each observation repeated that often (a
  # weight 0 as not observed).
  w <- rep(c(0, 1, 2, 3), length.out = n)
  rows <- rep(seq_len(n), w)
  repeated <- laplace(Q, y[rows, ], "binomial", A = Matrix::Diagonal(n)[rows, ])
  weighted <- laplace(Q, y, "binomial", weights = w)
  expect_equal(weighted$loglik, repeated$loglik, tolerance = 1e-12)
  expect_equal(as.vector(weighted$mode), as.vector(repeated$mode), tolerance = 1e-10)
  # Fractional weights: the dense approximation with each term weighted.
  w <- rep(c(0.5, 1.7, 1), length.out = n)
  ref_fam <- list(value = function(eta) sum(w * dbinom(s$succ, s$trials, plogis(eta), log = TRUE)),
                  d1 = function(eta) w * (s$succ - s$trials * plogis(eta)),
                  d2 = function(eta) -w * s$trials * plogis(eta) * plogis(-eta))
  fit <- laplace(Q, y, "binomial", weights = w)
  ref <- lap_dense(Q, ref_fam)
  expect_equal(fit$loglik, ref$value, tolerance = 1e-10)
  expect_lt(max(abs(as.vector(fit$mode) - ref$mode)), 1e-9)
  # The weights are checked as for the other forms.
  expect_error(laplace(Q, y, "binomial", weights = -w), "'weights' must be finite and non-negative.",
               fixed = TRUE, class = "quorvane_argument_error")
})
