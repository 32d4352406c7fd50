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
    list(label = "Poisson, nearly intrinsic RW2", Q = 400 * (rw_precision(m, 2) + Matrix::Diagonal(m, 1e-6)),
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

test_that("a step that would overflow the predictor is shortened and reaches the finite mode", {
  # A prior 1/(4e16)^2 of a CAR's: from a start far below the counts, H is
  # Q (1e-33) where exp(eta) has vanished, and the first Newton steps are
  # about 1e33 long. They used to end in an overflow, reported as bad input.
  g <- lap_lattice(5, 4)
  n <- g$n
  set.seed(1)
  y <- rpois(n, 3)
  Q <- lap_car(g, 1, 0.9) / 4e16^2
  ref <- laplace(Q, y, "poisson", control = list(maxit = 500))
  for (start in c(-30, -100)) {
    fit <- laplace(Q, y, "poisson", start = rep(start, n), control = list(maxit = 500))
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12, info = start)
    expect_equal(fit$mode, ref$mode, tolerance = 1e-10, info = start)
  }
  # The mode is finite and a start there confirms it in one step.
  expect_identical(laplace(Q, y, "poisson", start = ref$mode)$iterations, 1L)
})

test_that("values that are not finite met during the iteration are its failure, not bad input", {
  # A family defined only at eta = 0 (the start) whose gradient points
  # away from it: every step the line search tries is not finite.
  g <- lap_lattice(3, 3)
  point <- laplace_family("point", loglik = function(y, eta) ifelse(eta == 0, 0, NaN),
                          derivatives = function(y, eta) list(d1 = 1 + 0 * eta, d2 = -1 + 0 * eta,
                                                              d3 = 0 * eta))
  err <- tryCatch(laplace(lap_car(g, 1, 0.9), rep(1, 9), point), error = identity)
  expect_s3_class(err, "quorvane_convergence_error")
  expect_identical(conditionMessage(err), paste0(
    "Newton's method met values of the family \"point\"'s log-likelihood that are not finite ",
    "and found no step short of them: check its 'loglik' where the predictor is large, or give ",
    "a 'start' closer to the mode."))
  expect_identical(conditionCall(err)[[1]], quote(laplace))
})

test_that("a step cut to rounding by the line search does not end the iteration", {
  # A family finite only below eta = 5 whose mode lies far beyond, near
  # 1e4: every Newton step is cut short of the wall, each shorter than the
  # last. Once such a step moved by rounding of the iterate (whose
  # coordinates are near 1000) the iteration used to end there, returning
  # predictors of 5 (a gradient near 1e4) as the mode. It is not one.
  g <- lap_lattice(3, 3)
  walled <- laplace_family("walled",
                           loglik = function(y, eta) ifelse(eta < 5, -(eta - 1e4)^2 / 2, NaN),
                           derivatives = function(y, eta) list(d1 = 1e4 - eta, d2 = -1 + 0 * eta,
                                                               d3 = 0 * eta))
  err <- tryCatch(laplace(lap_car(g, 1, 0.9) * 1e-3, rep(1, 9), walled, offset = rep(-1000, 9),
                          start = rep(1000, 9)), error = identity)
  expect_s3_class(err, "quorvane_convergence_error")
  expect_identical(conditionCall(err)[[1]], quote(laplace))
})

