# The model-fitting workflow across calls: the caller's matrices keep their
# bits and their factor cache through every call, and under constraints
# every call answers for the constrained covariance.

models <- list(lattice = api_precision(), random = crossprod_spd(), car = us_car())

test_that("the caller's matrices keep their bits and their factor cache through every new call", {
  snapshot <- function(x) serialize(x, NULL)
  Q <- api_precision(k = 5)
  A <- Matrix::sparseMatrix(i = 1:3, j = c(1, 5, 9), x = 1, dims = c(3, 25))
  calls <- list(
    function(x) trace_product(x, x),
    function(x) combination_variances(x, A),
    function(x) selinv(x, pattern = cbind(1, 25)),
    function(x) update(selinv(api_precision(k = 5)), x)
  )
  for (k in seq_along(calls)) {
    Q1 <- api_precision(k = 5)
    before <- snapshot(Q1)
    calls[[k]](Q1)
    expect_identical(snapshot(Q1), before, label = paste("call", k))
  }
})

test_that("under constraints every workflow call answers for the constrained covariance", {
  cases <- list(
    proper = list(Q = api_precision(k = 6), A = rbind(1, seq_len(36) %% 3)),
    icar = list(Q = api_icar(6), A = matrix(1, 1, 36)),
    rw2 = list(Q = rw_precision(40, 2), A = rbind(1, 1:40))
  )
  for (name in names(cases)) {
    Q <- cases[[name]]$Q
    A <- cases[[name]]$A
    n <- nrow(Q)
    R <- api_constrained_reference(Q, A)
    s <- selinv(Q, constraints = A)
    # Derivatives of Q: its off-diagonal part and its diagonal.
    B1 <- Q - Matrix::Diagonal(x = Matrix::diag(Q))
    B2 <- Matrix::Diagonal(x = Matrix::diag(Q))
    expect_lt(api_relative_error(trace_product(s, list(B1, B2)),
                                 c(sum(R * as.matrix(B1)), sum(R * as.matrix(B2)))), 1e-8,
              label = name)
    # Projector rows on neighbours and an aggregate row that needs solves.
    pairs <- api_pairs(Q)
    pairs <- pairs[pairs[, 1] < pairs[, 2], ][1:5, ]
    P <- Matrix::sparseMatrix(i = rep(1:5, 2), j = c(pairs), x = 0.5, dims = c(6, n))
    P[6, ] <- 1 / n
    P[6, 1] <- 1
    expect_lt(api_relative_error(combination_variances(s, P),
                                 diag(as.matrix(P) %*% R %*% t(as.matrix(P)))), 1e-8, label = name)
    # update() keeps the constraints.
    Q2 <- 2 * Q
    expect_lt(api_relative_error(marginal_variances(update(s, Q2)),
                                 diag(api_constrained_reference(Q2, A))), 1e-8, label = name)
  }
})
