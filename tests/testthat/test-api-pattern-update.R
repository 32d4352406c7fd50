# Extra positions in the pattern (selinv(pattern = )) and refactoring at new
# parameter values (update()), against the dense inverse on small models, and
# their refusals.

models <- list(lattice = api_precision(), random = crossprod_spd(), car = us_car())

test_that("positions added with 'pattern' are answered, in every form and factorization", {
  for (model in names(models)) {
    Q <- models[[model]]
    n <- nrow(Q)
    V <- solve(as.matrix(Q))
    off <- off_pattern_pairs(selinv(Q))[1:4, ]
    sparse <- Matrix::sparseMatrix(i = off[, 2], j = off[, 1], dims = c(n, n))  # upper, pattern
    forms <- list(pairs = off, sparse = sparse, numeric_sparse = sparse * 1)
    if (!is.null(rownames(Q)))
      forms$names <- cbind(rownames(Q)[off[, 1]], rownames(Q)[off[, 2]])
    for (form in names(forms)) for (super in c(FALSE, TRUE)) for (perm in c(TRUE, FALSE)) {
      label <- paste(model, form, super, perm)
      sp <- selinv(Q, pattern = forms[[form]], super = super, perm = perm)
      expect_equal(selinv_entries(sp, off), V[off], tolerance = 1e-12, label = label)
      expect_equal(marginal_variances(sp), diag(V), tolerance = 1e-12, label = label)
    }
    expect_output(print(selinv(Q, pattern = off)), "including 4 positions added with 'pattern'", fixed = TRUE)
    # Positions already stored change nothing.
    on <- api_pairs(Q)
    expect_identical(selinv(Q, pattern = on)$x, selinv(Q)$x, label = model)
    expect_identical(selinv(Q, pattern = on)$analysis$added, 0L)
  }
  # A chain in its own ordering: the factor's value at the added corner is
  # exactly zero, and the position must still be kept.
  chain <- Matrix::bandSparse(8, k = 0:1, diagonals = list(rep(2.5, 8), rep(-1, 7)), symmetric = TRUE)
  for (super in c(FALSE, TRUE)) {
    sc <- selinv(chain, pattern = cbind(8, 1), perm = FALSE, super = super)
    expect_equal(selinv_entries(sc, 8, 1), solve(as.matrix(chain))[8, 1], tolerance = 1e-12)
    expect_identical(update(sc, 2 * chain)$p, sc$p)
    expect_equal(selinv_entries(update(sc, 2 * chain), 8, 1), solve(as.matrix(chain))[8, 1] / 2,
                 tolerance = 1e-12)
  }
})

