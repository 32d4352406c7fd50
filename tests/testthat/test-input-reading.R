# How the interface reads what users pass it: which matrices are precisions
# and which are factors, singular and indefinite matrices, Matrix's factor
# cache, pivoted factors, stray arguments, on every Matrix version in use.

Q <- api_precision(k = 5)
V <- solve(as.matrix(Q))

test_that("diagonal matrices of every class are precisions, unless factor = TRUE says otherwise", {
  d <- c(4, 9, 16, 25)
  inputs <- list(
    bdiag = Matrix::bdiag(Matrix::Diagonal(2, 4), Matrix::Diagonal(2, 9)),
    sparse_diagonal = Matrix::.sparseDiagonal(2, 4),
    diagonal_as_csparse = as(Matrix::Diagonal(x = d), "CsparseMatrix"),
    ddiMatrix = Matrix::Diagonal(x = d),
    unit_triangular = Matrix::Diagonal(3) + 0 * Matrix::triu(Matrix::Matrix(1, 3, 3, sparse = TRUE)),
    base = diag(d)
  )
  for (kind in names(inputs)) {
    x <- inputs[[kind]]
    expect_equal(unname(marginal_variances(x)), 1 / diag(as.matrix(x)), label = kind)
    expect_equal(unname(marginal_variances(x, factor = TRUE)), 1 / diag(as.matrix(x))^2,
                 label = paste(kind, "as a factor"))
  }
  L <- Matrix::t(Matrix::chol(Q))
  expect_error(marginal_variances(L), class = "quorvane_argument_error",
               "'x' is a triangular matrix, not a symmetric one: if it is a Cholesky factor, pass factor = TRUE.",
               fixed = TRUE)
  expect_error(selinv(Q, factor = TRUE), "'x' must be a triangular matrix when factor = TRUE.",
               fixed = TRUE)
})

test_that("singular precisions are refused and nearly singular proper ones answered", {
  singular <- list(icar_4 = api_icar(4), icar_20 = api_icar(20), us_counties = car_precision(us_counties_graph()))
  for (kind in names(singular)) for (perm in c(TRUE, FALSE)) {
    err <- expect_error(selinv(singular[[kind]], perm = perm), class = "quorvane_error",
                        label = paste(kind, perm))
    expect_true(inherits(err, c("quorvane_singular_error", "quorvane_not_positive_definite_error")),
                label = paste(kind, perm))
    expect_match(conditionMessage(err), "Intrinsic models|intrinsic model", label = paste(kind, perm))
  }
  # Factored by CHOLMOD without complaint, refused as a factor too.
  F <- Matrix::Cholesky(api_icar(4), perm = FALSE, LDL = FALSE, super = FALSE)
  expect_error(selinv(F), "the matrix that 'x' factors is singular to working precision",
               class = "quorvane_singular_error")
  R <- Matrix::chol(api_icar(4) + 1e-300 * Matrix::Diagonal(16))
  expect_error(selinv(R, factor = TRUE), class = "quorvane_singular_error")

  # A proper model close to an intrinsic one keeps its digits and is answered.
  for (k in c(4, 20)) {
    A <- api_icar(k) + 1e-8 * Matrix::Diagonal(k * k)
    expect_equal(marginal_variances(A), diag(solve(as.matrix(A))), tolerance = 1e-6,
                 label = paste("icar", k, "+ 1e-8 I"))
  }
})

test_that("a supernodal factorization never sees a matrix that is not positive definite", {
  # A failed supernodal factorization, left by a jump out of Matrix's
  # warning, corrupted the heap, and a later one crashed the process (see
  # test-factors-factorization.R for the check in a child process): a rescaled
  # first-order walk (null vector 1/d, so
  # its row sums are not zero and the proper route is tried first) under
  # super = TRUE, with and without constraints, and update() to such values.
  n <- 40
  d <- seq(0.5, 2, length.out = n)
  rw <- as.matrix(rw_precision(n, 1))
  Q <- Matrix::forceSymmetric(as(d * t(d * rw), "CsparseMatrix"))
  for (perm in c(TRUE, FALSE)) {
    expect_error(selinv(Q, perm = perm, super = TRUE), class = "quorvane_not_positive_definite_error")
    s0 <- selinv(Q + Matrix::Diagonal(n), perm = perm, super = TRUE)
    expect_error(update(s0, Q), class = "quorvane_not_positive_definite_error")
    s <- selinv(Q, perm = perm, super = TRUE, constraints = rep(1, n))
    want <- api_constrained_reference(Q, matrix(1, 1, n))
    expect_lt(api_relative_error(marginal_variances(s), diag(want)), 1e-9)
  }
  # A 1 x 1 matrix stays a matrix on the way.
  s1 <- selinv(Matrix::Matrix(2, 1, 1, sparse = TRUE, doDiag = FALSE), super = TRUE)
  expect_equal(marginal_variances(update(s1, matrix(4, 1, 1))), 0.25)
  # Factorizations after the refusals still run.
  for (k in 1:20) expect_s4_class(Matrix::Cholesky(Q + Matrix::Diagonal(n), super = TRUE), "CHMfactor")
})

