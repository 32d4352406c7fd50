# Observations with several predictors each, in local_contractions()'s form
# A = list(index, design): eta_i = design %*% x[index[i, ]]. One predictor
# per observation must give what the equivalent projector gives; two (a
# Gaussian with its mean and log-precision as predictors, whose likelihood is
# not log-concave) are checked against the dense approximation, and the
# gradient in theta and in the design against central differences.

# Gaussian observations with mean eta1 and log-precision eta2.
lap_hetero_family <- function() {
  laplace_family("hetero",
    loglik = function(y, eta) eta[, 2] / 2 - exp(eta[, 2]) * (y - eta[, 1])^2 / 2 - log(2 * pi) / 2,
    derivatives = function(y, eta) {
      t <- length(y)
      a <- exp(eta[, 2])
      r <- y - eta[, 1]
      d2 <- array(0, c(t, 2, 2))
      d2[, 1, 1] <- -a
      d2[, 1, 2] <- d2[, 2, 1] <- a * r
      d2[, 2, 2] <- -a * r^2 / 2
      d3 <- array(0, c(t, 2, 2, 2))
      d3[, 1, 1, 2] <- d3[, 1, 2, 1] <- d3[, 2, 1, 1] <- -a
      d3[, 1, 2, 2] <- d3[, 2, 1, 2] <- d3[, 2, 2, 1] <- a * r
      d3[, 2, 2, 2] <- -a * r^2 / 2
      list(d1 = cbind(a * r, 1 / 2 - a * r^2 / 2), d2 = d2, d3 = d3)
    })
}

lap_local_setup <- function() {
  set.seed(21)
  g <- lap_lattice(8, 7)
  m <- g$n
  Qb <- function(tau) {
    B <- lap_car(g, tau, 0.9)
    Matrix::forceSymmetric(as(Matrix::bdiag(B, 2 * lap_car(g, 1, 0.8)), "CsparseMatrix"))
  }
  dQb <- Matrix::forceSymmetric(as(Matrix::bdiag(lap_car(g, 1, 0.9), Matrix::Matrix(0, m, m)),
                                   "CsparseMatrix"))
  # Observation i reads coordinate i of both blocks and a neighbour of the first.
  index <- cbind(seq_len(m), m + seq_len(m), c(2:m, 1))
  design <- rbind(c(1, 0.4, 0.2), c(-0.2, 0.8, 0))
  y <- rnorm(m, sin(seq_len(m) / 5), 0.7)
  list(m = m, Qb = Qb, dQb = dQb, index = index, design = design, y = y)
}

# The (t h) x n projector of the local form, predictor by predictor.
lap_local_projector <- function(index, design, n) {
  t <- nrow(index)
  A <- matrix(0, t * nrow(design), n)
  for (r in seq_len(nrow(design))) for (l in seq_len(ncol(index)))
    A[cbind((r - 1) * t + seq_len(t), index[, l])] <- A[cbind((r - 1) * t + seq_len(t), index[, l])] +
      design[r, l]
  A
}

test_that("one predictor per observation in the local form is the projector's fit", {
  s <- lap_local_setup()
  n <- 2 * s$m
  counts <- rpois(s$m, 3)
  design <- matrix(c(1, 0.5, -0.25), 1)
  A <- Matrix::Matrix(lap_local_projector(s$index, design, n), sparse = TRUE)
  for (Ac in list(NULL, cbind(matrix(1, 1, s$m), matrix(0, 1, s$m)))) {
    Q <- if (is.null(Ac)) s$Qb(1.5) else Matrix::forceSymmetric(as(Matrix::bdiag(
      1.5 * car_precision(lap_lattice(8, 7)$W), 2 * lap_car(lap_lattice(8, 7), 1, 0.8)), "CsparseMatrix"))
    # The two forms may take different kinds of Newton steps (a factored
    # one where the other iterates), so they are converged to well below
    # the tolerance at which their values are compared.
    by_local <- laplace(Q, counts, "poisson", A = list(index = s$index, design = design),
                        constraints = Ac, derivatives = list(tau = s$dQb), control = list(tol = 1e-13))
    by_matrix <- laplace(Q, counts, "poisson", A = A, constraints = Ac,
                         derivatives = list(tau = s$dQb), control = list(tol = 1e-13))
    expect_equal(by_local$loglik, by_matrix$loglik, tolerance = 1e-12)
    expect_equal(by_local$mode, by_matrix$mode, tolerance = 1e-10)
    expect_equal(by_local$gradient[["tau"]], by_matrix$gradient[["tau"]], tolerance = 1e-9)
  }
})

test_that("two predictors per observation: value and mode against the dense approximation", {
  s <- lap_local_setup()
  fam <- lap_hetero_family()
  n <- 2 * s$m
  Q <- s$Qb(1.5)
  fit <- laplace(Q, s$y, fam, A = list(index = s$index, design = s$design))
  A <- lap_local_projector(s$index, s$design, n)
  t <- s$m
  as_eta <- function(v) matrix(v, t, 2)
  ref <- lap_dense(Q, list(
    value = function(eta) sum(fam$loglik(s$y, as_eta(eta))),
    d1 = function(eta) as.vector(fam$derivatives(s$y, as_eta(eta))$d1),
    d2 = function(eta) {
      d2 <- fam$derivatives(s$y, as_eta(eta))$d2
      M <- matrix(0, 2 * t, 2 * t)
      for (r in 1:2) for (q in 1:2) M[cbind((r - 1) * t + seq_len(t), (q - 1) * t + seq_len(t))] <- d2[, r, q]
      M
    }), A = A)
  expect_equal(fit$loglik, ref$value, tolerance = 1e-10)
  expect_lt(max(abs(as.vector(fit$mode) - ref$mode)), 1e-9)
  expect_equal(fitted(fit), matrix(as.vector(A %*% ref$mode), t, 2), tolerance = 1e-9)
})

test_that("two predictors per observation: the gradient in theta and in the design", {
  s <- lap_local_setup()
  fam <- lap_hetero_family()
  for (constrained in c(FALSE, TRUE)) {
    Ac <- if (constrained) cbind(matrix(1, 1, s$m), matrix(0, 1, s$m)) else NULL
    fit <- laplace(s$Qb(1.5), s$y, fam, A = list(index = s$index, design = s$design),
                   constraints = Ac, derivatives = list(tau = s$dQb))
    expect_named(fit$gradient, c("tau", sprintf("design[%d,%d]", rep(1:2, 3), rep(1:3, each = 2))))
    value <- function(tau = 1.5, design = s$design)
      laplace(s$Qb(tau), s$y, fam, A = list(index = s$index, design = design),
              constraints = Ac)$loglik
    fd <- lap_fd(function(h) value(tau = 1.5 + h))
    expect_lt(abs(fit$gradient[["tau"]] - fd) / max(1, abs(fd)), 1e-7)
    for (r in 1:2) for (l in 1:3) {
      fd <- lap_fd(function(h) {
        design <- s$design
        design[r, l] <- design[r, l] + h
        value(design = design)
      })
      got <- fit$gradient[[sprintf("design[%d,%d]", r, l)]]
      expect_lt(abs(got - fd) / max(1, abs(fd)), 1e-7)
    }
  }
})
