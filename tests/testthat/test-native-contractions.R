contract <- function(a) do.call(native_contractions, a)

M <- native_messages

# Sigma[0,0] = 2, Sigma[1,0] = 0.5, Sigma[1,1] = 1; coordinates swapped by perm.
worked <- list(col_ptr = c(0L, 2L, 3L), row_ind = c(0L, 1L, 1L), values = c(2, 0.5, 1),
               perm = c(2L, 1L), index = matrix(c(1L, 2L), 1, 2),
               design = matrix(c(1, 2), 1, 2), curvature = 3)

# A 1 x 1 matrix, every coordinate the same: sized freely without a pattern miss.
unit_case <- function(t, o, h) {
  list(col_ptr = 0:1, row_ind = 0L, values = 1, perm = 1L,
       index = matrix(1L, t, o), design = matrix(1, h, o), curvature = rep(0, t * h * h))
}

test_that("the worked example gives its exact result", {
  res <- contract(worked)
  expect_identical(res, list(Q = 11, factor_trace = matrix(c(6, 13.5), 1, 2),
                             local_queries_upper_bound = 4, scratch_bytes = 16448))
})

test_that("the derivative sums are accumulated in extended precision", {
  skip_if(selinv_platform()[["long_double_mantissa"]] < 64, "needs the 80-bit extended type")
  a <- list(col_ptr = 0:1, row_ind = 0L, values = 1, perm = 1L, index = matrix(1L, 3, 1),
            design = matrix(1, 1, 1), curvature = c(1, 2^-53, 2^-53))
  res <- contract(a)
  expect_identical(res$Q, c(1, 1, 1))
  expect_identical(res$factor_trace, matrix(1 + 2^-52, 1, 1))
})

test_that("results agree with a direct computation on a selected inverse", {
  A <- random_spd(80, 0.04, 7)
  f <- Matrix::Cholesky(A, LDL = FALSE, super = FALSE, perm = TRUE)
  L <- factor_arrays(factor_L(f))
  S <- native_inverse(L$col_ptr, L$row_ind, L$values)$x
  dense <- solve(as.matrix(A))
  perm <- Matrix::invPerm(f@perm + 1L)  # factor position of each model coordinate
  set.seed(11)
  t <- 5L; h <- 3L
  # Each observation's coordinates are the rows of one factor column (a clique
  # of the filled pattern), in model numbering, with one repeated.
  widths <- diff(L$col_ptr)
  cols <- order(-widths)[1:t]
  o <- min(widths[cols])
  index <- t(vapply(cols, function(j) {
    rows <- L$row_ind[L$col_ptr[j] + seq_len(widths[j])][1:o]
    model <- (f@perm + 1L)[rows + 1L]
    c(model[-o], model[1])
  }, integer(o)))
  design <- matrix(rnorm(h * o), h, o)
  curvature <- rnorm(t * h * h)
  res <- native_contractions(L$col_ptr, L$row_ind, S, perm, index, design, curvature)
  want <- dense_contractions(dense, index, design, curvature)
  for (i in 1:t)
    expect_equal(array(res$Q, c(t, h, h))[i, , ], want$Q[i, , ], tolerance = 1e-10)
  expect_equal(res$factor_trace, want$factor_trace, tolerance = 1e-10)
  expect_identical(res$local_queries_upper_bound, as.double(t * o * o))
})

test_that("a coordinate listed twice uses the diagonal entry in both places", {
  a <- worked
  a$index <- matrix(c(2L, 2L, 1L), 1, 3)
  a$design <- diag(3)
  a$curvature <- rep(0, 9)
  res <- contract(a)
  # Sigma in model numbering: model 2 is factor position 0, model 1 position 1.
  expect_identical(matrix(res$Q, 3, 3), matrix(c(2, 2, 0.5, 2, 2, 0.5, 0.5, 0.5, 1), 3, 3))
  expect_null(dim(res$Q))
})