test_that("the caller's matrix is never read for a cached factor nor changed", {
  snapshot <- function(x) serialize(x, NULL)
  calls <- list(
    function(x) selinv(x),
    function(x) marginal_variances(x),
    function(x) selinv_matrix(x),
    function(x) selinv_entries(x, 1:3, 1:3),
    function(x) local_contractions(x, matrix(c(1, 1), 1), matrix(1, 1, 2), 1)
  )
  for (k in seq_along(calls)) {
    Q1 <- api_precision(k = 5)
    before <- snapshot(Q1)
    calls[[k]](Q1)
    expect_identical(snapshot(Q1), before, label = paste("call", k))
  }
  # A copy made after a call carries no factor of the old values...
  Q1 <- api_precision(k = 5)
  marginal_variances(Q1)
  Q2 <- Q1
  Q2@x <- 2 * Q1@x
  expect_equal(marginal_variances(Q2), diag(V) / 2, tolerance = 1e-12)
  # ...and a factor that Matrix cached in the user's object is never read.
  Q3 <- api_precision(k = 5)
  invisible(Matrix::Cholesky(Q3))
  expect_gt(length(Q3@factors), 0)
  Q3@x <- 2 * Q3@x
  expect_equal(marginal_variances(Q3), diag(V) / 2, tolerance = 1e-12)
  expect_equal(unname(marginal_variances(Matrix::Cholesky(Q))), unname(diag(V)), tolerance = 1e-12)
})

test_that("a pivoted factor's pivot is honoured, names included", {
  R <- chol(as.matrix(Q), pivot = TRUE)
  expect_false(identical(attr(R, "pivot"), seq_len(nrow(Q))))
  expect_equal(marginal_variances(R, factor = TRUE), diag(V), tolerance = 1e-12)
  expect_equal(marginal_variances(t(R), factor = TRUE), diag(V), tolerance = 1e-12)
  pairs <- api_pairs(Q)
  expect_equal(selinv_entries(R, pairs, factor = TRUE), V[pairs], tolerance = 1e-12)
  # Matrix's sparse chol() sets the attribute before version 1.6 (later
  # versions drop it, and with it any way to know the ordering).
  Rs <- Matrix::chol(Q, pivot = TRUE)
  if (!is.null(attr(Rs, "pivot")))
    expect_equal(marginal_variances(Rs, factor = TRUE), diag(V), tolerance = 1e-12)

  deficient <- suppressWarnings(chol(matrix(1, 3, 3), pivot = TRUE))
  expect_error(selinv(deficient, factor = TRUE), "pivoted factor of rank 1 < 3",
               class = "quorvane_singular_error")
  bad <- R
  attr(bad, "pivot") <- c(1, 1, 2)
  expect_error(selinv(bad, factor = TRUE), "has a \"pivot\" attribute that is not a permutation")
})

