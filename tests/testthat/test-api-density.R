# determinant() and log_density() against dense computations: log det Q,
# the generalised determinant of intrinsic models, and the Gaussian
# log-density, on the constrained space under constraints.

test_that("determinant() is log det Q, or the generalised determinant of an intrinsic model", {
  pdet <- function(Q) {
    ev <- eigen(as.matrix(Q), symmetric = TRUE, only.values = TRUE)$values
    sum(log(ev[ev > 1e-9 * max(ev)]))
  }
  proper <- api_precision(k = 5)
  cases <- list(
    list(selinv(proper), as.numeric(determinant(as.matrix(proper))$modulus)),
    list(selinv(Matrix::Cholesky(proper)), as.numeric(determinant(as.matrix(proper))$modulus)),
    # Under constraints a proper model's determinant stays that of Q.
    list(selinv(proper, constraints = rbind(1, seq_len(25))), as.numeric(determinant(as.matrix(proper))$modulus)),
    list(selinv(api_icar(5), constraints = matrix(1, 1, 25)), pdet(api_icar(5))),
    list(selinv(rw_precision(30, 2), constraints = rbind(1, 1:30)), pdet(rw_precision(30, 2))),
    # More constraints than null directions: still the intrinsic model's.
    list(selinv(rw_precision(30, 1), constraints = rbind(1, c(1, rep(0, 29)))), pdet(rw_precision(30, 1)))
  )
  for (case in cases) {
    d <- determinant(case[[1]])
    expect_s3_class(d, "det")
    expect_identical(d$sign, 1L)
    expect_true(attr(d$modulus, "logarithm"))
    expect_equal(as.numeric(d$modulus), case[[2]], tolerance = 1e-10)
  }
  expect_equal(as.numeric(determinant(selinv(proper), logarithm = FALSE)$modulus),
               det(as.matrix(proper)), tolerance = 1e-10)
})

test_that("log_density() is the Gaussian density, on the constrained space under constraints", {
  set.seed(3)
  Q <- api_precision(k = 4)
  Qd <- as.matrix(Q)
  n <- 16
  X <- matrix(rnorm(3 * n), n)
  mu <- rnorm(n)
  dense <- function(X, mu, Qd) {
    D <- X - mu
    -n / 2 * log(2 * pi) + as.numeric(determinant(Qd)$modulus) / 2 - colSums(D * (Qd %*% D)) / 2
  }
  expect_equal(log_density(selinv(Q), X, mean = mu), dense(X, mu, Qd), tolerance = 1e-12)
  expect_equal(log_density(selinv(Q), X[, 1]), dense(X[, 1, drop = FALSE], 0, Qd), tolerance = 1e-12)
  # The canonical form: the mean is Q^-1 b.
  b <- seq_len(n) / 4
  expect_equal(log_density(selinv(Q), X, b = b), dense(X, solve(Qd, b), Qd), tolerance = 1e-12)

  # Proper under A x = e: log pi(x) - log|AA'|/2 - log pi_{Ax}(e).
  A <- rbind(1, seq_len(n))
  e <- c(0.5, -1)
  Xc <- X - t(A) %*% solve(tcrossprod(A), A %*% X - e)
  Sigma <- solve(Qd)
  ASA <- A %*% Sigma %*% t(A)
  m <- A %*% mu
  log_e <- -log(2 * pi) - as.numeric(determinant(ASA)$modulus) / 2 -
    as.numeric(crossprod(e - m, solve(ASA, e - m))) / 2
  want <- dense(Xc, mu, Qd) - as.numeric(determinant(tcrossprod(A))$modulus) / 2 - log_e
  expect_equal(log_density(selinv(Q, constraints = A), Xc, mean = mu, e = e), want, tolerance = 1e-10)

  # Intrinsic under constraints that span its null space: -(n - r)/2 log 2 pi
  # + log|Q|*/2 - x'Qx/2.
  for (case in list(list(Q = api_icar(4), A = matrix(1, 1, 16)),
                    list(Q = rw_precision(16, 2), A = rbind(1, 1:16)))) {
    Qi <- as.matrix(case$Q)
    r <- nrow(case$A)
    Xi <- X - t(case$A) %*% solve(tcrossprod(case$A), case$A %*% X)
    ev <- eigen(Qi, symmetric = TRUE, only.values = TRUE)$values
    want <- -(n - r) / 2 * log(2 * pi) + sum(log(ev[ev > 1e-9 * max(ev)])) / 2 -
      colSums(Xi * (Qi %*% Xi)) / 2
    expect_equal(log_density(selinv(case$Q, constraints = case$A), Xi), want, tolerance = 1e-9)
  }
})

