inverse_of <- function(f) native_inverse(f$col_ptr, f$row_ind, f$values)

test_that("the worked example gives its exact inverse and work report", {
  res <- inverse_of(worked_factor)
  expect_identical(names(res), c("x", "dimension", "factor_entries", "inner_products",
                                 "value_bytes"))
  expect_identical(res$x, c(0.75, 1, 2, -2, 4))
  expect_identical(res$dimension, 3L)
  expect_identical(res$factor_entries, 5)
  expect_identical(res$inner_products, 2)
  expect_identical(res$value_bytes, 40)
  expect_null(attributes(res$x))
  expect_identical(names(attributes(res)), "names")
})

test_that("one-column and diagonal factors give (1/d)/d", {
  expect_identical(inverse_of(list(col_ptr = 0:1, row_ind = 0L, values = 4)),
                   list(x = 0.0625, dimension = 1L, factor_entries = 1, inner_products = 0,
                        value_bytes = 8))
  d <- c(3, 0.7, 1e-3, 11)
  res <- inverse_of(list(col_ptr = 0:4, row_ind = 0:3, values = d))
  expect_identical(res$x, (1 / d) / d)
})

test_that("sums are accumulated in extended precision and rounded once", {
  skip_if(selinv_platform()[["long_double_mantissa"]] < 64, "needs the 80-bit extended type")
  # L = [1 0; l I] with l = (1, 2^-27 x 8) and the identity block stored dense
  # (with zeros) so that the pattern is complete. S(0,0) = 1 + |l|^2 = 2 + 2^-51
  # exactly; a double running sum loses every 2^-54 term and gives 2.
  m <- 9L
  f <- dense_lower(m + 1L)
  f$values[2:(m + 1)] <- c(1, rep(2^-27, 8))
  res <- inverse_of(f)
  expect_identical(res$x[1], 2 + 2^-51)
  expect_identical(res$x[2:(m + 1)], -c(1, rep(2^-27, 8)))
  expect_identical(res$inner_products, sum((m:0)^2))
})

test_that("the inverse matches the dense inverse on the factor's pattern", {
  cases <- list(lattice = lattice_precision(12, diagonal = "constant", uplo = "U"), sparse = random_spd(150, 0.02, 1),
                denser = random_spd(60, 0.15, 2))
  for (A in cases) {
    f <- cholesky_arrays(A)
    res <- inverse_of(f)
    expect_equal(res$x, dense_selected_inverse(f), tolerance = 1e-12)
    expect_identical(res$inner_products, sum((diff(f$col_ptr) - 1)^2))
    # The result describes a valid matrix on the same pattern.
    expect_identical(native_queries(f$col_ptr, f$row_ind, res$x, integer(), integer()),
                     numeric())
  }
})

test_that("results are bit-for-bit repeatable and the arguments are left untouched", {
  f <- cholesky_arrays(random_spd(300, 0.01, 3))
  before <- deep_copy(f)
  first <- inverse_of(f)
  second <- inverse_of(f)
  expect_identical(first, second)
  expect_identical(f, before)
})

# dense_lower(n) with chosen entries: each element of set is (row, column,
# value), 0-based.
dense_with <- function(n, set) {
  f <- dense_lower(n)
  for (e in set) f$values[f$col_ptr[e[2] + 1] + e[1] - e[2] + 1] <- e[3]
  f
}

