# laplace()'s value and mode against the dense Laplace approximation
# (helper-laplace.R) on models of a few hundred coordinates, proper and
# constrained: value within 1e-10 relative, mode within 1e-9 entry by entry.

lap_cases <- function() {
  set.seed(29)
  g <- lap_lattice(15, 14)
  n <- g$n
  R <- car_precision(g$W)
  # Two components: BYM2 takes one sum-to-zero constraint per component.
  g1 <- lap_lattice(8, 8)
  g2 <- lap_lattice(9, 7)
  W2 <- Matrix::bdiag(g1$W, g2$W)
  R2 <- car_precision(W2)
  m2 <- nrow(R2)
  comp <- rep(1:2, c(64, 63))
  m <- 200
  tt <- seq_len(m)
  car_y <- rpois(n, exp(1 + sin(seq_len(n) / 7)))
  exposure <- runif(n, 0.5, 2)
  # A projector with two to three coordinates per observation.
  t_obs <- 150
  rows <- rep(seq_len(t_obs), each = 3)
  cols <- as.vector(replicate(t_obs, sample(n, 3)))
  Ap <- Matrix::sparseMatrix(i = rows, j = cols, x = runif(3 * t_obs, 0.2, 0.6), dims = c(t_obs, n))
  y_na <- rpois(m, exp(0.5 + 0.8 * sin(tt / 30)))
  y_na[c(5, 50:55, 199)] <- NA
  list(
    list(label = "proper CAR, offset and mean", Q = lap_car(g, 3, 0.95), y = car_y,
         offset = log(exposure), mean = rnorm(n, 0, 0.3)),
    list(label = "proper CAR through a projector", Q = lap_car(g, 1, 0.9),
         y = rpois(t_obs, 3), A = Ap),
    list(label = "ICAR with sum-to-zero, mean off the constraint", Q = 2 * R, y = car_y,
         offset = rep(1, n), constraints = matrix(1, 1, n), mean = rnorm(n, 0, 0.2)),
    list(label = "ICAR with sum-to-zero and e", Q = 0.5 * R, y = car_y,
         constraints = matrix(1, 1, n), e = 3),
    list(label = "RW2 with its two constraints and missing counts", Q = 400 * rw_precision(m, 2),
         y = y_na, offset = rep(0.5, m), constraints = rbind(rep(1, m), tt)),
    # One observation: H = Q + W is singular along the trend, which the
    # constraints remove; its factor succeeds by rounding alone, so steps
    # must take the constrained route.
    list(label = "RW2 observed at one point", Q = 50 * rw_precision(60, 2),
         y = replace(rep(NA, 60), 30, 4), offset = rep(1, 60),
         constraints = rbind(rep(1, 60), seq_len(60))),
    list(label = "BYM2, one constraint per component", Q = bym2_precision(R2, 2, 0.7),
         y = rpois(m2, 4), A = cbind(Matrix::Diagonal(m2), Matrix::Matrix(0, m2, m2)),
         constraints = cbind(matrix(0, 2, m2), t(outer(comp, 1:2, "==") * 1)))
  )
}

test_that("the value and the mode agree with the dense Laplace approximation", {
  for (case in lap_cases()) {
    args <- case[setdiff(names(case), "label")]
    fit <- do.call(laplace, c(args, list(family = "poisson")))
    obs <- !is.na(case$y)
    A <- if (is.null(case$A)) diag(nrow(case$Q)) else as.matrix(case$A)
    offset <- if (is.null(case$offset)) 0 else case$offset
    ref <- lap_dense(case$Q, lap_ref_family("poisson", case$y[obs]), A = A[obs, , drop = FALSE],
                     offset = if (length(offset) > 1) offset[obs] else offset,
                     Ac = case$constraints, e = if (is.null(case$constraints)) NULL else
                       if (is.null(case$e)) rep(0, nrow(case$constraints)) else case$e,
                     mu = case$mean)
    expect_equal(as.numeric(logLik(fit)), ref$value, tolerance = 1e-10, info = case$label)
    expect_lt(max(abs(as.vector(fit$mode) - ref$mode) / pmax(1, abs(ref$mode))), 1e-9)
    # The predictor's mode covers the missing observations too.
    expect_equal(fitted(fit), as.vector(A %*% ref$mode) + offset, tolerance = 1e-9,
                 info = case$label)
    expect_equal(attr(logLik(fit), "nobs"), sum(obs), info = case$label)
  }
})

test_that("the fit answers as the Gaussian approximation N(mode, H^-1)", {
  g <- lap_lattice(9, 8)
  n <- g$n
  R <- car_precision(g$W)
  set.seed(3)
  y <- rpois(n, 3)
  for (constrained in c(FALSE, TRUE)) {
    Q <- if (constrained) R else lap_car(g, 1, 0.9)
    Ac <- if (constrained) matrix(1, 1, n) else NULL
    fit <- laplace(Q, y, "poisson", constraints = Ac)
    H <- as.matrix(Q) + diag(exp(as.vector(fit$mode)))
    S <- solve(H)
    if (constrained) S <- S - S %*% t(Ac) %*% solve(Ac %*% S %*% t(Ac), Ac %*% S)
    expect_equal(marginal_variances(fit), diag(S), tolerance = 1e-10)
    pick <- cbind(c(1, 5, 10), c(2, 5, 11))
    expect_equal(selinv_entries(fit, pick), S[pick], tolerance = 1e-10)
    Aq <- matrix(rnorm(3 * n), 3, n)
    expect_equal(combination_variances(fit, Aq), diag(Aq %*% S %*% t(Aq)), tolerance = 1e-9)
    x <- as.vector(fit$mode) + if (constrained) 0 else 0.1
    Bc <- if (constrained) qr.Q(qr(t(Ac)), complete = TRUE)[, -1] else diag(n)
    Hc <- crossprod(Bc, H %*% Bc)
    expect_equal(log_density(fit, x, mean = as.vector(fit$mode)),
                 -ncol(Bc) / 2 * log(2 * pi) + as.numeric(determinant(Hc)$modulus) / 2 -
                   sum((x - fit$mode) * (H %*% (x - fit$mode))) / 2, tolerance = 1e-10)
    draws <- simulate(fit, nsim = 2, seed = 1, mean = as.vector(fit$mode))
    expect_equal(dim(draws), c(n, 2L))
    if (constrained) expect_lt(max(abs(colSums(draws))), 1e-9)
  }
})
