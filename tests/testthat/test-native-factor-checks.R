# Validation of the three factor arguments, shared by all matrix routines.
# check_factor is internal; the inverse routine exposes it, and queries with no
# positions validate a factor without computing anything.

validate <- function(f) native_queries(f$col_ptr, f$row_ind, f$values, integer(), integer())

with_factor <- function(...) modifyList(worked_factor, list(...))

M <- native_messages

test_that("malformed factors are refused with the first failing check's message", {
  w <- worked_factor
  cases <- list(
    # types, nothing coerced
    list(with_factor(col_ptr = as.double(w$col_ptr)), M[["types"]]),
    list(with_factor(col_ptr = as.logical(w$col_ptr)), M[["types"]]),
    list(with_factor(row_ind = as.double(w$row_ind)), M[["types"]]),
    list(with_factor(values = c(2L, -1L, 1L, 1L, 1L)), M[["types"]]),
    # sizes and caps, the fill cap before the length comparison
    list(with_factor(col_ptr = integer()), M[["no_column"]]),
    list(with_factor(col_ptr = 0L), M[["no_column"]]),
    list(with_factor(col_ptr = integer(60002)), M[["dimension_cap"]]),
    list(with_factor(row_ind = integer(15000001), values = c(1, 2, 3)), M[["fill_cap"]]),
    list(with_factor(values = c(2, -1, 1, 0.5)), M[["lengths"]]),
    list(with_factor(col_ptr = c(1L, 2L, 4L, 5L)), M[["size"]]),
    list(with_factor(col_ptr = c(0L, 2L, 4L, 4L)), M[["size"]]),
    list(with_factor(col_ptr = c(NA, 2L, 4L, 5L)), M[["size"]]),
    list(with_factor(col_ptr = c(0L, 2L, 4L, NA)), M[["size"]]),
    # column pointers
    list(list(col_ptr = c(0L, 1L, 1L, 2L), row_ind = c(0L, 2L), values = c(1, 1)), M[["pointers"]]),
    list(with_factor(col_ptr = c(0L, NA, 4L, 5L)), M[["pointers"]]),
    list(with_factor(col_ptr = c(0L, 2L, 1L, 5L)), M[["pointers"]]),
    list(with_factor(col_ptr = c(0L, -1L, 4L, 5L)), M[["pointers"]]),
    # the diagonal leads every column and is finite and positive
    list(with_factor(row_ind = c(NA, 1L, 1L, 2L, 2L)), M[["diagonal"]]),
    list(with_factor(row_ind = c(1L, 1L, 1L, 2L, 2L)), M[["diagonal"]]),
    list(with_factor(values = c(0, -1, 1, 0.5, 0.5)), M[["diagonal"]]),
    list(with_factor(values = c(-0, -1, 1, 0.5, 0.5)), M[["diagonal"]]),
    list(with_factor(values = c(-2, -1, 1, 0.5, 0.5)), M[["diagonal"]]),
    list(with_factor(values = c(2, -1, NaN, 0.5, 0.5)), M[["diagonal"]]),
    list(with_factor(values = c(2, -1, NA, 0.5, 0.5)), M[["diagonal"]]),
    list(with_factor(values = c(2, -1, 1, 0.5, Inf)), M[["diagonal"]]),
    # entries below the diagonal
    list(with_factor(row_ind = c(0L, NA, 1L, 2L, 2L)), M[["rows"]]),
    list(with_factor(values = c(2, NaN, 1, 0.5, 0.5)), M[["rows"]]),
    list(with_factor(values = c(2, NA, 1, 0.5, 0.5)), M[["rows"]]),
    list(with_factor(values = c(2, -Inf, 1, 0.5, 0.5)), M[["rows"]]),
    list(list(col_ptr = c(0L, 3L, 4L, 5L), row_ind = c(0L, 2L, 1L, 1L, 2L), values = rep(1, 5)), M[["rows"]]),
    list(list(col_ptr = c(0L, 3L, 4L, 5L), row_ind = c(0L, 1L, 1L, 1L, 2L), values = rep(1, 5)), M[["rows"]]),
    list(with_factor(row_ind = c(0L, 1L, 1L, 0L, 2L)), M[["rows"]]),
    list(with_factor(row_ind = c(0L, 3L, 1L, 2L, 2L)), M[["rows"]]),
    # order within a column: pointers, then the diagonal, then the entries
    list(list(col_ptr = c(0L, 0L, 2L, 3L), row_ind = c(1L, 1L, 2L), values = c(0, 1, 1)), M[["pointers"]]),
    list(with_factor(values = c(0, NaN, 1, 0.5, 0.5)), M[["diagonal"]]),
    # the first faulty column wins
    list(with_factor(row_ind = c(0L, 1L, 1L, 1L, 2L), values = c(2, NaN, 1, 0.5, -1)), M[["rows"]])
  )
  for (case in cases) {
    f <- case[[1]]
    expect_error(validate(f), case[[2]], fixed = TRUE)
    expect_error(native_inverse(f$col_ptr, f$row_ind, f$values), case[[2]], fixed = TRUE)
  }
})

