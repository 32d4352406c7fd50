# The families: value and mode against the dense Laplace approximation with
# each family's textbook density, the stats family objects read as the same
# families, the family parameter's gradient against central differences,
# and a user's own family; the parameters a family does not take, and prior
# weights with a cbind(successes, failures) response. Then the count
# families where closed forms lose digits (counts and trials to 1e15, rates
# from 1e-300 to 1e300, negative binomial sizes from 1e-8 to the Poisson
# limit): each observation's value and derivatives against references that
# keep theirs (helper-laplace.R), and fits against the dense approximation
# built on them.

lap_family_setup <- function() {
  set.seed(11)
  g <- lap_lattice(11, 10)
  n <- g$n
  trials <- sample(1:12, n, replace = TRUE)
  succ <- rbinom(n, trials, plogis(0.3 * sin(seq_len(n) / 4)))
  list(g = g, n = n, R = car_precision(g$W), trials = trials, succ = succ,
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
    list(quote(laplace_family("poisson", size = 2)),
         "'size' is not a parameter of the \"poisson\" "),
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

test_that("weights multiply the log-likelihood of a cbind(successes, failures) response", {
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
  expect_error(laplace(Q, y, "binomial", weights = -w),
               "'weights' must be finite and non-negative.", fixed = TRUE,
               class = "quorvane_argument_error")
})

test_that("an observation of weight 0 is one not observed, where its predictor overflows too", {
  # Two coordinates tied closely by the prior: the first's counts (1e6 at
  # offset 0) put its predictor near 13.8, and so the second's (offset 700,
  # weight 0) beyond log(.Machine$double.max) = 709.78, where exp() is Inf.
  # A weight 0 used to multiply that Inf into NaN: the line search cut every
  # step short of the overflow and the fit stopped at the wall, its gradient
  # in the thousands, as if at the mode.
  Q <- Matrix::Matrix(c(1, -0.999, -0.999, 1), 2, 2, sparse = TRUE) * 1e-3
  off <- c(0, 700)
  user <- laplace_family("my-poisson", loglik = function(y, eta) dpois(y, exp(eta), log = TRUE),
                         derivatives = function(y, eta) list(d1 = y - exp(eta), d2 = -exp(eta),
                                                             d3 = -exp(eta)))
  cases <- list(
    list(family = "poisson", y = c(1e6, 3)),
    list(family = laplace_family("nbinomial", size = 2), y = c(1e6, 3)),
    list(family = user, y = c(1e6, 3)),
    list(family = "binomial", y = cbind(c(1e6, 1), c(1, 0))))
  for (cs in cases) {
    info <- if (is.character(cs$family)) cs$family else cs$family$name
    y_missing <- cs$y
    if (is.matrix(y_missing)) y_missing[2L, ] <- NA else y_missing[2L] <- NA
    ref <- laplace(Q, y_missing, cs$family, offset = off)
    fit <- laplace(Q, cs$y, cs$family, offset = off, weights = c(1, 0))
    expect_gt(fit$predictor[2L], 709.79)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12, info = info)
    expect_equal(as.vector(fit$mode), as.vector(ref$mode), tolerance = 1e-12, info = info)
    expect_identical(nobs(fit), 2L)
    # update() from that fit, as from any other.
    again <- update(fit, Q = 0.5 * Q)
    expect_equal(again$loglik, update(ref, Q = 0.5 * Q)$loglik, tolerance = 1e-12, info = info)
  }
})

# ---- Large counts, extreme rates, sizes near the Poisson limit ---------------

# The bound family's per-observation values and derivatives at predictors eta.
lap_bound <- function(family, y) {
  Quorvane:::bind_family(family, y, NULL, NROW(y), call = NULL)
}

test_that("the count families' log-likelihoods keep their digits over their parameters' range", {
  # Each case: the family, its response, the predictors, and the reference
  # (helper-laplace.R) at mu = exp(eta) as the package rounds it.
  poisson_grid <- function() {
    ys <- c(1, 7, 30, 1e3, 1e9, 1e12, 1e15)
    near <- expand.grid(y = ys, t = c(0, 1e-9, -1e-9, 1e-4, -1e-4, 0.05, -0.05, 0.15, -0.15,
                                      0.3, -0.3, 1, -0.9))
    far <- expand.grid(y = c(0, ys), mu = c(1e-300, 1e-20, 1, 1e20, 1e300))
    list(y = c(near$y, far$y), eta = log(c(near$y * (1 + near$t), far$mu)))
  }
  p <- poisson_grid()
  binomial_grid <- function() {
    g <- expand.grid(m = c(2, 30, 1e6, 1e12, 1e15), share = c(1e-9, 0.3, 0.5, 0.999),
                     t = c(0, 1e-6, -0.05, 0.3, -0.3, 3))
    s <- pmin(pmax(round(g$m * g$share), 1), g$m - 1)
    eta <- qlogis(pmin(s / g$m * (1 + g$t), 1 - 1e-12))
    list(s = s, m = g$m, eta = eta)
  }
  b <- binomial_grid()
  # Sizes from 1e5 against the Poisson value plus the series in 1 / size;
  # below, small counts against sums of logs.
  nb_limit <- expand.grid(y = c(0, 1, 4, 9, 30, 80), r = c(1, 0.5, 1.3, 1e-3))
  nb_small <- expand.grid(y = c(0, 1, 4, 30, 150), r = c(1, 0.5, 2, 1e-3, 1e3))
  nb_case <- function(size, grid, ref) {
    eta <- log(pmax(grid$y, 0.7) * grid$r)
    list(label = sprintf("negative binomial, size %g", size),
         family = laplace_family("nbinomial", size = size), y = grid$y, eta = eta,
         ref = function(mu) ref(grid$y, mu, size))
  }
  limit <- function(y, mu, size) ref_poisson(y, mu) + ref_nb_limit(y, mu, size)["value", ]
  cases <- c(
    list(list(label = "Poisson", family = laplace_family("poisson"), y = p$y, eta = p$eta,
              ref = function(mu) ref_poisson(p$y, mu)),
         list(label = "binomial", family = laplace_family("binomial"), y = cbind(b$s, b$m - b$s),
              eta = b$eta, ref = function(mu) ref_binomial(b$s, b$m, b$eta)),
         # Empty and full: one term each, m log q and m log p.
         list(label = "binomial, empty and full", family = laplace_family("binomial"),
              y = cbind(rep(c(0, 1, 0, 1e15), each = 5), rep(c(1, 0, 1e15, 0), each = 5)),
              eta = rep(c(-800, -40, 0, 40, 800), 4),
              ref = function(mu) {
                eta <- rep(c(-800, -40, 0, 40, 800), 4)
                m <- rep(c(1, 1, 1e15, 1e15), each = 5)
                ifelse(rep(c(TRUE, FALSE), each = 5, length.out = 20),
                       -m * log1p(exp(-abs(eta))) - m * pmax(eta, 0),
                       -m * log1p(exp(-abs(eta))) + m * pmin(eta, 0))
              })),
    lapply(c(1e5, 1e8, 1e12, 1e15, 1e20, 1e300), nb_case, grid = nb_limit, ref = limit),
    lapply(c(1e-8, 1e-3, 0.5, 3, 17.5, 1e3), nb_case, grid = nb_small, ref = ref_nbinomial),
    lapply(c(1, 2, 5, 40), nb_case,
           grid = expand.grid(y = c(1e6, 1e9, 1e12, 1e15), r = c(1, 1 + 1e-7, 0.7, 1e-6, 1e6)),
           ref = ref_nbinomial))
  for (case in cases) {
    got <- lap_bound(case$family, case$y)$terms(case$eta)
    ref <- case$ref(exp(case$eta))
    expect_true(all(is.finite(ref)), info = case$label)
    expect_lt(max(abs(got - ref) / pmax(1, abs(ref))), 2e-14, label = case$label)
  }
})

test_that("the count families' derivatives in the predictor keep their digits", {
  # Each against its closed form arranged without a difference of large
  # terms, d1 held to its natural scale (y - mu for the Poisson, s q - f p
  # for the binomial, y p - k q for the negative binomial are differences
  # by nature), d2 and d3 to d2's size. Rates far beyond their counts, and
  # for the negative binomial beyond its size, are where 1 - q and s - m p
  # lost their digits.
  check <- function(label, family, y, eta, ref) {
    d <- lap_bound(family, y)$derivs(eta)
    r <- ref(exp(eta))
    keep <- abs(r$d2) > 1e-280
    expect_true(all(is.finite(unlist(d))), info = label)
    expect_lt(max((abs(d$d1 - r$d1) / r$scale)[keep]), 1e-14, label = paste(label, "d1"))
    expect_lt(max((abs(d$d2 - r$d2) / abs(r$d2))[keep]), 1e-13, label = paste(label, "d2"))
    expect_lt(max((abs(d$d3 - r$d3) / abs(r$d2))[keep]), 1e-13, label = paste(label, "d3"))
  }
  pg <- expand.grid(y = c(0, 1, 7, 1e6, 1e15), mu = c(1e-300, 1e-8, 1, 7, 1e8, 1e15, 1e300))
  check("Poisson", laplace_family("poisson"), pg$y, log(pg$mu),
        function(mu) list(d1 = pg$y - mu, scale = pg$y + mu, d2 = -mu, d3 = -mu))
  bg <- expand.grid(s = c(0, 1, 100, 1e15), f = c(0, 1, 100, 1e15),
                    eta = c(-600, -30, 0, 1e-10, 30, 600))
  bg <- bg[bg$s + bg$f > 0, ]
  check("binomial", laplace_family("binomial"), cbind(bg$s, bg$f), bg$eta, function(mu) {
    p <- plogis(bg$eta)
    q <- plogis(-bg$eta)
    m <- bg$s + bg$f
    list(d1 = bg$s * q - bg$f * p, scale = bg$s * q + bg$f * p, d2 = -m * p * q,
         d3 = m * p * q * tanh(bg$eta / 2))
  })
  ng <- expand.grid(y = c(0, 1, 7, 1e6, 1e15), mu = c(1e-300, 1e-8, 1, 7, 1e8, 1e15, 1e280))
  for (size in c(1e-8, 1e-3, 3, 1e5, 1e15, 1e300)) {
    check(sprintf("negative binomial, size %g", size), laplace_family("nbinomial", size = size),
          ng$y, log(ng$mu), function(mu) {
            p <- 1 / (1 + mu / size)
            q <- 1 / (1 + size / mu)
            d2 <- -(ng$y + size) * p * q
            list(d1 = (ng$y - mu) * p, scale = (ng$y + mu) * p, d2 = d2, d3 = d2 * (p - q))
          })
  }
})

test_that("the negative binomial's size derivatives keep their digits up to the Poisson limit", {
  # d0, d1, d2: the size derivatives of l, l' and l''. Near the Poisson
  # limit each is of order 1 / size^2 and held to its own terms' scale
  # (an observation with (y - mu)^2 = y has a d0 far below it); the
  # references are the series in 1 / size and, for small sizes, sums of
  # reciprocals for psi(y + k) - psi(k).
  limit <- expand.grid(y = c(0, 1, 4, 9, 30, 80), r = c(1, 0.5, 1.3, 1e-3))
  small <- expand.grid(y = c(0, 1, 4, 30, 150), r = c(1, 0.5, 2, 1e-3, 1e3))
  for (size in c(1e-8, 1e-3, 0.5, 3, 17.5, 1e3, 1e5, 1e8, 1e12, 1e15, 1e20)) {
    grid <- if (size >= 1e5) limit else small
    y <- grid$y
    eta <- log(pmax(y, 0.7) * grid$r)
    mu <- exp(eta)
    got <- lap_bound(laplace_family("nbinomial", size = size), y)$param(eta)
    if (size >= 1e5) {
      ref0 <- ref_nb_limit(y, mu, size)["d_size", ]
      scale0 <- (y + (y - mu)^2) / (2 * size^2)
    } else {
      ref0 <- ref_nbinomial_d_size(y, mu, size)
      scale0 <- vapply(y, function(yi) sum(1 / (size + seq_len(yi) - 1)), 0) +
        log1p(mu / size) + abs(mu - y) / (size + mu)
    }
    share <- mu / (size + mu)
    ref1 <- share * (y - mu) / (size + mu)
    ref2 <- -share * (size * (2 * mu - y) + y * mu) / (size + mu)^2
    label <- sprintf("size %g", size)
    expect_lt(max(abs(got$d0 - ref0) / (scale0 + abs(ref0))), 1e-13, label = paste(label, "d0"))
    expect_lt(max(abs(got$d1 - ref1) / (share * (y + mu) / (size + mu))), 1e-14,
              label = paste(label, "d1"))
    expect_lt(max(abs(got$d2 - ref2) / (share * (size * (2 * mu + y) + y * mu) / (size + mu)^2)),
              1e-14, label = paste(label, "d2"))
  }
})

# A chain of 20 coordinates, as a user's small model.
lap_chain20 <- function() {
  Matrix::forceSymmetric(Matrix::bandSparse(20, k = 0:1, diagonals = list(rep(2.5, 20),
                                                                          rep(-1, 19))))
}

test_that("counts and trials to 1e15 give the value to 1e-10", {
  # With y = 1e9 (offset log y) the closed form y eta - exp(eta) - lgamma(y + 1)
  # put the value 2.2e-8 off (2.6e-6 at 1e12; the binomial 1.7e-6 at 1e12
  # trials).
  Q <- lap_chain20()
  bumps <- round(sin(1:20) * 1e3)
  cases <- c(
    lapply(c(1e9, 1e12, 1e15), function(size) {
      y <- size + bumps
      list(label = sprintf("Poisson, counts %g", size), y = y, family = "poisson",
           offset = rep(log(size), 20), ref = lap_ref_exact("poisson", y))
    }),
    lapply(c(1e12, 1e15), function(m) {
      s <- 0.3 * m + bumps
      list(label = sprintf("binomial, trials %g", m), y = cbind(s, m - s), family = "binomial",
           offset = rep(qlogis(0.3), 20), ref = lap_ref_exact("binomial", s, trials = rep(m, 20)))
    }),
    # A hundred failures in 1e15 trials: p within 1e-13 of 1, where
    # s - m p kept none of its digits and Newton's method did not converge.
    list({
      m <- 1e15
      f <- 100 + round(sin(1:20) * 10)
      list(label = "binomial, 1e15 trials, a hundred failures", y = cbind(m - f, f),
           family = "binomial", offset = rep(qlogis(1 - 1e-13), 20),
           ref = lap_ref_exact("binomial", m - f, trials = rep(m, 20)))
    }))
  for (case in cases) {
    fit <- laplace(Q, case$y, case$family, offset = case$offset)
    ref <- lap_dense(Q, case$ref, offset = case$offset)
    expect_equal(fit$loglik, ref$value, tolerance = 1e-10, info = case$label)
    expect_lt(max(abs(as.vector(fit$mode) - ref$mode)), 1e-9)
  }
  # R's dpois() agrees with the reference there, as the user who found the
  # loss compared: sum(dpois(y, exp(eta), log = TRUE)) at the mode.
  y <- rep(1e9, 20)
  fit <- laplace(Q, y, "poisson", offset = rep(log(1e9), 20))
  eta <- as.vector(fitted(fit))
  expect_equal(sum(ref_poisson(y, exp(eta))), sum(dpois(y, exp(eta), log = TRUE)),
               tolerance = 1e-14)
  expect_equal(fit$loglik_parts[["likelihood"]], sum(dpois(y, exp(eta), log = TRUE)),
               tolerance = 1e-13)
})

test_that("the negative binomial tends to the Poisson value and gradient as its size grows", {
  # Counts less dispersed than a Poisson's: the value rises towards the
  # Poisson one, L(k) = L_pois + a / k + b / (2 k^2) + ..., with a and b
  # from one-sided differences in 1 / k that start at the Poisson fit
  # (1 / k from 0 to 2e-3, where the value keeps 15 digits of each step).
  # The closed forms gave k dL/dk = -3.6e-6 at k = 1e8 (+1.66e-7 is due), a
  # value above the Poisson one at 1e12, and no fit at 1e15.
  Q <- lap_chain20()
  y <- c(7, 8, 6, 7, 9, 8, 7, 6, 8, 7, 7, 9, 6, 8, 7, 7, 8, 6, 7, 8)
  offset <- rep(2, 20)
  nb <- function(size) laplace_family("nbinomial", size = size)
  at <- function(eps) {
    laplace(Q, y, if (eps == 0) "poisson" else nb(1 / eps), offset = offset)$loglik
  }
  h <- 5e-4
  f <- vapply(0:4 * h, at, numeric(1))
  a <- sum(c(-25, 48, -36, 16, -3) * f) / (12 * h)
  b <- sum(c(35, -104, 114, -56, 11) * f) / (12 * h^2)
  pois <- f[[1]]
  for (size in c(1e6, 1e8, 1e12, 1e15, 1e20)) {
    label <- sprintf("size %g", size)
    fit <- laplace(Q, y, nb(size), offset = offset)
    ref <- lap_dense(Q, lap_ref_exact("nbinomial", y, par = size), offset = offset)
    expect_equal(fit$loglik, ref$value, tolerance = 1e-10, info = label)
    expect_lte(fit$loglik, pois)
    eps <- 1 / size
    expect_lt(abs((fit$loglik - pois) - (a * eps + b * eps^2 / 2)), 1e-13 * abs(pois),
              label = label)
    # The gradient in log size, -eps dL/d(1/k).
    due <- -eps * (a + b * eps)
    expect_lt(abs(size * fit$gradient[["size"]] - due) / abs(due), 1e-7, label = label)
  }
})

test_that("the negative binomial's value and size gradient hold at sizes down to 1e-8", {
  Q <- lap_chain20()
  offset <- rep(2, 20)
  counts <- list(c(7, 8, 6, 7, 9, 8, 7, 6, 8, 7, 7, 9, 6, 8, 7, 7, 8, 6, 7, 8),
                 c(0, 0, 3, 0, 12, 1, 0, 0, 40, 2, 0, 0, 0, 7, 0, 1, 0, 0, 25, 0))
  for (size in c(1e-8, 1e-3, 0.3)) for (y in counts) {
    fam <- lap_ref_family("nbinomial", y, par = size)
    fam$value <- function(eta) sum(ref_nbinomial(y, exp(eta), size))
    fit <- laplace(Q, y, laplace_family("nbinomial", size = size), offset = offset)
    ref <- lap_dense(Q, fam, offset = offset)
    label <- sprintf("size %g", size)
    expect_equal(fit$loglik, ref$value, tolerance = 1e-10, info = label)
    fd <- lap_fd(function(h) laplace(Q, y, laplace_family("nbinomial", size = size * exp(h)),
                                     offset = offset)$loglik)
    expect_lt(abs(size * fit$gradient[["size"]] - fd) / abs(fd), 1e-7, label = label)
  }
})