test_that("computed failures carry their messages, highest failing column first", {
  M <- native_messages
  cases <- list(
    # column 0 holds rows 1 and 2, but column 1 does not store row 2
    list(list(col_ptr = c(0L, 3L, 4L, 5L), row_ind = c(0L, 1L, 2L, 1L, 2L),
              values = c(1, 0.5, 0.5, 1, 1)), M[["pattern"]]),
    # S(1,0) = -1e400 overflows
    list(list(col_ptr = c(0L, 2L, 3L), row_ind = c(0L, 1L, 1L), values = c(1e-200, 1e200, 1)),
         M[["entry"]]),
    list(list(col_ptr = 0:1, row_ind = 0L, values = 1e-170), M[["diagonal_entry"]]),
    list(list(col_ptr = 0:1, row_ind = 0L, values = 1e200), M[["diagonal_entry"]]),
    # column 1 overflows before column 0 reaches its missing entry
    list(list(col_ptr = c(0L, 3L, 5L, 6L, 7L), row_ind = c(0L, 2L, 3L, 1L, 2L, 2L, 3L),
              values = c(1, 0.1, 0.1, 1e-200, 1e200, 1, 1)), M[["entry"]]),
    # S(0,0) = 2e-400 rounds to zero
    list(list(col_ptr = c(0L, 2L, 3L), row_ind = c(0L, 1L, 1L), values = c(1e200, 1, 1)),
         M[["diagonal_entry"]]),
    # Long dense columns, swept two at a time: column 1's diagonal (or its
    # entry S(2,1)) overflows while column 0, swept with it, would fail too.
    list(dense_with(300, list(c(1, 1, 1e-170), c(0, 0, 1e-200), c(2, 0, 1e200))), M[["diagonal_entry"]]),
    list(dense_with(300, list(c(1, 1, 1e-200), c(2, 1, 1e200), c(0, 0, 1e-170))), M[["entry"]])
  )
  for (case in cases) {
    f <- case[[1]]
    expect_error(inverse_of(f), case[[2]], fixed = TRUE)
  }
})

# A factor on a given pattern: rows_of(j) lists the 0-based rows below the
# diagonal of column j; small entries below a diagonal in 1..2 keep L L'
# well conditioned.
pattern_factor <- function(n, rows_of, seed) {
  set.seed(seed)
  rows <- lapply(0:(n - 1), function(j) { r <- rows_of(j, n); sort(unique(r[r > j & r < n])) })
  counts <- 1L + lengths(rows)
  col_ptr <- c(0L, cumsum(counts))
  row_ind <- unlist(lapply(0:(n - 1), function(j) c(j, rows[[j + 1]])), use.names = FALSE)
  values <- runif(length(row_ind), -0.3, 0.3) / sqrt(max(counts))
  values[col_ptr[-(n + 1)] + 1] <- runif(n, 1, 2)
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

# Columns k .. n-1 of a factor, renumbered from 0: their inverse entries are
# those of the whole factor, bit for bit, whatever state the kernels reach
# them in.
trailing_factor <- function(f, k) {
  keep <- (f$col_ptr[k + 1] + 1):length(f$row_ind)
  list(col_ptr = as.integer(f$col_ptr[-(1:k)] - f$col_ptr[k + 1]),
       row_ind = as.integer(f$row_ind[keep] - k), values = f$values[keep])
}

# The block carried from column to column must hold the right entry at every
# position however the rows come and go: a band (each row leaves from the
# top, positions wrap round), an arrow (two rows stay while the others pass
# below them, so the block is repacked), pairs of sibling columns (the lower
# one does not use its neighbour's row) and dense columns longer than the
# block with a short column after them.
test_that("the carried block keeps every entry as rows come and go", {
  cases <- list(
    band = pattern_factor(400, function(j, n) j + 1:12, 1),
    arrow = pattern_factor(300, function(j, n) c(j + 1, j + 2, n - 2, n - 1), 2),
    siblings = pattern_factor(200, function(j, n) c(2 * (j %/% 2) + 2, n - 1), 3),
    long = pattern_factor(950, function(j, n) if (j == 0) 1:2 else (j + 1):(n - 1), 4)
  )
  for (nm in names(cases)) {
    f <- cases[[nm]]
    res <- inverse_of(f)
    L <- Matrix::sparseMatrix(i = f$row_ind, p = f$col_ptr, x = f$values, index1 = FALSE)
    cols <- rep(seq_along(diff(f$col_ptr)), diff(f$col_ptr))
    expected <- chol2inv(t(as.matrix(L)))[cbind(f$row_ind + 1L, cols)]
    # Entries of order one from a well-conditioned L: a misplaced entry shows
    # far above rounding. One figure, so that a failure prints quickly.
    expect_lt(max(abs(res$x - expected)) / max(abs(expected)), 1e-12, label = nm)
    if (nm != "long") {
      tail <- inverse_of(trailing_factor(f, 37L))$x
      expect_identical(tail, res$x[-seq_len(f$col_ptr[38])], label = nm)
    }
  }
})
