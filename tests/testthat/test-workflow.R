# The model-fitting workflow: trace terms, variances of linear combinations,
# extra positions in the pattern and refactoring at new parameter values,
# each against the dense inverse on small models.

# A random sparse symmetric positive-definite matrix, B'B + I (unlike
# helper-common.R's random_spd, not diagonally dominant).
crossprod_spd <- function(n = 30, density = 0.08, seed = 5) {
  set.seed(seed)
  B <- Matrix::rsparsematrix(n, n, density)
  as(Matrix::forceSymmetric(Matrix::crossprod(B) + Matrix::Diagonal(n)), "CsparseMatrix")
}

# A proper CAR precision D - rho W on the first m US counties that have a
# neighbour among them, named by county number.
us_car <- function(m = 250, rho = 0.9) {
  e <- new.env()
  utils::data(USCounties, package = "Matrix", envir = e)
  W <- e$USCounties[1:m, 1:m]
  keep <- Matrix::rowSums(W) > 0
  W <- W[keep, keep]
  Q <- as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - rho * W), "CsparseMatrix")
  nm <- paste0("county", which(keep))
  dimnames(Q) <- list(nm, nm)
  Q
}

models <- list(lattice = api_precision(), random = crossprod_spd(), car = us_car())

# A symmetric matrix with random values on the given (row, column) pairs.
random_symmetric <- function(pairs, n, seed = 1) {
  set.seed(seed)
  lower <- unique(cbind(pmax(pairs[, 1], pairs[, 2]), pmin(pairs[, 1], pairs[, 2])))
  Matrix::sparseMatrix(i = lower[, 1], j = lower[, 2], x = rnorm(nrow(lower)),
                       dims = c(n, n), symmetric = TRUE)
}

# Pairs that the selected inverse of 's' does not hold.
off_pattern_pairs <- function(s) {
  S <- as.matrix(selinv_matrix(s))
  which(S == 0 & row(S) > col(S), arr.ind = TRUE)
}

test_that("trace products equal the dense trace, for one matrix or a named list, in any form", {
  for (model in names(models)) {
    Q <- models[[model]]
    n <- nrow(Q)
    V <- solve(as.matrix(Q))
    s <- selinv(Q)
    # A matrix on the factor's pattern that is not on Q's.
    on_factor <- random_symmetric(api_pairs(selinv_matrix(s)), n)
    dimnames(on_factor) <- dimnames(Q)
    Bs <- list(Q = Q, factor_pattern = on_factor, diagonal = Matrix::Diagonal(x = seq_len(n)))
    dense <- vapply(Bs, function(B) sum(V * as.matrix(B)), 0)
    expect_equal(trace_product(s, Bs), dense, tolerance = 1e-12, label = model)
    # tr(Q^-1 Q) = n: the trace term of d/dtau log det(tau Q) = n / tau.
    expect_equal(trace_product(Q, Q), n, tolerance = 1e-12, label = model)
    B <- Bs$factor_pattern
    forms <- list(lower = B, upper = Matrix::forceSymmetric(B, uplo = "U"),
                  general = as(B, "generalMatrix"), base = as.matrix(B),
                  with_zeros = B + 0 * Matrix::Diagonal(n))
    for (form in names(forms)) {
      expect_equal(trace_product(s, forms[[form]]), dense[["factor_pattern"]], tolerance = 1e-12,
                   label = paste(model, form))
    }
  }
  expect_null(names(trace_product(s, Q)))
  expect_identical(trace_product(s, list()), setNames(numeric(0), NULL))
})

