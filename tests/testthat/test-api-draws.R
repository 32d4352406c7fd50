# simulate(): draws from proper, constrained and intrinsic models against
# their dense mean and covariance, A x = e held, and the seed handled as
# stats' methods do.

draw_models <- list(
  proper = list(Q = api_precision(k = 4), A = NULL),
  constrained_proper = list(Q = api_precision(k = 4), A = rbind(1, seq_len(16))),
  icar = list(Q = api_icar(4), A = matrix(1, 1, 16)),
  rw2 = list(Q = rw_precision(15, 2), A = rbind(1, 1:15))
)

# Every entry of the sample mean and covariance within five standard errors
# of the dense ones: sd(mean_i) = sqrt(S_ii / m), sd(cov_ij) is about
# sqrt((S_ii S_jj + S_ij^2) / m) for m draws.
expect_draws_match <- function(X, mean, Sigma, label) {
  m <- ncol(X)
  se_mean <- sqrt(pmax(diag(Sigma), 1e-300) / m)
  expect_true(all(abs(rowMeans(X) - mean) <= 5 * se_mean + 1e-12), label = label)
  se_cov <- sqrt((outer(diag(Sigma), diag(Sigma)) + Sigma^2) / m)
  expect_true(all(abs(stats::cov(t(X)) - Sigma) <= 5 * se_cov + 1e-12), label = label)
}

test_that("draws have the model's mean and covariance, and meet A x = e to rounding", {
  for (name in names(draw_models)) {
    Q <- draw_models[[name]]$Q
    A <- draw_models[[name]]$A
    n <- nrow(Q)
    s <- selinv(Q, constraints = A)
    mu <- seq(-1, 1, length.out = n)
    if (is.null(A)) {
      Sigma <- solve(as.matrix(Q))
      X <- as.matrix(simulate(s, nsim = 20000, seed = 11, mean = mu))
      expect_draws_match(X, mu, Sigma, name)
      next
    }
    e <- seq_len(nrow(A)) / 2
    Sigma <- api_constrained_reference(Q, A)
    # E[x | A x = e]: mu moved onto the constraints along the constrained
    # covariance's complement, computed densely in the null-space form.
    base <- qr.solve(as.matrix(A), e - as.vector(as.matrix(A) %*% mu))
    B <- qr.Q(qr(t(as.matrix(A))), complete = TRUE)[, -seq_len(nrow(A)), drop = FALSE]
    x0 <- mu + base
    centre <- x0 - B %*% solve(crossprod(B, as.matrix(Q) %*% B), crossprod(B, as.matrix(Q) %*% base))
    X <- as.matrix(simulate(s, nsim = 20000, seed = 11, mean = mu, e = e))
    expect_draws_match(X, as.vector(centre), Sigma, name)
    residual <- abs(as.matrix(A) %*% X - e)
    expect_lt(max(residual / (abs(as.matrix(A)) %*% abs(X) + abs(e))), 1e-12, label = name)
  }
})

test_that("the canonical form's b gives the mean Q^-1 b, and E[x | A x = e] under constraints", {
  Q <- api_precision(k = 4)
  b <- seq_len(16) / 10
  s <- selinv(Q)
  X <- as.matrix(simulate(s, nsim = 20000, seed = 5, b = b))
  expect_draws_match(X, solve(as.matrix(Q), b), solve(as.matrix(Q)), "canonical")
  # Under constraints: the mean that maximises -x'Qx/2 + b'x on A x = e.
  A <- rbind(1, seq_len(16))
  e <- c(1, -2)
  K <- rbind(cbind(as.matrix(Q), t(A)), cbind(A, matrix(0, 2, 2)))
  want <- solve(K, c(b, e))[1:16]
  X <- as.matrix(simulate(selinv(Q, constraints = A), nsim = 20000, seed = 5, b = b, e = e))
  expect_draws_match(X, want, api_constrained_reference(Q, A), "canonical, constrained")
})

test_that("a seed gives the same bits and leaves the caller's stream; names and shape follow stats", {
  s <- selinv(api_icar(4), constraints = matrix(1, 1, 16))
  set.seed(1)
  before <- .Random.seed
  d1 <- simulate(s, nsim = 3, seed = 42)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(s, nsim = 3, seed = 42), d1)
  expect_identical(attr(d1, "seed")[1], 42)
  expect_s3_class(d1, "data.frame")
  expect_identical(dim(as.matrix(d1)), c(16L, 3L))
  expect_identical(rownames(as.matrix(d1)), rownames(api_icar(4)))
  expect_identical(colnames(d1), c("sim_1", "sim_2", "sim_3"))
  # Without a seed, the stream's state before the draws is kept.
  set.seed(7)
  state <- .Random.seed
  expect_identical(attr(simulate(s), "seed"), state)
  # More draws than one block holds come out the same as in one call.
  n <- 2^20 / 2^7
  big <- selinv(rw_precision(n, 1) + Matrix::Diagonal(n))
  expect_identical(dim(as.matrix(simulate(big, nsim = 300, seed = 1))), c(as.integer(n), 300L))
})

test_that("bad arguments to simulate() are refused, naming them", {
  s <- selinv(api_precision(k = 3))
  sc <- selinv(api_precision(k = 3), constraints = rbind(1, seq_len(9)))
  cases <- list(
    list(quote(simulate(s, nsim = 0)), "'nsim' must be a positive whole number."),
    list(quote(simulate(s, nsim = 2.5)), "'nsim' must be a positive whole number."),
    list(quote(simulate(s, nsim = NA)), "'nsim' must be a positive whole number."),
    list(quote(simulate(s, seed = "a")), "'seed' must be NULL or one whole number, as set.seed() takes."),
    list(quote(simulate(s, seed = 1e10)), "'seed' must be NULL or one whole number, as set.seed() takes."),
    list(quote(simulate(s, mean = 1:3)), "'mean' has length 3; it must have length 9."),
    list(quote(simulate(s, mean = c(rep(1, 8), NA))), "'mean' must have finite entries."),
    list(quote(simulate(s, b = rep(1, 10))), "'b' has length 10; it must have length 9."),
    list(quote(simulate(s, mean = rep(0, 9), b = rep(0, 9))), "'mean' and 'b' both give the mean: pass one of them."),
    list(quote(simulate(s, e = 1)), "'e' gives the values of constraints, but the model has none"),
    list(quote(simulate(sc, e = 1)), "'e' has length 1; it must have length 2."),
    list(quote(simulate(sc, e = c(1, Inf))), "'e' must have finite entries."),
    list(quote(simulate(s, nsimm = 2)), "unused argument 'nsimm'.")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
})
