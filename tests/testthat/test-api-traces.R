# trace_product(): tr(Sigma B) against the dense trace, for one matrix or a
# named list, and its refusals.

models <- list(lattice = api_precision(), random = crossprod_spd(), car = us_car())

test_that("trace products equal the dense trace, for one matrix or a named list, in any form", {
  for (model in names(models)) {
    Q <- models[[model]]
    n <- nrow(Q)
    V <- solve(as.matrix(Q))
    s <- selinv(Q)
    # A matrix on the factor's pattern that is not on Q's.
    on_factor <- random_symmetric(api_pairs(selinv_matrix(s)), n)
    dimnames(on_factor) <- dimnames(Q)
    Bs <- list(Q = Q, factor_pattern = on_factor, diagonal = Matrix::Diagonal(x = seq_len(n)))
    dense <- vapply(Bs, function(B) sum(V * as.matrix(B)), 0)
    expect_equal(trace_product(s, Bs), dense, tolerance = 1e-12, label = model)
    # tr(Q^-1 Q) = n: the trace term of d/dtau log det(tau Q) = n / tau.
    expect_equal(trace_product(Q, Q), n, tolerance = 1e-12, label = model)
    B <- Bs$factor_pattern
    forms <- list(lower = B, upper = Matrix::forceSymmetric(B, uplo = "U"),
                  general = as(B, "generalMatrix"), base = as.matrix(B),
                  with_zeros = B + 0 * Matrix::Diagonal(n))
    for (form in names(forms)) {
      expect_equal(trace_product(s, forms[[form]]), dense[["factor_pattern"]], tolerance = 1e-12,
                   label = paste(model, form))
    }
  }
  expect_null(names(trace_product(s, Q)))
  expect_identical(trace_product(s, list()), setNames(numeric(0), NULL))
})

test_that("trace products refuse a B off the pattern, of the wrong size or not symmetric", {
  Q <- models$lattice
  s <- selinv(Q)
  off <- off_pattern_pairs(s)
  B_off <- random_symmetric(rbind(off[1:3, ], c(1, 1)), nrow(Q))
  general <- as(Q, "generalMatrix")
  general[1, 2] <- 5
  shuffled <- Q
  dimnames(shuffled) <- rev(list(rev(rownames(Q)), rev(rownames(Q))))
  cases <- list(
    list(quote(trace_product(s, B_off)),
         "'B' has 3 entries in its lower triangle outside the factor's pattern: add those positions with selinv(Q, pattern = B)."),
    list(quote(trace_product(s, list(Q, B_off))),
         "'B[[2]]' has 3 entries in its lower triangle outside the factor's pattern"),
    list(quote(trace_product(s, Q[-1, -1])), "'B' is 35 x 35; it must be 36 x 36, like the matrix."),
    list(quote(trace_product(s, general)),
         "'B' must be symmetric (for a matrix given by one triangle, use Matrix::forceSymmetric())."),
    list(quote(trace_product(s, Matrix::tril(Q))),
         "'B' must be symmetric (for a matrix given by one triangle, use Matrix::forceSymmetric())."),
    list(quote(trace_product(s, "Q")), "'B' must be a numeric matrix (a dsCMatrix, say)."),
    list(quote(trace_product(s, list(Q, Q != 0))), "'B[[2]]' must be a numeric matrix"),
    list(quote(trace_product(s, Q * NA)), "'B' must have finite entries."),
    list(quote(trace_product(s, shuffled)),
         "'B' has row names that differ from the matrix's names: give them in that order, or drop them."),
    list(quote(trace_product(s, Q, perm = FALSE)),
         "unused argument 'perm': options of the factorization go to selinv(), whose result this function takes.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error",
                 label = deparse(case[[1]]))
  }
})
