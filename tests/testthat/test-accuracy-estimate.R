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
