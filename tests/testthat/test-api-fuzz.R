# The interface fuzzer (fuzz/*.R), seeded and short: a few hundred calls of
# every exported function on random problems in random forms, each ending in
# a result that agrees with its reference (entry by entry for the exact
# families of fuzz/families.R) or in one of the package's own errors, with
# its arguments untouched. tools/fuzz-interface.R runs the long version.

# The fuzzer's code is loaded here only: no other test uses it.
for (part in c("families", "generator", "operations", "references", "runner"))
  source(test_path("fuzz", paste0(part, ".R")), local = TRUE)

test_that("random calls of every exported function agree with the reference or are refused", {
  run <- fz_fuzz(seed = 16, from = 1, to = 300)
  report <- unlist(lapply(run$faults, fz_format_fault))
  expect(length(run$faults) == 0L,
         paste(c(sprintf("%d of 300 fuzzed calls failed:", length(run$faults)), report), collapse = "\n"))
  # A generator that only produced refusals would check nothing: every
  # operation, and every family, must have been answered, and checked,
  # somewhere in the run.
  answered <- run$table$outcome == "ok"
  expect_setequal(unique(run$table$op[answered]), names(fz_ops))
  expect_setequal(unique(run$table$family[answered]), fz_families)
})

test_that("the generator's lattices are first-order lattices", {
  # k1 x k2 nodes, k1 (k2 - 1) + k2 (k1 - 1) edges of weight 1, no self-loop,
  # a node's degree 2 at a corner, 4 inside; a path when one side is 1.
  cases <- list(c(4, 3), c(2, 5), c(6, 1), c(1, 1))
  for (k in cases) {
    W <- fz_lattice(k[1], k[2])
    label <- paste(k, collapse = " x ")
    expect_identical(dim(W), rep(as.integer(prod(k)), 2L), label = label)
    expect_true(isSymmetric(W) && all(diag(W) == 0) && all(W %in% c(0, 1)), label = label)
    expect_identical(sum(W) / 2, k[1] * (k[2] - 1) + k[2] * (k[1] - 1), label = label)
    id <- matrix(seq_len(prod(k)), k[1], k[2])
    at <- which(W == 1, arr.ind = TRUE)
    expect_true(all(abs(row(id)[at[, 1]] - row(id)[at[, 2]]) + abs(col(id)[at[, 1]] - col(id)[at[, 2]]) == 1),
                label = label)
  }
})

test_that("the reference mean of an intrinsic model does not depend on how its null space is scaled", {
  # Two components, each summing to a given value; the null space's basis
  # vectors lie 16 orders apart, so A N looks singular to solve()'s test
  # although the constraints are well posed (seed 551177, case 1945).
  p <- list(n = 4L, intrinsic = TRUE, null_dim = 2L,
            A = rbind(c(1, 1, 0, 0), c(0, 0, 1, 1)),
            N = cbind(c(1e8, 1e8, 0, 0), c(0, 0, 1e-8, 1e-8)))
  g <- list(constrained = TRUE)
  mu <- c(0.5, -1.25, 3, 0.75)
  e <- c(2, -1)
  expect_equal(fz_centre(p, g, mu = mu, e = e),
               mu + rep((e - c(sum(mu[1:2]), sum(mu[3:4]))) / 2, each = 2L), tolerance = 1e-15)
})

test_that("the dense laplace() reference is the exact marginal likelihood of Gaussian observations", {
  # y = x + noise of precision tau: y ~ N(m, Sigma_c + I / tau), with m and
  # Sigma_c the prior's mean and covariance under the constraints; an RW1
  # on a badly scaled set of coordinates, with and without a sum-to-zero
  # constraint (and a proper version of it without).
  n <- 6L
  R <- diag(c(1, 2, 2, 2, 2, 1))
  R[cbind(1:5, 2:6)] <- R[cbind(2:6, 1:5)] <- -1
  s <- 10^c(-3, -1, 0, 0, 2, 3)
  y <- c(0.3, -1.2, 0.5, 2.1, -0.4, 0.9)
  mu <- c(0.1, 0, -0.2, 0.3, 0, 0.5)
  tau <- 4
  cases <- list(proper = list(Qd = (R + diag(0.5, n)) * outer(s, s), Ac = NULL, e = NULL),
                intrinsic = list(Qd = R * outer(s, s), Ac = matrix(1 / s, 1L), e = 0.7))
  for (name in names(cases)) {
    cs <- cases[[name]]
    M <- list(Qd = cs$Qd, P = NULL, offset = numeric(n), family = list(kind = "gaussian", precision = tau),
              yo = y, wo = rep(1, n), observed = rep(TRUE, n), Ac = cs$Ac, e = cs$e, mean = mu)
    if (is.null(cs$Ac)) {
      m <- mu
      Sc <- solve(cs$Qd)
    } else {
      B <- qr.Q(qr(t(cs$Ac)), complete = TRUE)[, -1L]
      x0 <- as.vector(t(cs$Ac) %*% solve(tcrossprod(cs$Ac), cs$e))
      Sc <- B %*% solve(crossprod(B, cs$Qd %*% B), t(B))
      m <- x0 + as.vector(Sc %*% cs$Qd %*% (mu - x0))
    }
    V <- Sc + diag(1 / tau, n)
    exact <- -n / 2 * log(2 * pi) - as.numeric(determinant(V)$modulus) / 2 -
      sum((y - m) * solve(V, y - m)) / 2
    expect_equal(fz_lp_value(M)$value, exact, tolerance = 1e-12, label = name)
  }
})
