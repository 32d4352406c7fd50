M <- native_messages

query <- function(f, rows, cols) native_queries(f$col_ptr, f$row_ind, f$values, rows, cols)

# The selected inverse of the worked example, on the example's pattern.
worked_inverse <- with(worked_factor,
                       list(col_ptr = col_ptr, row_ind = row_ind,
                            values = native_inverse(col_ptr, row_ind, values)$x))

test_that("positions read the stored entry or its mirror, without attributes", {
  S <- worked_inverse
  expect_identical(query(S, 1L, 2L), 1)
  expect_identical(query(S, c(2L, 1L, 1L, 2L, 3L, 3L, 2L), c(1L, 2L, 1L, 2L, 3L, 2L, 3L)),
                   c(1, 1, 0.75, 2, 4, -2, -2))
  expect_identical(query(S, integer(), integer()), numeric())
  rows <- structure(c(a = 1L, b = 3L), dim = c(1L, 2L))
  expect_null(attributes(query(S, rows, c(1L, 3L))))
})

test_that("every stored position of irregular columns is found and every gap refused", {
  # Columns of one, two, three and five entries, with gaps between their rows.
  rows <- list(0L, c(1L, 4L), c(2L, 3L, 7L), c(3L, 5L, 6L, 8L, 9L), 4L, 5L, 6L, 7L, 8L, 9L)
  n <- length(rows)
  f <- list(col_ptr = c(0L, cumsum(lengths(rows))), row_ind = unlist(rows))
  f$values <- seq_along(f$row_ind) + 0.5
  for (c in 0:(n - 1)) for (r in c:(n - 1)) {
    k <- match(r, rows[[c + 1]])
    if (is.na(k)) {
      expect_error(query(f, r + 1L, c + 1L), M[["pattern"]], fixed = TRUE)
    } else {
      value <- f$values[f$col_ptr[c + 1] + k]
      expect_identical(query(f, c(r + 1L, c + 1L), c(c + 1L, r + 1L)), c(value, value))
    }
  }
})

test_that("bad arguments and positions are refused in order", {
  S <- worked_inverse
  bad_factor <- modifyList(S, list(col_ptr = as.double(S$col_ptr)))
  cases <- list(
    list(bad_factor, 1, 1, M[["types"]]),
    list(S, c(1, 2), 1:2, M[["query_types"]]),
    list(S, 1:2, c(1, 2), M[["query_types"]]),
    list(S, TRUE, 1L, M[["query_types"]]),
    list(S, 1:2, 1L, M[["query_lengths"]]),
    # the length test comes before the cap
    list(S, integer(8000001), integer(1), M[["query_lengths"]]),
    list(S, 0L, 1L, M[["query_outside"]]),
    list(S, 1L, 0L, M[["query_outside"]]),
    list(S, -1L, 1L, M[["query_outside"]]),
    list(S, 4L, 1L, M[["query_outside"]]),
    list(S, 1L, 4L, M[["query_outside"]]),
    list(S, NA_integer_, 1L, M[["query_outside"]]),
    list(S, 1L, NA_integer_, M[["query_outside"]]),
    # the outside position comes after a missing one, whose message wins
    list(S, c(1L, 3L, 4L), c(1L, 1L, 1L), M[["pattern"]]),
    list(S, c(1L, 4L, 3L), c(1L, 1L, 1L), M[["query_outside"]])
  )
  for (case in cases) {
    expect_error(query(case[[1]], case[[2]], case[[3]]), case[[4]], fixed = TRUE)
  }
})

test_that("the query cap is inclusive", {
  one <- list(col_ptr = 0:1, row_ind = 0L, values = 3)
  res <- query(one, rep(1L, 8000000), rep(1L, 8000000))
  expect_identical(length(res), 8000000L)
  expect_true(all(res == 3))
  expect_error(query(one, rep(1L, 8000001), rep(1L, 8000001)),
               M[["query_cap"]], fixed = TRUE)
})

test_that("a failed call leaves nothing behind and the next call is right", {
  S <- worked_inverse
  before <- deep_copy(S)
  expect_error(query(S, c(rep(1L, 70000), 9L), rep(1L, 70001)), M[["query_outside"]], fixed = TRUE)
  expect_identical(query(S, 3L, 2L), -2)
  expect_identical(S, before)
})
