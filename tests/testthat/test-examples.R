# The shipped lip cancer data read as documented, and the derivatives of
# the models written by hand (the lip cancer BYM2 of helper-lipcancer.R, the
# lattice field of inst/examples/lgcp-bei.R that bench/lgcp.R fits) in their
# hyperparameters, which laplace()'s gradient is only as good as, against
# central differences of the precision itself.

example_env <- function(file) {
  env <- new.env(parent = globalenv())
  eval(quote(suppressPackageStartupMessages(library(Matrix))), env)
  sys.source(system.file("examples", file, package = "Quorvane", mustWork = TRUE), envir = env)
  env
}

# Fourth-order central differences of precision(theta) in each coordinate,
# compared entry by entry with derivatives(theta), relative to the largest
# entry of the derivative.
expect_precision_derivatives <- function(precision, derivatives, theta, h = 1e-3) {
  exact <- derivatives(theta)
  expect_identical(length(exact), length(theta))
  for (j in seq_along(theta)) {
    at <- function(k) precision(replace(theta, j, theta[j] + k * h))
    difference <- (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
    scale <- max(abs(exact[[j]]))
    expect_lt(max(abs(difference - exact[[j]])) / scale, 1e-8, label = names(exact)[j])
  }
}

test_that("the lip cancer data are the 56 districts with a symmetric adjacency on one component", {
  lip <- lipcancer_data()
  d <- lip$districts
  expect_identical(names(d), c("district", "name", "observed", "expected", "aff"))
  expect_identical(d$district, 1:56)
  expect_identical(c(sum(d$observed), nrow(d)), c(536L, 56L))
  expect_true(all(d$expected > 0))
  W <- lip$W
  expect_true(isSymmetric(W))
  expect_identical(c(Matrix::nnzero(W) / 2, sum(Matrix::diag(W))), c(128, 0))
  expect_true(all(Matrix::rowSums(W) > 0))
  expect_identical(nrow(component_constraints(Matrix::Diagonal(x = Matrix::rowSums(W)) - W)), 1L)
})

test_that("the BYM2 model's precision derivatives match central differences", {
  model <- lipcancer_model(lipcancer_data())
  for (theta in list(c(0, 0), c(1.5, 2.5), c(-1, -2)))
    expect_precision_derivatives(model$precision, model$derivatives, theta)
  # the structured part sums to zero on the one component; the fixed effects
  # and b are free
  expect_identical(dim(model$constraints), c(1L, 114L))
  expect_identical(which(model$constraints[1, ] != 0), 59:114)
})

test_that("the lattice field's precision derivatives match central differences", {
  env <- example_env("lgcp-bei.R")
  # a small grid of the shape bei_grid() returns, without the data package
  nx <- 7; ny <- 5
  grid <- list(nx = nx, ny = ny, side = 10, area = 100, counts = rep(1L, nx * ny),
               elevation = seq_len(nx * ny), slope = sin(seq_len(nx * ny)))
  model <- env$lgcp_model(grid)
  for (theta in list(c(0, log(100)), c(-1, log(30)), c(0.7, log(400))))
    expect_precision_derivatives(model$precision, model$derivatives, theta)
  # the field of the lattice Laplacian: row sums of L zero, a 13-point stencil for L^2
  L <- env$lattice_laplacian(nx, ny)
  expect_equal(as.vector(Matrix::rowSums(L)), rep(0, nx * ny))
  expect_identical(max(Matrix::rowSums(as(model$precision(c(0, 4)), "generalMatrix") != 0)), 13L)
})
