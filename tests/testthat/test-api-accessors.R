# The accessors marginal_variances(), selinv_matrix(), selinv_entries() and
# local_contractions() against the dense inverse, for every accepted input,
# and the errors they raise.

Q <- api_precision()
V <- solve(as.matrix(Q))
n <- nrow(Q)
s <- selinv(Q)

test_that("marginal variances equal the dense inverse's diagonal for every accepted input", {
  inputs <- list(
    dsCMatrix = Q,
    dgCMatrix = as(Q, "generalMatrix"),
    base_matrix = as.matrix(Q),
    simplicial_LL = Matrix::Cholesky(Q, LDL = FALSE, super = FALSE),
    simplicial_LDL = Matrix::Cholesky(Q, LDL = TRUE, super = FALSE),
    supernodal = Matrix::Cholesky(Q, super = TRUE),
    updated_simplicial = Matrix::update(Matrix::Cholesky(Q / 2, super = FALSE), Q),
    updated_supernodal = Matrix::update(Matrix::Cholesky(Q / 2, super = TRUE), Q)
  )
  for (kind in names(inputs)) {
    expect_equal(unname(marginal_variances(inputs[[kind]])), unname(diag(V)),
                 tolerance = 1e-12, label = kind)
  }
  factors <- list(lower = Matrix::t(Matrix::chol(Q)), upper = Matrix::chol(Q),
                  base_upper = chol(as.matrix(Q)), general_lower = as(Matrix::t(Matrix::chol(Q)), "generalMatrix"))
  for (kind in names(factors)) {
    expect_equal(unname(marginal_variances(factors[[kind]], factor = TRUE)), unname(diag(V)),
                 tolerance = 1e-12, label = kind)
  }
  # Names follow the user's coordinates, not the factor's.
  expect_identical(names(marginal_variances(s)), rownames(Q))
  expect_identical(dim(s), dim(Q))
  expect_identical(dimnames(s), dimnames(Q))
  expect_null(dimnames(selinv(unname(Q))))
  # Reading an LDL' factor as LL' must not convert the user's object.
  expect_true(Matrix::isLDL(inputs$simplicial_LDL))
})

test_that("the selected inverse equals the dense inverse on its pattern in either ordering", {
  S <- selinv_matrix(s)
  expect_s4_class(S, "dsCMatrix")
  expect_identical(dimnames(S), dimnames(Q))
  ij <- api_pairs(S)
  expect_equal(as.matrix(S)[ij], V[ij], tolerance = 1e-12)
  # Every position of Q is on the pattern, so its covariances are all known.
  qij <- api_pairs(Q)
  expect_equal(as.matrix(S)[qij], V[qij], tolerance = 1e-12)

  # In the factor's ordering the pattern is the factor's own; the ordering is
  # recomputed here from a factorization made by hand.
  F <- Matrix::Cholesky(Q, LDL = FALSE, super = FALSE)
  coord <- F@perm + 1L
  sf <- selinv(Q, super = FALSE)
  Sf <- selinv_matrix(sf, ordering = "factor")
  L <- factor_L(F)
  expect_identical(Sf@p, L@p)
  expect_identical(Sf@i, L@i)
  expect_identical(rownames(Sf), rownames(Q)[coord])
  fij <- api_pairs(Sf)
  expect_equal(as.matrix(Sf)[fij], V[coord, coord][fij], tolerance = 1e-12)
})

