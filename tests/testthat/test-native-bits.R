# Bit-regression: the kernels must reproduce, bit for bit, the results recorded
# in fixtures/bits.rds (made by fixtures/make-bits.R from the plain loops). Any
# change of summation order, or a sum that passes through double, shows here.
bits <- readRDS(test_path("fixtures", "bits.rds"))

selected_inverse <- function(f) native_inverse(f$col_ptr, f$row_ind, f$values)

test_that("the selected inverse keeps its recorded bits", {
  for (nm in names(bits$factors)) {
    f <- bits$factors[[nm]]
    expect_identical(selected_inverse(f)$x, f$x, label = nm)
  }
  long <- bits$long_column
  x <- selected_inverse(dense_factor(long$n))$x
  expect_identical(x[seq_along(long$x_head)], long$x_head)
  expect_identical(bits_md5(x), long$x_md5)
})

test_that("queries return the recorded entries", {
  f <- bits$factors$lattice30
  q <- bits$queries
  got <- native_queries(f$col_ptr, f$row_ind, f$x, q$rows, q$cols)
  expect_identical(got, q$values)
})

test_that("contractions keep their recorded bits", {
  for (k in bits$contractions) {
    f <- bits$factors[[k$factor]]
    got <- native_contractions(f$col_ptr, f$row_ind, f$x, k$perm, k$index, k$design,
                               k$curvature)
    expect_identical(got, k$result, label = sprintf("%s, h = %d", k$factor, nrow(k$design)))
  }
})

# Faults met by the blocked kernels are raised as the column-by-column order
# has them: the highest failing column first, before any of its elements.
test_that("faults keep their column order in grouped and long columns", {
  pattern <- native_messages[["pattern"]]
  diagonal <- native_messages[["diagonal_entry"]]
  entry <- native_messages[["entry"]]
  # Columns 0 and 1 nest (one group); column 2 lacks row 3, which column 1
  # needs first. diag2 is column 2's diagonal, l10 the entry L(1, 0).
  grouped <- function(diag2 = 1, l10 = 0.5) {
    list(col_ptr = c(0L, 4L, 7L, 8L, 9L), row_ind = c(0:3, 1:3, 2L, 3L),
         values = c(1, l10, 0.25, 0.25, 1, 0.5, 0.5, diag2, 1))
  }
  # Column 0 longer than any block; the columns below hold their diagonals only.
  long <- function(n, diag1 = 1) {
    n <- as.integer(n)
    list(col_ptr = c(0L, n, n + seq_len(n - 1)), row_ind = c(0:(n - 1), 1:(n - 1)),
         values = c(1, rep(1e-3, n - 1), diag1, rep(1, n - 2)))
  }
  cases <- list(
    list(grouped(), pattern),
    list(grouped(diag2 = 1e-170), diagonal),
    list(long(1200), pattern),
    list(long(1200, diag1 = 1e-170), diagonal)
  )
  for (cs in cases) expect_error(selected_inverse(cs[[1]]), cs[[2]], fixed = TRUE)
  # With the pattern complete, an overflowing entry of the group's lower
  # column is reported as such.
  full <- grouped(l10 = 1e300)
  full$col_ptr <- c(0L, 4L, 7L, 9L, 10L)
  full$row_ind <- c(0:3, 1:3, 2:3, 3L)
  full$values <- c(1e-20, 1e300, 0.25, 0.25, 1, 0.5, 0.5, 1, 0.5, 1)
  expect_error(selected_inverse(full), entry, fixed = TRUE)
})

test_that("long query lists keep values and fault order", {
  f <- bits$factors$lattice30
  n <- length(f$col_ptr) - 1L
  col <- rep.int(seq_len(n), diff(f$col_ptr))
  stored <- (col - 1) * n + f$row_ind          # key of each stored entry
  m <- 70000L
  k <- rep_len(c(seq_along(f$row_ind), rev(seq_along(f$row_ind))), m)
  up <- rep_len(c(TRUE, FALSE, FALSE), m)
  rows <- ifelse(up, col[k], f$row_ind[k] + 1L)
  cols <- ifelse(up, f$row_ind[k] + 1L, col[k])
  query <- function(r, c) native_queries(f$col_ptr, f$row_ind, f$x, r, c)
  expected <- f$x[match((pmin(rows, cols) - 1) * n + pmax(rows, cols) - 1, stored)]
  expect_identical(query(rows, cols), expected)

  absent <- which(!((0:(n - 1)) %in% f$row_ind[col == 1]))[1]  # (absent, 1) is not stored
  with_faults <- function(at) {
    r <- rows; c <- cols
    for (kind in names(at)) {
      p <- at[[kind]]
      if (kind == "pattern") { r[p] <- absent; c[p] <- 1L }
      if (kind == "outside") { r[p] <- n + 1L }
      if (kind == "missing") { c[p] <- NA_integer_ }
    }
    list(r, c)
  }
  pattern <- native_messages[["pattern"]]
  outside <- native_messages[["query_outside"]]
  cases <- list(
    list(list(pattern = 100L, outside = 69000L), pattern),
    list(list(outside = 100L, pattern = 200L), outside),
    list(list(pattern = m), pattern),
    list(list(missing = 50000L), outside),
    list(list(pattern = 60000L, missing = 50000L), outside)
  )
  for (cs in cases) {
    q <- with_faults(cs[[1]])
    expect_error(query(q[[1]], q[[2]]), cs[[2]], fixed = TRUE)
  }
})