test_that("arguments are refused in order with their messages", {
  w <- worked
  set <- function(...) modifyList(w, list(...))
  bad_factor <- set(values = c(2, 0.5, -1))
  cases <- list(
    list(modifyList(bad_factor, list(perm = c(2, 1))), M[["diagonal"]]),
    list(set(perm = c(2, 1)), M[["contraction_types"]]),
    list(set(index = matrix(c(1, 2), 1, 2), perm = 1:3), M[["contraction_types"]]),
    list(set(design = matrix(1:2, 1, 2)), M[["contraction_types"]]),
    list(set(curvature = 3L), M[["contraction_types"]]),
    list(set(perm = 1:3, index = 1:2, design = c(1, 2)), M[["perm_length"]]),
    list(set(index = c(1L, 2L)), M[["matrices"]]),
    list(set(design = c(1, 2)), M[["matrices"]]),
    list(set(index = array(1:2, c(1, 2, 1))), M[["matrices"]]),
    list(set(index = matrix(integer(), 0, 2)), M[["observation_cap"]]),
    list(set(index = matrix(integer(), 0, 0), design = matrix(0, 1, 0)), M[["observation_cap"]]),
    list(set(index = matrix(integer(), 1, 0), design = matrix(0, 1, 0)), M[["width_cap"]]),
    list(set(index = matrix(1L, 1, 129), design = matrix(1, 1, 129)), M[["width_cap"]]),
    list(set(index = matrix(1L, 25001, 1), design = matrix(1, 1, 1)), M[["observation_cap"]]),
    list(set(design = matrix(0, 0, 2)), M[["latent_cap"]]),
    list(set(design = matrix(1, 9, 2)), M[["latent_cap"]]),
    list(set(design = matrix(1, 1, 3)), M[["agree"]]),
    list(set(curvature = c(3, 3)), M[["agree"]]),
    list(set(index = matrix(1L, 25000, 128), design = matrix(1, 1, 128)), M[["agree"]]),
    list(modifyList(unit_case(25000, 128, 1), list()), M[["contraction_work_cap"]]),
    list(modifyList(unit_case(6104, 128, 1), list()), M[["contraction_work_cap"]]),
    list(set(perm = c(1L, 1L)), M[["perm"]]),
    list(set(perm = c(0L, 1L)), M[["perm"]]),
    list(set(perm = c(3L, 1L)), M[["perm"]]),
    list(set(perm = c(NA, 1L)), M[["perm"]]),
    list(set(index = matrix(c(1L, 0L), 1, 2)), M[["index"]]),
    list(set(index = matrix(c(1L, 3L), 1, 2)), M[["index"]]),
    list(set(index = matrix(c(NA, 1L), 1, 2), design = matrix(c(1, NaN), 1, 2)), M[["index"]]),
    list(set(design = matrix(c(1, NaN), 1, 2)), M[["design"]]),
    list(set(design = matrix(c(NA, 1), 1, 2)), M[["design"]]),
    list(set(design = matrix(c(1, -Inf), 1, 2), curvature = NaN), M[["design"]]),
    list(set(curvature = Inf), M[["curvature"]]),
    list(set(curvature = NA_real_), M[["curvature"]])
  )
  for (case in cases) expect_error(contract(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the work cap is inclusive and any curvature shape of the right length passes", {
  expect_identical(contract(unit_case(6103, 128, 1))$local_queries_upper_bound, 99991552)
  expect_identical(contract(unit_case(10000, 100, 1))$local_queries_upper_bound, 1e8)
  a <- worked
  a$curvature <- array(3, c(1, 1, 1))
  expect_identical(contract(a)$Q, 11)
})

test_that("scratch bytes count the call's buffers", {
  expect_identical(contract(unit_case(1, 1, 1))$scratch_bytes, 16408)
  n <- 60000L
  big <- unit_case(1, 128, 8)
  big$col_ptr <- 0:n; big$row_ind <- 0:(n - 1); big$values <- rep(1, n); big$perm <- 1:n
  res <- contract(big)
  expect_identical(res$scratch_bytes, 396160)
  expect_identical(dim(res$factor_trace), c(8L, 128L))
})

test_that("computed failures: a pattern miss late in the run, then overflow, Q first", {
  # Three coordinates; positions 0 and 2 are not linked in the pattern.
  f <- list(col_ptr = c(0L, 2L, 3L, 4L), row_ind = c(0L, 1L, 1L, 2L), values = c(2, 0.5, 1, 1),
            perm = 1:3)
  good <- matrix(c(1L, 2L), 1, 2)
  a <- c(f, list(index = rbind(good[rep(1, 200), ], c(1L, 3L)), design = matrix(1, 1, 2),
                 curvature = rep(1, 201)))
  expect_error(contract(a), M[["pattern"]], fixed = TRUE)
  b <- c(f, list(index = good, design = matrix(1e200, 1, 2), curvature = 1))
  expect_error(contract(b), M[["q_entry"]], fixed = TRUE)
  c <- c(f, list(index = good, design = matrix(1e150, 1, 2), curvature = 1e200))
  expect_error(contract(c), M[["trace_entry"]], fixed = TRUE)
})

test_that("repeated calls give identical bits and leave the arguments untouched", {
  a <- worked
  a$index <- matrix(c(1L, 2L, 2L, 1L, 1L, 1L), 3, 2)
  a$curvature <- c(0.1, 0.2, 0.3)
  before <- deep_copy(a)
  expect_identical(contract(a), contract(a))
  expect_identical(a, before)
})
