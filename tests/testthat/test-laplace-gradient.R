# laplace()'s exact gradient against fourth-order central differences of
# logLik() (step 1e-3) on two-dimensional lattice precisions, whose factor
# fills in: a fault in the trace of a fill position or in the implicit
# derivative of the mode hides on a tridiagonal precision.

lap_gradient_cases <- function() {
  set.seed(7)
  g <- lap_lattice(12, 11)
  n <- g$n
  R <- car_precision(g$W)
  g1 <- lap_lattice(7, 6)
  g2 <- lap_lattice(6, 6)
  R2 <- car_precision(Matrix::bdiag(g1$W, g2$W))
  m2 <- nrow(R2)
  comp <- rep(1:2, c(42, 36))
  y <- rpois(n, exp(1 + 0.6 * sin(seq_len(n) / 5)))
  bym_Q <- function(th) bym2_precision(R2, th[["tau"]], th[["phi"]])
  # dQ/dtau and dQ/dphi of the BYM2 precision, from its blocks.
  bym_dQ <- function(th) {
    tau <- th[["tau"]]; phi <- th[["phi"]]
    I <- Matrix::Diagonal(m2)
    Z <- Matrix::Matrix(0, m2, m2)
    dtau <- rbind(cbind(I / (1 - phi), -sqrt(phi) / (2 * sqrt(tau) * (1 - phi)) * I), cbind(
      -sqrt(phi) / (2 * sqrt(tau) * (1 - phi)) * I, Z))
    off <- -(sqrt(tau) / (2 * sqrt(phi)) * (1 - phi) + sqrt(phi * tau)) / (1 - phi)^2
    dphi <- rbind(cbind(tau / (1 - phi)^2 * I, off * I), cbind(off * I, I / (1 - phi)^2))
    list(tau = Matrix::forceSymmetric(as(dtau, "CsparseMatrix")),
         phi = Matrix::forceSymmetric(as(dphi, "CsparseMatrix")))
  }
  list(
    list(label = "proper CAR in (tau, rho)", theta = c(tau = 2, rho = 0.9),
         Q = function(th) lap_car(g, th[["tau"]], th[["rho"]]),
         dQ = function(th) list(tau = lap_car(g, 1, th[["rho"]]),
                                rho = Matrix::forceSymmetric(-th[["tau"]] * g$W)),
         args = list(y = y, mean = rnorm(n, 0, 0.2))),
    # A proper model conditioned on a constraint its mean breaks: the prior's
    # centre is the conditioned mean, whose own derivative adds a term that
    # the mean itself would miss.
    list(label = "proper CAR, sum-to-zero, mean off the constraint and e",
         theta = c(tau = 1.5, rho = 0.85),
         Q = function(th) lap_car(g, th[["tau"]], th[["rho"]]),
         dQ = function(th) list(tau = lap_car(g, 1, th[["rho"]]),
                                rho = Matrix::forceSymmetric(-th[["tau"]] * g$W)),
         args = list(y = y, constraints = matrix(1, 1, n), e = 2, mean = rnorm(n, 0, 0.3))),
    list(label = "ICAR, sum-to-zero, mean off the constraint and e", theta = c(tau = 1.5),
         Q = function(th) th[["tau"]] * R, dQ = function(th) list(tau = R),
         args = list(y = y, constraints = matrix(1, 1, n), e = 2, mean = rnorm(n, 0, 0.3))),
    list(label = "ICAR, the prior's trace stated", theta = c(tau = 1.5),
         Q = function(th) th[["tau"]] * R,
         dQ = function(th) list(tau = list(dQ = R, prior_trace = (n - 1) / th[["tau"]])),
         args = list(y = y, constraints = matrix(1, 1, n))),
    list(label = "BYM2 in (tau, phi), one constraint per component",
         theta = c(tau = 1.3, phi = 0.6), Q = bym_Q, dQ = bym_dQ,
         args = list(y = rpois(m2, 4), A = cbind(Matrix::Diagonal(m2), Matrix::Matrix(0, m2, m2)),
                     constraints = cbind(matrix(0, 2, m2), t(outer(comp, 1:2, "==") * 1))))
  )
}

test_that("the gradient in theta agrees with central differences of logLik()", {
  for (case in lap_gradient_cases()) {
    fit <- do.call(laplace, c(list(Q = case$Q(case$theta), family = "poisson",
                                   derivatives = case$dQ(case$theta)), case$args))
    expect_named(fit$gradient, names(case$theta))
    for (j in names(case$theta)) {
      value <- function(h) {
        th <- case$theta
        th[[j]] <- th[[j]] + h
        as.numeric(logLik(do.call(laplace, c(list(Q = case$Q(th), family = "poisson"), case$args))))
      }
      fd <- lap_fd(value)
      expect_lt(abs(fit$gradient[[j]] - fd) / max(1, abs(fd)), 1e-7)
    }
  }
})

test_that("the gradient holds where H is singular but for the constraints", {
  # An RW2 observed at one point (H singular along the trend); its value is
  # accurate to about 1e-12, so the difference takes a step of 1e-2 on a
  # precision of 50 to keep its rounding below the tolerance.
  m <- 60
  R <- rw_precision(m, 2)
  Ac <- rbind(rep(1, m), seq_len(m))
  y <- replace(rep(NA, m), 30, 4)
  fit <- laplace(50 * R, y, "poisson", constraints = Ac, offset = rep(1, m),
                 derivatives = list(kappa = R))
  fd <- lap_fd(function(h) laplace((50 + h) * R, y, "poisson", constraints = Ac,
                                   offset = rep(1, m))$loglik, h = 1e-2)
  expect_lt(abs(fit$gradient[["kappa"]] - fd), 1e-8)
})

test_that("a derivative along the constraints is refused, not answered with lost digits", {
  # Q = R + theta 11' under sum-to-zero: the derivative 11' lies along the
  # constraint's row, where the covariance's two terms cancel; the trace
  # (exactly 0) is refused as trace_product() refuses it. A derivative off
  # the row space keeps its gradient.
  g <- lap_lattice(4, 3)
  n <- g$n
  R <- car_precision(g$W)
  J <- Matrix::forceSymmetric(Matrix::Matrix(1, n, n, sparse = TRUE))
  Q <- Matrix::forceSymmetric(R + J)
  set.seed(3)
  y <- rpois(n, 3)
  fit <- laplace(Q, y, "poisson", constraints = matrix(1, 1, n))
  expect_error(trace_product(fit, J), class = "quorvane_accuracy_error")
  err <- tryCatch(laplace(Q, y, "poisson", constraints = matrix(1, 1, n),
                          derivatives = list(tau = R, theta = J)), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_accuracy_error")
  expect_identical(conditionMessage(err), paste0(
    "the gradient's trace tr(S derivatives$theta) cannot be computed to working accuracy: ",
    "'derivatives$theta' lies largely along the constraints' row space, where the constrained ",
    "covariance vanishes and its two terms cancel. Write Q's parameters so that their ",
    "derivatives do not lie along the constraints' rows (a term of Q that does, such as ",
    "theta * 11' under a sum-to-zero constraint, leaves the constrained model as it is)."))
  expect_identical(conditionCall(err)[[1]], quote(laplace))
  ok <- laplace(Q, y, "poisson", constraints = matrix(1, 1, n), derivatives = list(tau = R))
  step <- function(h) laplace(Q + h * R, y, "poisson", constraints = matrix(1, 1, n))$loglik
  expect_equal(ok$gradient[["tau"]], lap_fd(step), tolerance = 1e-7)
})