test_that("finite zero and negative values below the diagonal are accepted", {
  expect_silent(validate(with_factor(values = c(2, 0, 1, -0.5, 0.5))))
  expect_identical(validate(with_factor(values = c(2, -0, 1, -7, 0.5))), numeric())
})

test_that("the product count sums the squared below-diagonal column counts", {
  count <- function(f) native_inverse(f$col_ptr, f$row_ind, f$values)$inner_products
  expect_identical(count(list(col_ptr = 0:1, row_ind = 0L, values = 4)), 0)
  expect_identical(count(list(col_ptr = 0:5, row_ind = 0:4, values = rep(1, 5))), 0)
  # every column but the last holds one entry below its diagonal
  chain <- list(col_ptr = c(0L, seq(2L, 8L, 2L), 9L), row_ind = c(rbind(0:3, 1:4), 4L),
                values = c(rbind(rep(1, 4), rep(0.5, 4)), 1))
  expect_identical(count(chain), 4)
  expect_identical(count(dense_lower(3)), 5)
})

test_that("the dimension cap is inclusive", {
  n <- 60000L
  diag_factor <- function(n) list(col_ptr = 0:n, row_ind = 0:(n - 1), values = rep(2, n))
  res <- with(diag_factor(n), native_inverse(col_ptr, row_ind, values))
  expect_identical(res$dimension, n)
  expect_identical(res$x, rep(0.25, n))
  expect_error(with(diag_factor(n + 1L), native_inverse(col_ptr, row_ind, values)),
               M[["dimension_cap"]], fixed = TRUE)
})

test_that("the fill cap is inclusive", {
  # Banded columns with a few wider leading ones, exactly 15,000,000 entries.
  n <- 60000L
  counts <- pmin(250L, n - 0:(n - 1))
  deficit <- 15000000L - sum(counts)
  counts[1:125] <- counts[1:125] + deficit %/% 125L
  counts[1] <- counts[1] + deficit %% 125L
  col_ptr <- c(0L, cumsum(counts))
  f <- list(col_ptr = col_ptr, row_ind = sequence(counts, from = 0:(n - 1)),
            values = rep(1, col_ptr[n + 1]))
  expect_identical(length(f$row_ind), 15000000L)
  expect_identical(validate(f), numeric())
  # One entry more is refused before its structure is looked at.
  g <- f
  g$row_ind <- c(g$row_ind, 0L)
  g$values <- c(g$values, 1)
  expect_error(validate(g), M[["fill_cap"]], fixed = TRUE)
})

test_that("the work cap is inclusive, and a structural fault is reported before it", {
  ok <- dense_lower(3557)
  expect_identical(length(ok$row_ind), 6327903L)
  expect_identical(validate(ok), numeric())
  over <- dense_lower(3558)
  expect_error(validate(over), M[["work_cap"]], fixed = TRUE)
  expect_error(native_inverse(over$col_ptr, over$row_ind, over$values), M[["work_cap"]], fixed = TRUE)
  over$values[length(over$values)] <- 0
  expect_error(validate(over), M[["diagonal"]], fixed = TRUE)
})