test_that("complete separation under a vague prior stops at the rounding of the gradient", {
  # A logistic regression whose covariate separates the outcomes: under
  # precision 1e-12 the slope's mode is near 47.5, where 1 - p is about
  # 5e-11 and the gradient y - p keeps only five digits; Newton's steps
  # then wander by about 2e-6 around the mode and used to go on for ever.
  # The reference computes the gradient as y q - (1 - y) p, q = 1 - p
  # taken as plogis(-eta), which keeps its digits.
  z <- c(-2, -1.5, -1, -0.5, 0.5, 1, 1.5, 2)
  y <- as.numeric(z > 0)
  A <- cbind(1, z)
  exact <- list(value = function(eta) sum(dbinom(y, 1, plogis(eta), log = TRUE)),
                d1 = function(eta) y * plogis(-eta) - (1 - y) * plogis(eta),
                d2 = function(eta) -plogis(eta) * plogis(-eta))
  # The same family with the gradient as 1 - p loses it: deterministic
  # noise whatever the built-in binomial's numerics are.
  cancelling <- laplace_family("cancelling", loglik = function(y, eta) dbinom(y, 1, plogis(eta), log = TRUE),
                               derivatives = function(y, eta) {
                                 p <- plogis(eta)
                                 list(d1 = y - p, d2 = -p * plogis(-eta),
                                      d3 = -p * plogis(-eta) * (plogis(-eta) - p))
                               })
  for (precision in c(1e-10, 1e-12)) {
    Q <- Matrix::Diagonal(2, precision)
    ref <- lap_dense(Q, exact, A = A)
    for (family in list("binomial", cancelling)) {
      fit <- laplace(Q, y, family, A = A)
      # The value moves by about half the slope's error: 1e-6 of 2e-6.
      expect_equal(fit$loglik, ref$value, tolerance = 1e-6, info = precision)
      expect_lt(max(abs(fit$mode - ref$mode)), 1e-5 * max(abs(ref$mode)))
      expect_lt(fit$iterations, 50L)
    }
  }
  # Asked for more than the gradient's rounding allows, it is refused and
  # says why.
  err <- tryCatch(laplace(Matrix::Diagonal(2, 1e-12), y, cancelling, A = A,
                          control = list(tol = 1e-16)), error = identity)
  expect_s3_class(err, "quorvane_convergence_error")
  expect_match(conditionMessage(err), paste0(
    "from the mode: the log-likelihood's gradient is lost to rounding there, where the ",
    "observations push some predictors to where their likelihood is flat (complete separation, ",
    "say) and the prior is too vague to hold them; give those coordinates a stronger prior, or ",
    "raise 'control$tol' (the iteration stops at such a stall within sqrt(tol))."), fixed = TRUE)
})

test_that("a fit whose steps take the constrained route factors H's free part once at the mode", {
  # An RW2 observed at one point: H is singular to rounding along the
  # trend, so each step conditions through the constrained route, which
  # factors H's free part. The fit at the mode is the last step's object;
  # it used to be built again from the same H (a second factorization of
  # the same free part), the prior's free part being the only other one.
  ns <- asNamespace("Quorvane")
  calls <- new.env()
  calls$free <- 0L
  calls$route <- 0L
  count <- function(what) bquote(assign(.(what), get(.(what), .(calls)) + 1L, envir = .(calls)))
  quietly <- function(expr) invisible(capture.output(suppressMessages(expr)))
  quietly(trace("free_part", where = ns, print = FALSE, tracer = count("free")))
  quietly(trace("constrained_step_object", where = ns, print = FALSE, tracer = count("route")))
  on.exit(quietly({
    untrace("free_part", where = ns)
    untrace("constrained_step_object", where = ns)
  }))
  m <- 60
  Ac <- rbind(rep(1, m), seq_len(m))
  y <- replace(rep(NA, m), 30, 4)
  fit <- laplace(50 * rw_precision(m, 2), y, "poisson", offset = rep(1, m), constraints = Ac)
  expect_gt(calls$route, 0L)
  # One per step of the route, one for the prior: none for the fit.
  expect_identical(calls$free, calls$route + 1L)
  ref <- lap_dense(50 * rw_precision(m, 2), lap_ref_family("poisson", 4), A = diag(m)[30, , drop = FALSE],
                   offset = 1, Ac = Ac, e = c(0, 0))
  expect_equal(fit$loglik, ref$value, tolerance = 1e-10)
  S <- solve(crossprod(qr.Q(qr(t(Ac)), complete = TRUE)[, -(1:2)],
                       (as.matrix(50 * rw_precision(m, 2)) + diag(replace(numeric(m), 30, exp(fit$mode[30] + 1)))) %*%
                         qr.Q(qr(t(Ac)), complete = TRUE)[, -(1:2)]))
  B <- qr.Q(qr(t(Ac)), complete = TRUE)[, -(1:2)]
  expect_equal(marginal_variances(fit), diag(B %*% S %*% t(B)), tolerance = 1e-8)
})

test_that("iterative steps that swing about in a long tail are not taken for a stall", {
  # Under a prior 1/(4e16)^2 of an RW's the zero counts' predictors run to
  # about -72 one unit a step, and the iterative steps near the end swing
  # by half their length: only factored steps may tell a stall.
  set.seed(1)
  m <- 40
  y <- rpois(m, exp(rnorm(1)))
  for (Qx in list(rw_precision(m, 1) + Matrix::Diagonal(m, 0.01), rw_precision(m, 2) + Matrix::Diagonal(m, 1e-3))) {
    Q <- Qx / 4e16^2
    fit <- laplace(Q, y, "poisson", control = list(maxit = 500))
    expect_lt(fit$factorizations, fit$iterations)
    again <- laplace(Q, y, "poisson", start = fit$mode)
    expect_equal(again$loglik, fit$loglik, tolerance = 1e-12)
    expect_equal(again$mode, fit$mode, tolerance = 1e-10)
  }
})

