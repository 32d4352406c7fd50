# scale_precision() and component_constraints(): the scaling of intrinsic
# models to constrained variances of geometric mean 1, one sum-to-zero
# constraint per connected component, and their refusals.

test_that("scale_precision gives each component's constrained variances geometric mean 1", {
  # Two ICAR components and an isolated node (a zero row).
  Q <- as(Matrix::forceSymmetric(as(Matrix::bdiag(api_icar(3), api_icar(4), Matrix::Matrix(0, 1, 1)),
                                    "CsparseMatrix")), "CsparseMatrix")
  dimnames(Q) <- list(paste0("a", 1:26), paste0("a", 1:26))
  S <- scale_precision(Q)
  blocks <- list(1:9, 10:25)
  # One constraint per component, the isolated node's included.
  expect_equal(as.matrix(component_constraints(Q)),
               rbind(rep(c(1, 0, 0), c(9, 16, 1)), rep(c(0, 1, 0), c(9, 16, 1)), rep(0:1, c(25, 1))),
               ignore_attr = "dimnames")
  expect_identical(colnames(component_constraints(Q)), rownames(Q))
  expected <- vapply(blocks, function(b) {
    exp(mean(log(diag(api_constrained_reference(Q[b, b], matrix(1, 1, length(b)))))))
  }, 0)
  expect_equal(attr(S, "scaling_factor"), expected, tolerance = 1e-10)
  expect_equal(as.matrix(S)[1:9, 1:9], expected[1] * as.matrix(Q)[1:9, 1:9], tolerance = 1e-12)
  expect_equal(as.matrix(S)[10:25, 10:25], expected[2] * as.matrix(Q)[10:25, 10:25], tolerance = 1e-12)
  expect_equal(S[26, 26], 1)
  expect_identical(dimnames(S), dimnames(Q))
  for (b in blocks) {
    v <- diag(api_constrained_reference(S[b, b], matrix(1, 1, length(b))))
    expect_equal(exp(mean(log(v))), 1, tolerance = 1e-10)
  }

  # Explicit constraints: one factor for the whole model.
  rw2 <- rw_precision(50, 2)
  A <- rbind(1, 1:50)
  S2 <- scale_precision(rw2, constraints = A)
  v <- diag(api_constrained_reference(rw2, A))
  expect_equal(attr(S2, "scaling_factor"), exp(mean(log(v))), tolerance = 1e-9)
  expect_equal(as.matrix(S2), exp(mean(log(v))) * as.matrix(rw2), tolerance = 1e-9)

  expect_error(scale_precision(Matrix::Cholesky(api_precision())), class = "quorvane_argument_error")
  expect_error(scale_precision(rw2), "null directions that the default sum-to-zero constraint per connected component does not remove",
               fixed = TRUE, class = "quorvane_argument_error")
  expect_error(scale_precision(rw2, constraints = rbind(1, 1:50, diag(50)[1:2, ])),
               "'constraints' leave some coordinates without variance", class = "quorvane_argument_error")
})

test_that("scale_precision() refuses what is not a matrix with its own error", {
  # A vector used to reach dim() checks and fail with base R's
  # "argument is of length zero".
  Q <- rw_precision(4, 1)
  for (bad in list(as.vector(as.matrix(Q)), as.data.frame(as.matrix(Q)), list(Q), "Q"))
    expect_error(scale_precision(bad),
                 "'Q' must be a symmetric precision matrix: a dsCMatrix, or anything Matrix coerces to one.",
                 fixed = TRUE, class = "quorvane_argument_error")
})

test_that("scale_precision() refuses a negative diagonal, isolated nodes included", {
  # Nodes without neighbours get unit precision by design; a negative one
  # used to get it too, and a negative definite matrix came back as I.
  for (Q in list(diag(c(-1, 2)), -diag(3), Matrix::Diagonal(x = c(1, -1, 1)),
                 as.matrix(Matrix::bdiag(-1, rw_precision(3, 1)))))
    expect_error(scale_precision(Q),
                 "'Q' is not positive semi-definite: it has a negative diagonal entry, so it is the precision of no model.",
                 fixed = TRUE, class = "quorvane_not_positive_definite_error")
})

test_that("scale_precision() gives an isolated node unit precision whatever its own", {
  # Its precision used to be Q_jj + (1 - Q_jj), which beyond 2^53 rounds:
  # 2^53 + 4 and 1e20 came back as 0 (and the call was refused for a null
  # direction), 2^53 + 2 as 2.
  icar <- as.matrix(api_icar(3))
  expected <- scale_precision(icar)
  for (own in c(2^53 + 4, 1e20, 2^53 + 2, 3e-8, 0)) {
    Q <- as.matrix(Matrix::bdiag(icar, own))
    S <- scale_precision(Q)
    expect_identical(S[10, 10], 1, info = format(own))
    expect_identical(as.matrix(S)[1:9, 1:9], as.matrix(expected), ignore_attr = TRUE, info = format(own))
    expect_identical(attr(S, "scaling_factor"), attr(expected, "scaling_factor"), info = format(own))
  }
})

test_that("scale_precision() refuses constraints that fix a coordinate, whatever the rounding", {
  # The fixed coordinate's variance comes out as rounding: 2.2e-16 gave a
  # scaling factor of 6.5e-05 where the geometric mean is 0.
  Q <- matrix(c(3.42071780311653, 1.75866508673189, 0, 0, 1.75866508673189, 2.27296357492248, 0,
                -0.303689587898746, 0, 0, 0.812339666648768, 0, 0, -0.303689587898746, 0,
                1.84534368274287), 4, 4)
  path <- as.matrix(rw_precision(3, 1))
  cases <- list(list(Q, rbind(c(-1.05974187186051, 0, 1, 0), c(0, 0, 0, 1))),
                list(Q, rbind(c(0, 0, 0, 3))),
                list(path, rbind(c(1, 1, 1), c(0, 1, 0))))
  for (case in cases)
    expect_error(scale_precision(case[[1]], constraints = case[[2]]),
                 "'constraints' leave some coordinates without variance, so the constrained marginal variances have no geometric mean: constrain the model less.",
                 fixed = TRUE, class = "quorvane_argument_error")
  # Constraints that fix nothing still scale: geometric mean 1 afterwards.
  A <- rbind(c(1, 1, 0, 1))
  S <- scale_precision(Q, constraints = A)
  v <- diag(api_constrained_reference(as.matrix(S), A))
  expect_equal(exp(mean(log(v))), 1, tolerance = 1e-12)
})

test_that("component_constraints() makes every ICAR graph proper, isolated nodes included", {
  us <- car_precision(us_counties_graph())
  A <- component_constraints(us)
  isolated <- which(Matrix::diag(us) == 0)
  expect_gt(length(isolated), 0)
  expect_equal(nrow(A), max(Quorvane:::graph_components(us)))
  v <- marginal_variances(selinv(us, constraints = A))
  # An isolated node's own sum-to-zero constraint fixes it at zero.
  expect_identical(unname(v[isolated]), rep(0, length(isolated)))
  expect_true(all(v[-isolated] > 0))
})