test_that("options are named arguments: the factorization's are honoured, strays refused", {
  expect_identical(selinv(Q, perm = FALSE)$position, seq_len(nrow(Q)))
  expect_false(identical(selinv(Q)$position, seq_len(nrow(Q))))
  expect_equal(marginal_variances(selinv(Q, perm = FALSE, super = TRUE)), diag(V),
               tolerance = 1e-12)
  cases <- list(
    list(quote(selinv(Q, pem = FALSE)), "unused argument 'pem'."),
    list(quote(selinv(Q, restrictions = matrix(1, 1, 25))), "unused argument 'restrictions'."),
    list(quote(selinv(Q, 1, 2, 3, NULL, NULL, 5)), "unused unnamed argument."),
    list(quote(selinv(Q, LDL = TRUE)), "'LDL' is not an option"),
    list(quote(marginal_variances(Q, perm = FALSE)),
         "unused argument 'perm': options of the factorization go to selinv()"),
    list(quote(selinv_entries(Q, 1, 1, super = TRUE, foo = 1)), "unused arguments 'super', 'foo'"),
    list(quote(selinv(Q, perm = NA)),
         "'perm' must be TRUE, FALSE or a permutation of 1..25 (an ordering p, for the factor of x[p, p]); it is NA."),
    list(quote(selinv(Q, super = "yes")), "'super' must be TRUE, FALSE or NA."),
    list(quote(marginal_variances(Q, factor = c(TRUE, FALSE))), "'factor' must be TRUE or FALSE."),
    list(quote(marginal_variances(selinv(Q), factor = TRUE)),
         "'factor' applies only when 'x' is not already a \"selinv\" object.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
})

test_that("bad factors and matrices get errors that say what is wrong, before any native call", {
  n <- nrow(Q)
  F_ldl <- Matrix::Cholesky(Q, LDL = TRUE, super = FALSE)
  indefinite <- suppressWarnings(Matrix::update(F_ldl, Q - 3 * Matrix::Diagonal(n)))
  L <- Matrix::t(Matrix::chol(Q))
  with_inf <- L
  with_inf@x[2] <- Inf
  with_na <- L
  with_na@x[3] <- NA
  no_diagonal <- Matrix::sparseMatrix(i = c(1, 3, 3, 3), j = c(1, 1, 2, 3), x = c(1, 1, 1, 1),
                                      triangular = TRUE)
  zero_diagonal <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 1, 2), x = c(1, 1, 0),
                                        triangular = TRUE)
  named <- as(Q, "generalMatrix")
  dimnames(named) <- list(paste0("r", 1:n), paste0("c", 1:n))
  twice <- Q
  dimnames(twice) <- list(rep("a", n), rep("a", n))
  unnamed_one <- Q
  dimnames(unnamed_one) <- list(c("", paste0("v", 2:n)), c("", paste0("v", 2:n)))
  cases <- list(
    list(quote(selinv(indefinite)), "quorvane_not_positive_definite_error",
         "'x' is an LDL' factor with a diagonal D that is not positive"),
    list(quote(selinv(Q - 3 * Matrix::Diagonal(n))), "quorvane_not_positive_definite_error",
         "'x' is not positive definite: its Cholesky factorization failed."),
    list(quote(selinv(with_inf, factor = TRUE)), "quorvane_argument_error",
         "'x' (a Cholesky factor) has entries that are not finite."),
    list(quote(selinv(with_na, factor = TRUE)), "quorvane_argument_error",
         "'x' (a Cholesky factor) has entries that are not finite."),
    list(quote(selinv(no_diagonal, factor = TRUE)), "quorvane_argument_error",
         "column 2 has none."),
    list(quote(selinv(zero_diagonal, factor = TRUE)), "quorvane_argument_error",
         "column 2 has a diagonal entry <= 0."),
    list(quote(selinv(named)), "quorvane_argument_error",
         "'x' has row names that differ from its column names"),
    list(quote(selinv(as.matrix(named))), "quorvane_argument_error",
         "'x' has row names that differ from its column names"),
    list(quote(selinv_entries(twice, "a", "a")), "quorvane_argument_error",
         "'i' holds names but the matrix's dimnames are not unique"),
    list(quote(selinv_entries(unnamed_one, "v2", "v2")), "quorvane_argument_error",
         "'i' holds names but the matrix's dimnames are not unique"),
    list(quote(selinv(Matrix::Diagonal(60001))), "quorvane_cap_error",
         "'x' has 60,001 rows and columns, more than the dimension cap of 60,000. See selinv_caps().")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]],
                 label = deparse(case[[1]]))
  }
})

test_that("a lower triangle above the fill cap is refused before factoring", {
  # 251 diagonals of a 60,000 x 60,000 band: 15,028,625 stored entries.
  B <- Matrix::bandSparse(60000, k = -(0:250), symmetric = TRUE,
                          diagonals = lapply(0:250, function(k) rep(if (k == 0) 300 else -1, 60000 - k)))
  expect_error(selinv(B), class = "quorvane_cap_error",
               "'x' has 15,028,625 entries in its lower triangle, more than the fill cap of 15,000,000 entries for its factor. See selinv_caps().",
               fixed = TRUE)
})

test_that("a matrix gives the bits of its own Cholesky factor, whichever triangle it stores", {
  for (uplo in c("U", "L")) {
    Q <- as(Matrix::forceSymmetric(api_precision(k = 12), uplo = uplo), "CsparseMatrix")
    F <- Matrix::Cholesky(Q, perm = TRUE, LDL = FALSE, super = FALSE)
    expect_identical(unname(marginal_variances(Q)), unname(marginal_variances(F)), label = uplo)
  }
})