test_that("a likelihood that is not log-concave fits and updates without a warning", {
  # Student-t observations: their curvature changes sign between iterates,
  # which the iterative steps' bound must meet with no prediction, not a NaN.
  Qd <- matrix(0, 12, 12)
  Qd[cbind(1:12, 1:12)] <- c(1.70, 1.38, 2.20, 2.39, 1.91, 4.70, 2.93, 2.59, 5.36, 2.70, 0.94, 0.94) + 0.5
  Qd[cbind(c(3, 3, 4, 5, 6, 9, 11, 2), c(5, 11, 5, 8, 10, 10, 6, 7))] <- c(-0.24, -0.07, 0.24, -1.01, 1.84, -1.58, 0.95, 0.1)
  Q <- Matrix::forceSymmetric(as(Qd, "CsparseMatrix"), uplo = "U")
  off <- c(0.833, -0.058, -0.723, 0.131, 0.075, -0.105, 0.06, -0.193, 0.115, 0.387, 0.707, -0.405)
  y <- c(-0.056, -0.0299, -0.9933, 0.607, 0.6996, NA, -0.0884, -0.4242, NA, 1.0116, 0.7991, -1.5153)
  fam <- lap_student_t()
  fit <- expect_no_warning(laplace(Q, y, fam, offset = off, derivatives = list(tau = Q)))
  Q2 <- 1.33 * Q
  fit2 <- expect_no_warning(update(fit, Q = Q2, derivatives = list(tau = Q2)))
  expect_true(all(is.finite(fit2$mode)))
  # The mode is stationary: the objective's gradient vanishes there.
  eta <- as.vector(fit2$mode) + off
  g <- numeric(12)
  obs <- !is.na(y)
  g[obs] <- fam$derivatives(y[obs], eta[obs])$d1
  expect_lt(max(abs(g - as.vector(Q2 %*% fit2$mode))), 1e-8)
})

test_that("under constraints, a curvature of the wrong sign is clamped, not taken for a null space", {
  # A path's ICAR under its sum-to-zero constraint, Student-t observations
  # with weights of 1e4 through a projector: at an iterate H = Q + A'WA has
  # a negative eigenvalue, and the constrained route, given H, refused the
  # call as constraints that leave Q's null space free. They do not: the
  # step is taken with the curvature clamped, and the mode's H is positive
  # definite.
  Q <- 0.26442343820658876 * Matrix::forceSymmetric(as(crossprod(diff(diag(6))), "CsparseMatrix"))
  Ac <- matrix(1, 1, 6)
  P <- Matrix::Matrix(c(0, -1.27, 0, -1.02, 0, -1.5, -0.28, 1, 0, 0, -0.21, 0, 1, 1, 0.42, 0, 1, 0.11,
                        0, 1.58, 0.99, -1.12, 0, 0, 2.38, 0, 0.14, 0, 1.09, 0, 0, 0, 0, -0.85, 0, 1,
                        0, 0.66, 0.94, 0, 0, 1, 1, 0, 0, -0.38, 1, -0.12), 8, 6, sparse = TRUE)
  y <- c(-2.7747, 0.2636, 0.259, 0.2233, -1.245, -0.9378, 1.1442, 0.0588)
  w <- c(0.762, 1e4, 0.762, 0.5, 0, 1e4, 3, 1e-8)
  offsets <- list(c(-0.288, -0.008, 0.13, -0.106, 0.047, -0.059, 0.239, -0.216),
                  c(-0.392, 0.004, 0.182, -0.326, 0.161, 0.011, -0.17, -0.19))
  fam <- lap_student_t()
  fit <- laplace(Q, y, fam, A = P, offset = offsets[[1]], weights = w, constraints = Ac)
  fits <- list(fit, update(fit, offset = offsets[[2]]))
  for (j in 1:2) {
    ref_fam <- list(value = function(eta) sum(w * fam$loglik(y, eta)),
                    d1 = function(eta) w * fam$derivatives(y, eta)$d1,
                    d2 = function(eta) w * fam$derivatives(y, eta)$d2)
    # Not log-concave: the reference's Newton starts at the fit's mode.
    ref <- lap_dense(Q, ref_fam, A = P, offset = offsets[[j]], Ac = Ac, e = 0,
                     start = as.vector(fits[[j]]$mode))
    expect_equal(fits[[j]]$loglik, ref$value, tolerance = 1e-10, info = j)
    expect_lt(max(abs(as.vector(fits[[j]]$mode) - ref$mode)), 1e-8)
  }
})

