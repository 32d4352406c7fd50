# combination_variances(): diag(A Sigma A') against the dense answer, and
# its refusals. Each row is read from the selected inverse, from a sparse
# forward solve with the factor, or from a new factorization with the rows'
# pairs added to the pattern, whichever is predicted to be the cheapest.
# Every route gives diag(A Sigma A') to rounding; these tests hold each
# route, and the choice between them, to the dense answer and to the others.

models <- list(lattice = api_precision(), random = crossprod_spd(), car = us_car())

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

k <- 30
lattice <- lattice_precision(c(k, k))
n <- nrow(lattice)
cell <- matrix(seq_len(n), k, k)
V <- solve(as.matrix(lattice))

# Rows of three coordinates of a lattice cell (two of them diagonal to each
# other, a pair that is off the matrix's pattern and often off the factor's),
# and rows of three coordinates anywhere.
cell_rows <- function(m, seed) {
  set.seed(seed)
  r <- sample.int(k - 1, m, TRUE)
  c <- sample.int(k - 1, m, TRUE)
  Matrix::sparseMatrix(i = rep(seq_len(m), 3),
                       j = c(cell[cbind(r, c)], cell[cbind(r + 1, c)], cell[cbind(r, c + 1)]),
                       x = runif(3 * m, 0.1, 1), dims = c(m, n))
}
far_rows <- function(m, seed) {
  set.seed(seed)
  Matrix::sparseMatrix(i = rep(seq_len(m), 3), j = as.vector(replicate(m, sample.int(n, 3))),
                       x = rnorm(3 * m), dims = c(m, n))
}
dense_variances <- function(A, Sigma = V) rowSums((as.matrix(A) %*% Sigma) * as.matrix(A))

test_that("every route gives diag(A Sigma A') to rounding, and so do the choices between them", {
  A <- rbind(cell_rows(400, 1), far_rows(60, 2))
  want <- dense_variances(A)
  s <- selinv(lattice)
  # The choice (a refactorization for the cell rows, solves for the rest),
  # from the object and from the matrix.
  expect_lt(api_relative_error(combination_variances(s, A), want), 1e-13)
  expect_lt(api_relative_error(combination_variances(lattice, A), want), 1e-13)
  # The selected inverse of a pattern that covers the cell rows, and the
  # solves alone, row by row against each other.
  covered <- selinv(lattice, pattern = Matrix::crossprod(A[1:400, ]))
  entries <- combination_variances(covered, A[1:400, ])
  At <- as(Matrix::t(A), "generalMatrix")
  solves <- Quorvane:::solved_variances(s, At, seq_len(nrow(A)))
  expect_lt(max(abs(entries - solves[1:400]) / solves[1:400]), 1e-13)
  expect_lt(max(abs(solves - want) / want), 1e-13)
  # Solves in blocks of two rows give the same bits as in one block.
  expect_identical(Quorvane:::solved_variances(s, At, 1:9, block = 2L),
                   Quorvane:::solved_variances(s, At, 1:9))
})

test_that("a refactorization is chosen when the solves would cost more, and never for far pairs", {
  s <- selinv(lattice)
  At <- function(A) as(Matrix::t(A), "generalMatrix")
  choice <- function(A, object = s) {
    rows <- seq_len(nrow(A))
    Quorvane:::refactorization_if_cheaper(object, At(A), rows, NULL)
  }
  # 400 cell rows: their solves cost about ten times the recurrence's
  # products; the refactorization covers every one of them.
  many <- cell_rows(400, 3)
  off <- which(!vapply(seq_len(400), function(r) {
    j <- which(many[r, ] != 0)
    all(Quorvane:::on_factor_pattern(s, rep(j, each = 3), rep(j, 3)))
  }, TRUE))
  chosen <- choice(many[off, ])
  expect_false(is.null(chosen))
  expect_identical(chosen$rows, seq_along(off))
  # Below the rows worth weighing, and for pairs far apart, the solves.
  expect_null(choice(many[off[1:10], ]))
  expect_null(choice(far_rows(200, 4)))
  # Objects without the matrix: built from a factor, or under constraints.
  expect_null(choice(many[off, ], selinv(Matrix::Cholesky(lattice))))
  expect_null(choice(many[off, ], selinv(lattice, constraints = rep(1, n))))
})

test_that("from a matrix, sqrt(n) rows with near pairs off its pattern are factored with them", {
  # 30 rows (sqrt(900)) with a diagonal pair each: the matrix is factored
  # once, with those pairs; 29 do not pay for it.
  A <- cell_rows(200, 5)
  diagonal <- which(vapply(seq_len(200), function(r) {
    j <- which(A[r, ] != 0)
    any(lattice[cbind(j, c(j[-1], j[1]))] == 0)
  }, TRUE))
  build <- function(rows) {
    s <- Quorvane:::combination_object(lattice, A[rows, ], FALSE, NULL, NULL)
    if (is.null(s$analysis$added)) 0L else s$analysis$added
  }
  expect_gt(build(diagonal[1:30]), 0L)
  expect_identical(build(diagonal[1:29]), 0L)
  expect_lt(api_relative_error(combination_variances(lattice, A[diagonal[1:30], ]),
                               dense_variances(A[diagonal[1:30], ])), 1e-13)
})