test_that("trace products refuse a B off the pattern, of the wrong size or not symmetric", {
  Q <- models$lattice
  s <- selinv(Q)
  off <- off_pattern_pairs(s)
  B_off <- random_symmetric(rbind(off[1:3, ], c(1, 1)), nrow(Q))
  general <- as(Q, "generalMatrix")
  general[1, 2] <- 5
  shuffled <- Q
  dimnames(shuffled) <- rev(list(rev(rownames(Q)), rev(rownames(Q))))
  cases <- list(
    list(quote(trace_product(s, B_off)),
         "'B' has 3 entries in its lower triangle outside the factor's pattern: add those positions with selinv(Q, pattern = B)."),
    list(quote(trace_product(s, list(Q, B_off))),
         "'B[[2]]' has 3 entries in its lower triangle outside the factor's pattern"),
    list(quote(trace_product(s, Q[-1, -1])), "'B' is 35 x 35; it must be 36 x 36, like the matrix."),
    list(quote(trace_product(s, general)),
         "'B' must be symmetric (for a matrix given by one triangle, use Matrix::forceSymmetric())."),
    list(quote(trace_product(s, Matrix::tril(Q))),
         "'B' must be symmetric (for a matrix given by one triangle, use Matrix::forceSymmetric())."),
    list(quote(trace_product(s, "Q")), "'B' must be a numeric matrix (a dsCMatrix, say)."),
    list(quote(trace_product(s, list(Q, Q != 0))), "'B[[2]]' must be a numeric matrix"),
    list(quote(trace_product(s, Q * NA)), "'B' must have finite entries."),
    list(quote(trace_product(s, shuffled)),
         "'B' has row names that differ from the matrix's names: give them in that order, or drop them."),
    list(quote(trace_product(s, Q, perm = FALSE)),
         "unused argument 'perm': options of the factorization go to selinv(), whose result this function takes.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
})

test_that("combination variances equal diag(A Sigma A') by entries, by solves and mixed", {
  for (model in names(models)) {
    Q <- models[[model]]
    n <- nrow(Q)
    V <- solve(as.matrix(Q))
    s <- selinv(Q)
    set.seed(7)
    # Projector rows: a coordinate and two of its neighbours in Q (some
    # triples on the factor's pattern, some not), one single-coordinate row,
    # an empty row, and aggregate rows over many coordinates.
    nb <- api_pairs(Q)
    nb <- nb[nb[, 1] != nb[, 2], ]
    triples <- t(vapply(sample(unique(nb[, 1]), 12), function(k) {
      c(k, sample(nb[nb[, 1] == k, 2], 2, replace = TRUE))
    }, integer(3)))
    rows <- nrow(triples)
    A <- Matrix::sparseMatrix(i = c(rep(seq_len(rows), 3), rows + 1, rep(rows + 3, n), rep(rows + 4, n %/% 2)),
                              j = c(triples, 1, seq_len(n), sample(n, n %/% 2)),
                              x = c(runif(3 * rows), 2, rep(1 / n, n), rnorm(n %/% 2)),
                              dims = c(rows + 4, n))
    rownames(A) <- paste0("obs", seq_len(nrow(A)))
    dense <- diag(as.matrix(A) %*% V %*% t(as.matrix(A)))
    expect_equal(combination_variances(s, A), dense, tolerance = 1e-12, label = model)
    expect_equal(unname(combination_variances(Q, as.matrix(A))), unname(dense), tolerance = 1e-12,
                 label = paste(model, "dense A"))
    expect_identical(combination_variances(s, A)[["obs14"]], 0)

    # The solves route in blocks smaller than the number of rows.
    At <- as(Matrix::t(A), "generalMatrix")
    some <- c(1L, 3L, 4L, rows + 3L, rows + 4L)
    expect_equal(Quorvane:::solved_variances(s, At, some, block = 2L), unname(dense[some]),
                 tolerance = 1e-12, label = paste(model, "blocks"))
    # Groups of rows within a small pair budget cover every candidate, in
    # order; a row with more pairs than the budget goes to the solves.
    routes <- Quorvane:::variance_routes(s, At, budget = 6)
    expect_gt(length(routes$entries), 1L)
    expect_identical(unlist(routes$entries), Quorvane:::variance_routes(s, At)$entries[[1]])
    three_or_more <- which(diff(At@p) >= 3L)
    expect_true(all(three_or_more %in% Quorvane:::variance_routes(s, At, budget = 5)$solves))
  }
})

test_that("combination variances refuse matrices of the wrong shape or kind", {
  Q <- models$lattice
  s <- selinv(Q)
  named <- Matrix::Matrix(0, 1, 36, sparse = TRUE, dimnames = list(NULL, rev(rownames(Q))))
  cases <- list(
    list(quote(combination_variances(s, rep(1, 36))),
         "'A' must be a numeric matrix with one row per combination and one column per coordinate (for a single combination a, pass matrix(a, nrow = 1))."),
    list(quote(combination_variances(s, matrix("a", 1, 36))), "'A' must be a numeric matrix"),
    list(quote(combination_variances(s, matrix(1, 2, 35))),
         "'A' has 35 columns; it must have one per coordinate (36)."),
    list(quote(combination_variances(s, matrix(c(1, Inf), 2, 36))), "'A' must have finite entries."),
    list(quote(combination_variances(s, named)),
         "'A' has column names that differ from the matrix's names: give them in that order, or drop them."),
    list(quote(combination_variances(s, matrix(1, 1, 36), super = TRUE)), "unused argument 'super'")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
})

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
    rw2 = list(Q = api_rw(40, 2), A = rbind(1, 1:40))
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
