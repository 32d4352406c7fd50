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
         M[["diagonal_entry"]])
  )
  for (case in cases) {
    f <- case[[1]]
    expect_error(inverse_of(f), case[[2]], fixed = TRUE)
  }
})