test_that("a step ill-conditioned along the constraints' directions takes the constrained route", {
  # An RW2 of four coordinates under its two constraints; the observation
  # that reaches its null space has weight 1e-8, so H is positive definite
  # with a condition near 1e12 along a direction the constraints remove.
  Q <- Matrix::forceSymmetric(as(0.7477200516128829 * crossprod(diff(diag(4), differences = 2)),
                                 "CsparseMatrix"))
  Ac <- rbind(1, c(-1.5, -0.5, 0.5, 1.5))
  P <- Matrix::Matrix(rbind(c(0, 1.41, 1, 0), c(1, 0, 1.55, 0.1), c(0, 0.84, 0, 1), c(0, 0, 0, 1)),
                      sparse = TRUE)
  y <- c(-99.771608, NA, 47.802052, NA)
  w <- c(1e4, 3, 1e-8, 1)
  prec <- 0.000595
  fit <- laplace(Q, y, laplace_family("gaussian", precision = prec), A = P, weights = w,
                 constraints = Ac, derivatives = list(tau = list(dQ = Q, prior_trace = 2)))
  # Dense reference on an orthonormal basis of the constraints' null space.
  B <- qr.Q(qr(t(Ac)), complete = TRUE)[, 3:4]
  Pm <- as.matrix(P)
  Wd <- diag(c(prec * w[1], 0, prec * w[3], 0))
  Hw <- t(B) %*% (as.matrix(Q) + t(Pm) %*% Wd %*% Pm) %*% B
  mode <- as.vector(B %*% solve(Hw, t(B) %*% t(Pm) %*% (Wd %*% ifelse(is.na(y), 0, y))))
  expect_lt(max(abs(as.vector(fit$mode) - mode)) / max(abs(mode)), 1e-9)
  S <- B %*% solve(Hw) %*% t(B)
  gradient <- 1 - sum(diag(S %*% as.matrix(Q))) / 2 - sum(mode * (as.matrix(Q) %*% mode)) / 2
  expect_lt(abs(fit$gradient[["tau"]] / gradient - 1), 1e-9)
})

test_that("a mode whose pinned coordinates hold rounding is on its constraints", {
  # Three constraints on four coordinates, a prior far stronger than the
  # observations: the mode is of size 1e-8 and a coordinate the constraints
  # fix at 0 comes out of the solve as 4e-34; the prior's density takes it.
  Qd <- matrix(c(444239.434434156, -2779.27170355417, 42.3989014561276, 0, -2779.27170355417,
                 13106762.914765, 0, 0, 42.3989014561276, 0, 0.00933927901172025, 0, 0, 0, 0,
                 0.664184744911768), 4, 4)
  Q <- Matrix::forceSymmetric(as(Qd, "CsparseMatrix"), uplo = "L")
  Ac <- matrix(c(1, 0, 0, -1.53193224294183, 0, 1, -0.344191403351108, 0, 0, -0.693258964166315, 1,
                 1.08585961016478), 3, 4)
  P <- matrix(c(-0.11, -0.6, 0, -0.35, 0, 0, 1, 1), 2, 4)
  y <- c(19.851359, -35.190209)
  prec <- 0.0003138
  fit <- laplace(Q, y, laplace_family("gaussian", precision = prec), A = P, constraints = Ac)
  # Gaussian observations: the Laplace value is the exact log-likelihood of
  # y under the constrained prior.
  B <- qr.Q(qr(t(Ac)), complete = TRUE)[, 4, drop = FALSE]
  S <- P %*% B %*% solve(t(B) %*% Qd %*% B) %*% t(B) %*% t(P) + diag(1 / prec, 2)
  exact <- -log(2 * pi) - as.numeric(determinant(S)$modulus) / 2 - sum(y * solve(S, y)) / 2
  expect_lt(abs(as.numeric(logLik(fit)) - exact), 1e-8 * abs(exact))
})

