# Every object states the relative accuracy of its entries, and a matrix is
# refused only when that estimate passes the documented limit, whatever the
# ordering. The families here are those where conditioning, not the model,
# limits the digits: a vague coordinate and nearly dependent constraints.

test_that("the estimate follows a vague coordinate's conditioning in either ordering", {
  # The elimination order is the matrix's own (perm = FALSE), so that
  # "first" and "last" are what the factor does whatever ordering a Matrix
  # version's CHOLMOD would choose.
  for (first in c(FALSE, TRUE)) for (k in c(10, 17, 24)) {
    m <- vague_intercept(2^-k, first = first)
    s <- selinv(m$Q, perm = FALSE)
    err <- worst_entry_error(s, m$S)
    label <- sprintf("delta = 2^-%d, intercept %s", k, if (first) "first" else "last")
    # Never below the error; above it by at most the factor the help states
    # when the vague coordinate is eliminated last. Eliminated first, its
    # column carries the conditioning without passing it on, and the
    # estimate overstates the error (40 to 270 times on this model).
    expect_gte(s$accuracy, err, label = label)
    if (!first) expect_lte(s$accuracy, 20 * err, label = label)
  }
  # Past the limit both orderings are refused, by the same rule and message.
  for (first in c(FALSE, TRUE)) {
    m <- vague_intercept(2^-30, first = first)
    expect_error(selinv(m$Q), class = "quorvane_accuracy_error")
    expect_error(selinv(m$Q), "give it a proper prior, or constrain it", fixed = TRUE)
  }
})

test_that("print() states the estimate of every object", {
  out <- capture.output(print(selinv(vague_intercept(2^-17)$Q)))
  expect_match(out, "entries accurate to about 4e-08 of their own size (estimated)",
               fixed = TRUE, all = FALSE)
})

test_that("nearly dependent constraint rows are answered to the accuracy they state", {
  n <- 400L
  Q <- cr_rw2_precision(n)
  A <- rbind(1, seq_len(n))
  v <- marginal_variances(selinv(Q, constraints = A))
  # The same row space, spanned by rows that differ by a factor m.
  for (m in c(1e5, 1e6, 1e7)) {
    s <- selinv(Q, constraints = matrix(c(1, 0, m, 1), 2) %*% A)
    err <- max(abs(marginal_variances(s) - v) / v)
    expect_gte(s$accuracy, err, label = sprintf("m = %g", m))
    expect_lte(s$accuracy, 20 * err, label = sprintf("m = %g", m))
  }
})

test_that("the estimate bounds the error of an RW2 factored in shuffled orders", {
  # Pinned at both ends, an RW2 in its band order keeps nearly every digit
  # the condition allows; in any shuffled order it loses about 20 times
  # more, whatever the factor's longest column, which the count of terms
  # alone did not see (680 coordinates: 1.03e-6 off where the object stated
  # 1.9e-7). The closed form keeps about 30 digits.
  n <- 400L
  Q <- cr_rw2_precision(n)
  A <- cr_unit_rows(n, c(1L, n))
  inner <- 2:(n - 1L)
  want <- cr_rw2_pinned_ends(n)
  set.seed(551177)
  for (trial in 1:4) {
    p <- if (trial == 1L) seq_len(n) else sample(n)
    s <- selinv(Q, constraints = A, perm = if (trial == 1L) FALSE else p)
    Tm <- as(selinv_matrix(s), "TsparseMatrix")
    i <- Tm@i + 1L
    j <- Tm@j + 1L
    free <- i %in% inner & j %in% inner
    i <- i[free]
    j <- j[free]
    scale <- sqrt(want(i, i) * want(j, j))
    err <- max(abs(Tm@x[free] - want(i, j)) / scale)
    label <- sprintf("%s order", if (trial == 1L) "band" else paste("shuffled", trial))
    expect_gte(s$accuracy, err, label = label)
    # Measured, not guessed: the band order keeps its small estimate.
    expect_lte(s$accuracy, 20 * err, label = label)
  }
})

test_that("the product that the measurement takes is exact to one rounding, rows of any length", {
  # Terms of 2^60 that cancel leave the small ones, which a double sum loses;
  # rows of 1 to 7 entries exercise the pairwise reduction's odd counts.
  set.seed(7)
  n <- 7L
  Qd <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(i)) if (j == i || runif(1) < 0.7)
    Qd[i, j] <- Qd[j, i] <- sample(c(2^60, -2^60, 3, -5, 0.75), 1L)
  diag(Qd)[diag(Qd) == 0] <- 1
  Q <- as(Matrix::forceSymmetric(Matrix::Matrix(Qd, sparse = TRUE), uplo = "L"), "CsparseMatrix")
  u <- c(1, -1, 3, 1, -7, 0.5, 2)
  exact <- vapply(seq_len(n), function(i) dd_value(dd_sum(dd_two_prod(Qd[i, ], u))), 0)
  expect_identical(Quorvane:::product_dd(Q, u), exact)
  expect_false(identical(as.vector(Qd %*% u), exact))
})