test_that("entries at chosen pairs are symmetric, match the inverse and refuse pairs off the pattern", {
  qij <- api_pairs(Q)
  forward <- selinv_entries(s, qij[, 1], qij[, 2])
  expect_identical(forward, selinv_entries(s, qij[, 2], qij[, 1]))
  expect_identical(forward, selinv_entries(s, qij))
  expect_equal(forward, V[qij], tolerance = 1e-12)
  expect_identical(selinv_entries(s, rownames(Q)[qij[, 1]], colnames(Q)[qij[, 2]]), forward)

  off <- which(as.matrix(selinv_matrix(s)) == 0 & row(V) != col(V), arr.ind = TRUE)
  expect_gt(nrow(off), 0)
  # Named in the user's terms, with the way to add the pair.
  pair <- sprintf("cbind(\"%s\", \"%s\")", rownames(Q)[off[1, 1]], rownames(Q)[off[1, 2]])
  expect_error(selinv_entries(s, off[1, 1], off[1, 2]),
               paste0("1 pair of 'i' is outside the pattern on which the covariance is known: ",
                      "add it with selinv(Q, pattern = ", pair, ") and ask the new object."),
               fixed = TRUE, class = "quorvane_argument_error")
  expect_error(selinv_entries(s, off[1:2, ]), "add them with selinv(Q, pattern = cbind(i, j))",
               fixed = TRUE, class = "quorvane_argument_error")
})

test_that("contractions through the interface equal the raw routine with the permutation applied by hand", {
  # Observations on neighbouring coordinates (always on the pattern), one
  # listing a coordinate twice; index given as doubles to exercise coercion.
  nb <- api_pairs(Q)
  nb <- nb[nb[, 1] < nb[, 2], ][1:9, ]
  index <- rbind(nb, c(nb[1, 1], nb[1, 1]))
  t <- nrow(index); h <- 2L
  set.seed(3)
  design <- matrix(rnorm(h * 2), h, 2)
  curvature <- array(rnorm(t * h * h), c(t, h, h))

  F <- Matrix::Cholesky(Q, perm = TRUE, LDL = FALSE, super = FALSE)
  L <- factor_L(F)
  position <- order(F@perm)  # coordinate k sits at factor position position[k]
  x <- native_inverse(L@p, L@i, L@x)$x
  storage.mode(index) <- "integer"
  raw <- native_contractions(L@p, L@i, x, position, index, design, as.vector(curvature))
  storage.mode(index) <- "double"

  api <- local_contractions(F, index, design, curvature)
  expect_identical(as.vector(api$Q), raw$Q)
  expect_identical(dim(api$Q), c(t, h, h))
  expect_identical(api$factor_trace, raw$factor_trace)
  expect_identical(names(api), c("Q", "factor_trace"))
  expect_identical(attributes(api)[c("local_queries_upper_bound", "scratch_bytes")],
                   raw[c("local_queries_upper_bound", "scratch_bytes")])

  # And against the dense inverse, from a matrix factored inside the call.
  api_q <- local_contractions(Q, index, design, curvature)
  dense <- dense_contractions(V, index, design, curvature)
  expect_equal(matrix(api_q$Q, t), matrix(dense$Q, t), tolerance = 1e-12)
  expect_equal(api_q$factor_trace, unname(dense$factor_trace), tolerance = 1e-12)
})

