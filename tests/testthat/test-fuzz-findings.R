# Faults that the interface fuzzer (helper-fuzz.R) found, each pinned by the
# smallest case that showed it, checked against the dense reference.

test_that("an intrinsic model with a single coordinate left free is solved", {
  # Two-node ICAR, first-order walk on two points and second-order walk on
  # three: pinning the null directions leaves a 1 x 1 positive-definite block.
  cases <- list(
    list(Q = api_rw(2, 1), A = matrix(1, 1, 2)),
    list(Q = api_rw(3, 2), A = rbind(rep(1, 3), c(-1, 0, 1))),
    list(Q = api_rw(3, 1), A = rbind(rep(1, 3), c(1, 0, 0))))
  for (case in cases) {
    s <- selinv(case$Q, constraints = case$A)
    want <- api_constrained_reference(case$Q, case$A)
    expect_lt(api_relative_error(as.matrix(selinv_matrix(s)), want), 1e-12)
    expect_lt(api_relative_error(marginal_variances(s), diag(want)), 1e-12)
  }
})
