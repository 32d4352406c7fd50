# Bit-regression: the kernels must reproduce, bit for bit, the results recorded
# in fixtures/bits.rds (made by fixtures/make-bits.R from the plain loops). Any
# change of summation order, or a sum that passes through double, shows here.
bits <- readRDS(test_path("fixtures", "bits.rds"))

selected_inverse <- function(f) {
  .Call(Quorvane:::qv_selected_inverse, f$col_ptr, f$row_ind, f$values)
}

# A dense lower triangle of order n from an exact integer formula (as in
# make-bits.R): its first column is longer than any scratch strip.
dense_factor <- function(n) {
  col_ptr <- c(0L, cumsum(n:1))
  row_ind <- unlist(lapply(0:(n - 1), function(j) j:(n - 1)))
  k <- seq_along(row_ind)
  values <- ((k * 7919) %% 1000 - 500) / 65536
  values[col_ptr[-(n + 1)] + 1] <- 1 + (seq_len(n) %% 17) / 16
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

bits_md5 <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f, endian = "little")
  unname(tools::md5sum(f))
}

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
  got <- .Call(Quorvane:::qv_selected_queries, f$col_ptr, f$row_ind, f$x, q$rows, q$cols)
  expect_identical(got, q$values)
})

test_that("contractions keep their recorded bits", {
  for (k in bits$contractions) {
    f <- bits$factors[[k$factor]]
    got <- .Call(Quorvane:::qv_selected_contractions, f$col_ptr, f$row_ind, f$x,
                 k$perm, k$index, k$design, k$curvature)
    expect_identical(got, k$result, label = sprintf("%s, h = %d", k$factor, nrow(k$design)))
  }
})