test_that("argument errors name the user's argument", {
  F <- Matrix::Cholesky(Q)
  unnamed <- selinv(unname(as.matrix(Q)))
  index <- matrix(c(1, 2, 3, 2, 3, 4), 3)
  design <- matrix(1, 2, 2)
  curvature <- rep(1, 12)
  cases <- list(
    list(quote(selinv("Q")), "'x' must be a symmetric positive-definite matrix"),
    list(quote(selinv(list(Q))), "'x' must be a symmetric positive-definite matrix"),
    list(quote(selinv(matrix(TRUE, 2, 2))), "'x' must be a numeric matrix."),
    list(quote(selinv(Matrix::Matrix(TRUE, 2, 2))), "'x' must be a numeric matrix."),
    list(quote(selinv(matrix(1, 2, 3))), "'x' must be square."),
    list(quote(selinv(matrix(0, 0, 0))), "'x' must have at least one row and column."),
    list(quote(selinv(matrix(c(2, NA, NA, 2), 2))), "'x' must have finite entries."),
    list(quote(selinv(matrix(c(2, 1, 0, 2), 2))), "'x' must be symmetric."),
    list(quote(selinv(as(matrix(c(2, 1, 3, 2), 2), "CsparseMatrix"))), "'x' must be symmetric."),
    list(quote(selinv(matrix(c(1, 2, 2, 1), 2))),
         "'x' is not positive definite: its Cholesky factorization failed."),
    list(quote(selinv(F, perm = FALSE)),
         "'perm' and 'super' apply only when 'x' is a matrix to be factored; 'x' is already a factor."),
    list(quote(marginal_variances(s, super = TRUE)),
         "unused argument 'super': options of the factorization go to selinv(), whose result this function takes."),
    list(quote(selinv_matrix(s, ordering = "permuted")),
         "'ordering' must be \"original\" or \"factor\"."),
    list(quote(selinv_matrix(s, ordering = c("factor", "original"))),
         "'ordering' must be \"original\" or \"factor\"."),
    list(quote(selinv_entries(s, 1:3)),
         "'i' must be a two-column matrix of (row, column) pairs when 'j' is missing."),
    list(quote(selinv_entries(s, 1:2, 1:3)), "'i' and 'j' must have the same length."),
    list(quote(selinv_entries(s, 0, 1)), "'i' must hold whole numbers from 1 to 36."),
    list(quote(selinv_entries(s, 1, 37)), "'j' must hold whole numbers from 1 to 36."),
    list(quote(selinv_entries(s, 1, 1.5)), "'j' must hold whole numbers from 1 to 36."),
    list(quote(selinv_entries(s, NA, 1)), "'i' must hold whole numbers from 1 to 36."),
    list(quote(selinv_entries(s, TRUE, 1)), "'i' must hold whole numbers from 1 to 36."),
    list(quote(selinv_entries(s, "w1", 1)),
         "'i' holds names that are not among the matrix's dimnames."),
    list(quote(selinv_entries(unnamed, 1, "v1")),
         "'j' holds names but the matrix has no dimnames."),
    list(quote(local_contractions(s, c(1, 2), design, curvature)),
         "'index' must be a numeric matrix with one row per observation and one column per local coordinate."),
    list(quote(local_contractions(s, as.data.frame(index), design, curvature)),
         "'index' must be a numeric matrix with one row per observation and one column per local coordinate."),
    list(quote(local_contractions(s, index, c(1, 1), curvature)),
         "'design' must be a numeric matrix with one row per latent dimension and one column per local coordinate."),
    list(quote(local_contractions(s, index, matrix(1, 2, 3), curvature)),
         "'design' must have as many columns as 'index' (2)."),
    list(quote(local_contractions(s, index, design, as.character(curvature))),
         "'curvature' must be a numeric array."),
    list(quote(local_contractions(s, index, design, curvature[-1])),
         "'curvature' must hold nrow(index) * nrow(design)^2 = 12 values."),
    list(quote(local_contractions(s, index, design, array(curvature, c(2, 2, 3)))),
         "'curvature' must be a nrow(index) x nrow(design) x nrow(design) array (3 x 2 x 2)."),
    list(quote(local_contractions(s, index + 0.5, design, curvature)),
         "'index' must hold whole numbers from 1 to 36."),
    list(quote(local_contractions(s, index * 0, design, curvature)),
         "'index' must hold whole numbers from 1 to 36."),
    list(quote(local_contractions(s, index + 40, design, curvature)),
         "'index' must hold whole numbers from 1 to 36."),
    list(quote(local_contractions(s, replace(index, 1, NA), design, curvature)),
         "'index' must hold whole numbers from 1 to 36.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_error",
                 label = deparse(case[[1]]))
  }
})

test_that("pairs off the pattern are named in the user's terms", {
  far <- which(as.matrix(selinv_matrix(s)) == 0, arr.ind = TRUE)[1, ]
  expect_error(local_contractions(s, matrix(far, 1), matrix(1, 1, 2), 1),
               "2 pairs of 'index' are outside the pattern on which the covariance is known",
               fixed = TRUE, class = "quorvane_argument_error")
  # Non-finite designs and curvatures and the caps are refused before the
  # native routine sees them, naming the argument (test-refusals.R).
})