test_that("'pattern' is refused for factors and when it is malformed", {
  Q <- models$lattice
  F <- Matrix::Cholesky(Q)
  cases <- list(
    list(quote(selinv(F, pattern = cbind(1, 2))),
         "'pattern' applies only when 'x' is a matrix to be factored: a factor's pattern was fixed when it was factored. Pass the matrix with 'pattern' instead."),
    list(quote(selinv(Matrix::t(Matrix::chol(Q)), factor = TRUE, pattern = cbind(1, 2))),
         "'pattern' applies only when 'x' is a matrix to be factored"),
    list(quote(selinv(Q, pattern = Matrix::Diagonal(35))),
         "'pattern' is a 35 x 35 matrix; it must be 36 x 36, like 'x'."),
    list(quote(selinv(Q, pattern = cbind(1, 2, 3))),
         "'pattern' must be a sparse n x n Matrix whose stored entries are the positions to add, or a two-column matrix of (row, column) pairs."),
    list(quote(selinv(Q, pattern = list(1, 2))), "'pattern' must be a sparse n x n Matrix"),
    list(quote(selinv(Q, pattern = cbind(1, 37))), "'pattern' must hold whole numbers from 1 to 36."),
    list(quote(selinv(Q, pattern = cbind("v1", "w2"))),
         "'pattern' holds names that are not among the matrix's dimnames.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
})

test_that("update() gives the inverse at the new values and leaves every input as it was", {
  snapshot <- function(x) serialize(x, NULL)
  for (model in names(models)) {
    Q <- models[[model]]
    n <- nrow(Q)
    off <- off_pattern_pairs(selinv(Q))[1:3, ]
    # New parameter values on the same pattern: a scale and a diagonal shift.
    Q2 <- 3 * Q + Matrix::Diagonal(n, 0.5)
    V2 <- solve(as.matrix(Q2))
    for (super in c(FALSE, TRUE)) {
      label <- paste(model, super)
      s <- selinv(Q, pattern = off, super = super)
      before <- snapshot(s)
      before_Q2 <- snapshot(Q2)
      u <- update(s, Q2)
      expect_identical(snapshot(s), before, label = label)
      expect_identical(snapshot(Q2), before_Q2, label = label)
      expect_equal(marginal_variances(u), diag(V2), tolerance = 1e-12, label = label)
      expect_equal(selinv_entries(u, off), V2[off], tolerance = 1e-12, label = label)
      expect_identical(u$position, s$position)
      # The supernodal refactorization repeats a first factorization's
      # arithmetic, bit for bit.
      if (super) expect_identical(u$x, selinv(Q2, pattern = off, super = TRUE)$x, label = label)
      # Updates chain, and an unnamed matrix keeps the object's names.
      uu <- update(u, unname(as.matrix(Q)))
      expect_equal(marginal_variances(uu), marginal_variances(s), tolerance = 1e-12, label = label)
    }
  }
  # A new value that zeroes entries (rho = 0 leaves the diagonal only) keeps
  # the factor's pattern and the added positions.
  Q <- us_car()
  off <- off_pattern_pairs(selinv(Q))[1:3, ]
  s <- selinv(Q, pattern = off)
  D <- us_car(rho = 0)
  D <- Matrix::Diagonal(x = Matrix::diag(D))
  u <- update(s, D)
  expect_identical(u$p, s$p)
  expect_identical(u$i, s$i)
  expect_equal(marginal_variances(u), 1 / Matrix::diag(D), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(selinv_entries(u, off), rep(0, 3))
})

test_that("update() refuses other matrices and objects built from factors, saying why", {
  Q <- models$lattice
  n <- nrow(Q)
  s <- selinv(Q)
  from_factor <- selinv(Matrix::Cholesky(Q))
  off <- off_pattern_pairs(s)
  wider <- Q + random_symmetric(off[1:2, , drop = FALSE], n)
  renamed <- Q
  dimnames(renamed) <- list(paste0("w", 1:n), paste0("w", 1:n))
  cases <- list(
    list(quote(update(from_factor, Q)),
         "'object' was built from a factor, whose pattern was fixed when it was factored and whose matrix it does not hold: refactor that matrix with Matrix::update() and pass the new factor to selinv(), or build 'object' from the matrix itself."),
    list(quote(update(selinv(Matrix::t(Matrix::chol(Q)), factor = TRUE), Q)),
         "'object' was built from a factor"),
    list(quote(update(s, Q[-1, -1])),
         "'x' is 35 x 35 but 'object' was built from a 36 x 36 matrix: update() needs the same matrix at new parameter values."),
    list(quote(update(s, wider)),
         "'x' has 2 non-zero entries in its lower triangle outside the pattern that 'object' was factored with: update() reuses that pattern, so call selinv() on the new matrix instead (with 'pattern' for the new positions)."),
    list(quote(update(s, Matrix::Cholesky(Q))),
         "'x' must be the matrix at the new parameter values, not a factor or a \"selinv\" object."),
    list(quote(update(s, s)),
         "'x' must be the matrix at the new parameter values, not a factor or a \"selinv\" object."),
    list(quote(update(s, "Q")), "'x' must be the matrix at the new parameter values (a dsCMatrix"),
    list(quote(update(s)), "'x' is missing: pass the matrix at the new parameter values."),
    list(quote(update(s, Q, perm = FALSE)),
         "unused argument 'perm': update() takes the matrix at the new parameter values only."),
    list(quote(update(s, renamed)),
         "'x' has dimnames that differ from the names of the matrix 'object' was built from: give them in that order, or drop them.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
  expect_error(update(s, Q - 5 * Matrix::Diagonal(n)),
               "'x' is not positive definite: its Cholesky factorization failed.", fixed = TRUE,
               class = "quorvane_not_positive_definite_error")
})

test_that("update()'s refusals of the new matrix itself name the user's call", {
  Q <- models$lattice
  n <- nrow(Q)
  s <- selinv(Q)
  nan <- Q
  nan[2, 2] <- NaN
  asymmetric <- as(Q, "generalMatrix")
  asymmetric[2, 1] <- asymmetric[2, 1] + 1
  two_names <- as.matrix(Q)
  dimnames(two_names) <- list(paste0("r", 1:n), paste0("c", 1:n))
  renamed <- Q
  dimnames(renamed) <- list(paste0("w", 1:n), paste0("w", 1:n))
  text <- matrix("1", n, n)
  # Each bad matrix is passed as Q2, so that the call names what the user typed.
  cases <- list(
    list(nan, "'x' must have finite entries."),
    list(asymmetric, "'x' must be symmetric"),
    list(two_names, "'x' has row names that differ from its column names"),
    list(renamed, "'x' has dimnames that differ from the names of the matrix 'object' was built from"),
    list(text, "'x' must be a numeric matrix")
  )
  for (case in cases) {
    Q2 <- case[[1]]
    err <- expect_error(update(s, Q2), case[[2]], fixed = TRUE, class = "quorvane_error")
    expect_identical(conditionCall(err), quote(update(s, Q2)), label = case[[2]])
  }
})