test_that("objects of every kind answer by the route open to them, and are left as they were", {
  A <- rbind(cell_rows(300, 6), far_rows(40, 7))
  rownames(A) <- paste0("row", seq_len(nrow(A)))
  named <- lattice
  dimnames(named) <- list(paste0("v", 1:n), paste0("v", 1:n))
  colnames(A) <- rownames(named)
  want <- dense_variances(A)
  # A factor carries no names: its combinations carry row names only.
  unnamed <- A
  dimnames(unnamed) <- list(rownames(A), NULL)
  set.seed(8)
  p <- sample(n)
  objects <- list(plain = selinv(named), ordered = selinv(named, perm = p),
                  supernodal = selinv(named, super = TRUE), factor = selinv(Matrix::Cholesky(lattice)),
                  pattern = selinv(named, pattern = cbind(1:5, 6:10)))
  for (name in names(objects)) {
    s <- objects[[name]]
    before <- serialize(s, NULL)
    v <- combination_variances(s, if (name == "factor") unnamed else A)
    expect_identical(names(v), rownames(A), label = name)
    expect_lt(api_relative_error(unname(v), unname(want)), 1e-13, label = name)
    expect_identical(serialize(s, NULL), before, label = name)
  }
  # Under constraints, the solves with the low-rank part.
  Qi <- lattice_precision(c(k, k), shift = 0)
  sc <- selinv(Qi, constraints = rep(1, n))
  want_c <- dense_variances(A, api_constrained_reference(Qi, matrix(1, 1, n)))
  expect_lt(api_relative_error(unname(combination_variances(sc, unnamed)), unname(want_c)), 1e-10)
})

test_that("short rows are read slot by slot, in one query, beside the other routes", {
  # Rows of 1, 2, 3 and 5 coordinates of a lattice cell or its neighbour,
  # rows longer than the short ones, an empty row and stored zeros.
  set.seed(9)
  m <- 200L
  r <- sample.int(k - 2, m, TRUE)
  cc <- sample.int(k - 2, m, TRUE)
  nodes <- cbind(cell[cbind(r, cc)], cell[cbind(r + 1, cc)], cell[cbind(r, cc + 1)],
                 cell[cbind(r + 1, cc + 1)], cell[cbind(r + 2, cc)])
  size <- rep_len(c(1L, 2L, 3L, 5L), m)
  short <- Matrix::sparseMatrix(i = rep(seq_len(m), size),
                                j = unlist(lapply(seq_len(m), function(q) nodes[q, seq_len(size[q])])),
                                x = runif(sum(size), 0.1, 1), dims = c(m, n))
  long <- Matrix::sparseMatrix(i = rep(1:3, each = 40), j = as.vector(replicate(3, sample.int(n, 40))),
                               x = rnorm(120), dims = c(3, n))
  A <- rbind(short, long, Matrix::sparseMatrix(i = integer(0), j = integer(0), dims = c(1, n)))
  rownames(A) <- paste0("a", seq_len(nrow(A)))
  covered <- selinv(lattice, pattern = Matrix::crossprod(short))
  want <- dense_variances(A)
  At <- as(Matrix::t(A), "generalMatrix")
  taken <- Quorvane:::short_row_variances(covered, At)
  expect_identical(taken$rest, m + 1:4)
  expect_lt(max(abs(taken$v[1:m] - want[1:m]) / want[1:m]), 1e-13)
  v <- combination_variances(covered, A)
  expect_identical(names(v), rownames(A))
  expect_lt(api_relative_error(unname(v), unname(want)), 1e-13)
  expect_identical(v[["a204"]], 0)
  # Rows of one count alone, in order.
  three <- short[size == 3L, ]
  expect_lt(api_relative_error(combination_variances(covered, three), dense_variances(three)), 1e-13)
  # A stored zero adds nothing where its pairs are on the pattern; where
  # they are not, the routes below drop it first.
  zeroed <- three
  zeroed@x[c(1, 5)] <- 0
  expect_lt(api_relative_error(combination_variances(covered, zeroed), dense_variances(zeroed)), 1e-13)
  far <- rbind(three, Matrix::sparseMatrix(i = c(1, 1), j = c(1, n), x = c(1, 0), dims = c(1, n)))
  expect_lt(api_relative_error(combination_variances(covered, far), dense_variances(far)), 1e-13)
  # Pairs off the factor's pattern: the short rows take the other routes.
  s <- selinv(lattice)
  expect_identical(Quorvane:::short_row_variances(s, At)$rest, seq_len(nrow(A)))
  expect_lt(api_relative_error(combination_variances(s, A), want), 1e-13)
})
