# Shared by test-native-bits.R and fixtures/make-bits.R, which records the fixtures.

# A dense lower triangle of order n from an exact integer formula: its first
# column is longer than any scratch strip the kernels use.
dense_factor <- function(n) {
  col_ptr <- c(0L, cumsum(n:1))
  row_ind <- unlist(lapply(0:(n - 1), function(j) j:(n - 1)))
  k <- seq_along(row_ind)
  values <- ((k * 7919) %% 1000 - 500) / 65536
  values[col_ptr[-(n + 1)] + 1] <- 1 + (seq_len(n) %% 17) / 16
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

# The md5 of a double vector's bytes: a large exact result checked without
# storing it.
bits_md5 <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(x, f, endian = "little")
  unname(tools::md5sum(f))
}