test_that("under constraints, H's pivots lost to rounding are told from Q's null space left free", {
  # A proper CAR under one constraint, Poisson counts of 1e8 to 3e9 with
  # weights of 1e4 through a projector: H = Q + A'WA has eigenvalues from
  # 1e13 down to 0.4 on the constrained space, and its factor pivots at
  # 1e-13 of their diagonal, below what rounding leaves of them. That was
  # refused as constraints that leave Q's null space free; Q has none. It
  # is refused as the unconstrained fit of the same data is: H singular to
  # working precision. Constraints that do leave Q's null space free (a
  # second component's constant, which no observation reaches) are still
  # refused as such.
  n <- 11
  Q <- Matrix::bandSparse(n, k = 0:1, symmetric = TRUE,
                          diagonals = list(c(0.3363850137833243, rep(0.52234910945299495, n - 2),
                                             0.3363850137833243),
                                           rep(-0.081108206980246969, n - 1)))
  Q <- as(as(Q, "CsparseMatrix"), "symmetricMatrix")
  Ac <- matrix(c(0.95827045740165961, 0.67019825232334251, 0, 0, 1, -0.91009694428777077, 0,
                 -1.8954666632938837, 0, -0.13646299703831652, 0.82469627684214031), 1)
  P <- Matrix::sparseMatrix(
    i = c(1, 2, 3, 4, 5, 1, 2, 4, 6, 1, 4, 5, 6, 2, 3, 5, 6),
    j = c(1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8, 9, 10, 10, 11),
    x = c(0.08, 1.12, 2.09, -0.33, 1.55, -0.98, 1.2, -3, 1, 0.41, 1, 0.77, 1.64, 1, 0.84, -0.52, 1.62),
    dims = c(6, n))
  y <- c(589388028, 102181339, 686023526, 243972219, 654385800, 2689298715)
  w <- c(3, 1e4, 1e-8, 1e4, 1e-8, 0.5)
  off <- c(20.785524091324561, 20.481524091324562, 20.512524091324561, 20.333524091324563,
           20.451524091324561, 20.600524091324562)
  refused <- function(expr) tryCatch({ expr; "none" }, error = function(e) class(e)[1L])
  expect_identical(refused(laplace(Q, y, "poisson", A = P, offset = off, weights = w)),
                   "quorvane_singular_error")
  expect_identical(refused(laplace(Q, y, "poisson", A = P, offset = off, weights = w,
                                   constraints = Ac, e = 0.83)),
                   "quorvane_convergence_error")
  # Two paths' ICAR, observed on the first only, one sum-to-zero on the
  # first: the second's constant is free.
  R1 <- crossprod(diff(diag(4)))
  Q2 <- as(as(Matrix::bdiag(R1, R1), "CsparseMatrix"), "symmetricMatrix")
  expect_error(laplace(Q2, c(3, 1, 4, 1), "poisson", A = cbind(diag(4), matrix(0, 4, 4)),
                       constraints = rep(c(1, 0), each = 4)),
               class = "quorvane_null_space_error")
})

test_that("the value's log det H is taken at the mode, not at the iterate before the last step", {
  # The convergence test measures the last step against the largest
  # coordinate; with a prior mean of 3e4 it lets a step of 1e-6 through,
  # which moves the curvature of probit outcomes at weights of 1e4 by a
  # millionth: log det H from the factor of the iterate before was 1e-9 to
  # 1e-7 of the value's terms off (seed 16000000, case 19564, the fuzzer's:
  # 1.4e-10 of them, against 1e-10 stated). The reference is the package's
  # own selected inverse of H formed at the fit's mode.
  probit <- laplace_family("probit",
    loglik = function(y, eta) pnorm(ifelse(y == 1, eta, -eta), log.p = TRUE),
    derivatives = function(y, eta) {
      sg <- ifelse(y == 1, 1, -1)
      a <- sg * eta
      r <- exp(dnorm(a, log = TRUE) - pnorm(a, log.p = TRUE))
      r1 <- -r * (a + r)
      list(d1 = sg * r, d2 = r1, d3 = sg * (-r1 * (a + r) - r * (1 + r1)))
    })
  for (seed in c(2, 3, 24, 39)) {
    set.seed(seed)
    n <- 6
    Q <- Matrix::Diagonal(x = c(1e-8, runif(n - 1, 0.5, 2)))
    mu <- c(3e4, rnorm(n - 1))
    y <- rbinom(n, 1, 0.5)
    w <- c(1, rep(1e4, n - 1))
    A <- if (seed %% 2) matrix(c(0, rnorm(n - 1)), 1) else NULL
    fit <- laplace(Q, y, probit, mean = mu, weights = w, constraints = A)
    a <- sign(y - 0.5) * as.vector(fit$mode)
    r <- exp(dnorm(a, log = TRUE) - pnorm(a, log.p = TRUE))
    H <- Matrix::forceSymmetric(as(Q + Matrix::Diagonal(x = w * r * (a + r)), "CsparseMatrix"))
    approx <- -log_density(selinv(H, constraints = A), numeric(n))
    err <- abs(fit$loglik_parts[["approximation"]] - approx)
    expect(err <= 1e-10 * sum(abs(fit$loglik_parts)),
           sprintf("seed %d: approximation %.17g, at the mode %.17g", seed,
                   fit$loglik_parts[["approximation"]], approx))
  }
})