test_that("log_density() refuses points off the constraints and malformed arguments", {
  s <- selinv(api_icar(3), constraints = matrix(1, 1, 9))
  p <- selinv(api_precision(k = 3))
  cases <- list(
    list(quote(log_density(s, rep(1, 9))), "'x' breaks the constraints A x = e beyond rounding"),
    list(quote(log_density(s, rep(0, 8))), "'x' has 8 rows (or elements); it must have 9, one per coordinate."),
    list(quote(log_density(s, c(rep(0, 8), NaN))), "'x' must have finite entries."),
    list(quote(log_density(p, rep(0, 9), mean = 1:3)), "'mean' has length 3; it must have length 9."),
    list(quote(log_density(s, rep(0, 9), e = 1:2)), "'e' has length 2; it must have length 1."),
    list(quote(log_density(api_icar(3), rep(0, 9))), "'object' must be a \"selinv\" object"),
    list(quote(log_density(p, "x")), "'x' must be a numeric vector of length 9 or a matrix")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  # A draw meets the constraints, so its density is defined.
  expect_true(is.finite(log_density(s, as.matrix(simulate(s, seed = 1)))))
})

test_that("the generalised determinant of a badly scaled intrinsic model keeps its digits", {
  # RW1 of length 3 scaled to D M D: by Kirchhoff, the product of its
  # non-zero eigenvalues is prod d_i^2 * sum d_i^-2 (one spanning tree), a
  # sum of positive terms. Under sum d_i x_i = 0 the pin has Q_RR near
  # 1e15, whose Schur complement S is 0 to rounding of about 1 in Q's units:
  # det(S + Z Z') took that rounding for part of the determinant.
  M <- matrix(c(1, -1, 0, -1, 2, -1, 0, -1, 1), 3)
  cases <- list(
    list(d = c(7.09e7, 2.07e-3, 1.31e7), scaled_rows = TRUE),   # was off by 1.1
    list(d = c(1.3e7, 374, 116), scaled_rows = TRUE),           # was off by 0.06
    list(d = c(1.3e7, 374, 116), scaled_rows = FALSE),
    list(d = c(6.93e-7, 4.33e-5, 5.61e7), scaled_rows = TRUE)
  )
  for (case in cases) {
    d <- case$d
    Q <- Matrix::Matrix(d * t(d * M), sparse = TRUE)
    A <- if (case$scaled_rows) matrix(d, 1) else matrix(1, 1, 3)
    want <- 2 * sum(log(d)) + log(sum(d^-2))
    got <- as.numeric(determinant(selinv(Q, constraints = A))$modulus)
    expect_equal(got, want, tolerance = 1e-12, label = paste(format(d), collapse = " "))
  }
})

test_that("log_density() of a badly scaled constrained model keeps its digits", {
  # Q = D M D with M the second difference of length 4 plus its boundary
  # (det M = 5, M^-1 all positive), one constraint a'x = 0 with a >= 0. At a
  # point on the constraint taken as the mean the quadratic is 0, and the
  # density is -(n - 1)/2 log 2 pi + log det(B'QB)/2 with
  # det(B'QB) = det Q (a'Q^-1 a) / a'a = prod d^2 * 5 * w'M^-1 w / a'a,
  # w = a / d: sums of positive terms. det(P'P) formed as I + C Y'Y lost
  # up to all digits to terms of size |N_F|^2 |G|^2.
  M <- matrix(c(2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2), 4)
  Mi <- matrix(c(4, 3, 2, 1, 3, 6, 4, 2, 2, 4, 6, 3, 1, 2, 3, 4), 4) / 5
  cases <- list(
    list(d = c(860, 7.51e6, 2.55e-4, 9.77e4), a = c(1, 0, 0, 0.71)),          # was off by 5e-6
    list(d = c(1.81e7, 3.05e4, 7.81e-7, 2.48e5), a = c(0.0872, 0.749, 0, 1)), # was off by 0.4
    list(d = c(2.94e6, 1.16e-8, 159, 9.34e5), a = c(0, 0, 0.0335, 1)),        # was not finite
    list(d = c(5.12e6, 2.98e-3, 1.09e-4, 5.05e-4), a = c(0.29, 0.615, 1, 0))
  )
  for (case in cases) {
    d <- case$d
    a <- case$a
    s <- selinv(Matrix::Matrix(d * t(d * M), sparse = TRUE), constraints = matrix(a, 1))
    x <- ifelse(a == 0, 1, 0)
    w <- a / d
    logdet_c <- 2 * sum(log(d)) + log(5) + log(sum(w * (Mi %*% w))) - log(sum(a^2))
    want <- -3 / 2 * log(2 * pi) + logdet_c / 2
    expect_equal(log_density(s, x, mean = x), want, tolerance = 1e-12,
                 label = paste(format(d), collapse = " "))
  }
})

test_that("a coordinate the constraints fix is drawn exactly, and log_density() takes its rounding", {
  Q <- Matrix::bandSparse(3, k = c(0, 1), diagonals = list(rep(2, 3), rep(-1, 2)), symmetric = TRUE)
  mu <- c(0.071, 1.315, 0.12)
  # (A, e, the fixed coordinate, its value)
  cases <- list(
    list(A = rbind(c(1, 1, 1), c(0, 1, 0)), e = NULL, j = 2, value = 0),
    list(A = rbind(c(1, 1, 1), c(0, 3, 0)), e = c(0.5, 0.7), j = 2, value = 0.7 / 3),
    list(A = rbind(c(1, 1, 1), c(1, 0, 1)), e = NULL, j = 2, value = 0)
  )
  for (case in cases) {
    s <- selinv(Q, constraints = case$A)
    X <- as.matrix(simulate(s, nsim = 5, seed = 1, mean = mu, e = case$e))
    expect_identical(unname(X[case$j, ]), rep(case$value, 5))
    expect_true(all(is.finite(log_density(s, X, mean = mu, e = case$e))))
    # The rounding of mu_j - mu_j that a draw used to carry is taken too,
    # and the density does not depend on it.
    Xr <- X
    Xr[case$j, ] <- Xr[case$j, ] - 2.220446e-16
    expect_equal(log_density(s, Xr, mean = mu, e = case$e), log_density(s, X, mean = mu, e = case$e),
                 tolerance = 1e-12)
    # A point off the constraints is still refused.
    for (bump in list(c(0, 1e-6, 0), c(1e-6, 0, 0)))
      expect_error(log_density(s, X + bump, mean = mu, e = case$e),
                   "'x' breaks the constraints A x = e beyond rounding", fixed = TRUE,
                   class = "quorvane_argument_error")
  }
})

test_that("log_density() under nearly dependent constraints keeps its digits", {
  # T A0 with T = [1 m; 0 1] spans the row space of A0 = rbind(1, 1:n), and
  # det T = 1: the density of x given A x = 0 is that of x given A0 x = 0.
  # log det(AA') formed from AA' lost digits like m^2: here 1e-4 off at
  # m = 4e4 and 2e-2 at m = 5e6; a random SPD matrix of 22 coordinates at
  # m = 5.4e6 had a log-density of +Inf.
  n <- 15L
  Q <- cr_symmetric(Matrix::Matrix(crossprod(diff(diag(n), differences = 2)) + diag(0.5, n), sparse = TRUE))
  A0 <- rbind(1, seq_len(n))
  s0 <- selinv(Q, constraints = A0)
  x <- drop(simulate(s0, 1, seed = 3)[[1]])
  want <- log_density(s0, x)
  for (m in c(4e4, 1e6, 5e6)) {
    s <- selinv(Q, constraints = matrix(c(1, 0, m, 1), 2) %*% A0)
    got <- log_density(s, x)
    expect_true(is.finite(got), label = sprintf("m = %g", m))
    expect_equal(got, want, tolerance = 1e-8, label = sprintf("m = %g", m))
  }
})
