# Entry-wise accuracy of constrained covariances. Each case of
# cr_accuracy_cases() (helper-constrained-references.R) runs through
# selinv(), marginal_variances(), selinv_matrix() and selinv_entries(), and
# every answer must lie within the case's tolerance of the reference relative
# to its own size, small covariances included; a reference of exactly zero
# (a coordinate the constraints fix, two halves of a walk pinned between
# them) must be met exactly, and no variance may be negative. The references
# keep about 30 digits; the first tests show that they do.

# a and b agree to a few units in the last place of each entry, or, for
# entries that are zero in exact arithmetic but carry double-double noise
# in one of them, to 1e-25 of the largest.
expect_references_agree <- function(a, b, label) {
  gap <- abs(a - b)
  ok <- gap <= 4 * .Machine$double.eps * abs(b) | gap <= 1e-25 * max(abs(b))
  expect_true(all(ok), label = paste0(label, " (worst gap ", signif(max(gap / abs(b)), 3), ")"))
}

test_that("the closed forms agree with independent dense and eigen computations", {
  pairs <- function(n) as.matrix(expand.grid(i = seq_len(n), j = seq_len(n)))

  # RW1 under sum-to-zero against the cosine eigenpairs of the path
  # Laplacian, which are good to a few ulps of the largest entry only.
  for (n in c(2, 3, 7, 30)) {
    ij <- pairs(n)
    closed <- cr_rw1_sum_to_zero(n)(ij[, 1], ij[, 2])
    eigen_sum <- cr_rw1_eigen(n, ij[, 1], ij[, 2])
    expect_lt(max(abs(closed - eigen_sum)) / max(abs(closed)), 100 * .Machine$double.eps)
  }

  # Each closed form against the refined bordered solve, a double-double
  # computation that shares nothing with it but the stored matrices.
  closed <- list(
    "RW1 n = 30" = list(Q = cr_rw1_precision(30), A = matrix(1, 1, 30),
                        f = cr_rw1_sum_to_zero(30)),
    "RW1 n = 10, x3 = 0" = list(Q = cr_rw1_precision(10), A = cr_unit_rows(10, 3),
                                f = cr_rw1_pinned(3)),
    "RW2 n = 30" = list(Q = cr_rw2_precision(30), A = rbind(1, 1:30), f = cr_rw2_null_space(30)),
    "RW2 n = 200" = list(Q = cr_rw2_precision(200), A = rbind(1, 1:200),
                         f = cr_rw2_null_space(200)),
    "RW2 n = 60, x1 = xn = 0" = list(Q = cr_rw2_precision(60), A = cr_unit_rows(60, c(1, 60)),
                                     f = cr_rw2_pinned_ends(60)),
    "2 x 2 intrinsic" = list(Q = matrix(c(1e-8, -1, -1, 1e8), 2), A = matrix(c(1, 1), 1),
                             f = cr_two_by_two(matrix(c(1e-8, -1, -1, 1e8), 2), c(1, 1))),
    "2 x 2 proper" = list(Q = matrix(c(2e-8, -1, -1, 2e8), 2), A = matrix(c(1, 1), 1),
                          f = cr_two_by_two(matrix(c(2e-8, -1, -1, 2e8), 2), c(1, 1))))
  for (name in names(closed)) {
    case <- closed[[name]]
    n <- ncol(case$A)
    ij <- pairs(n)
    Q <- cr_symmetric(Matrix::Matrix(case$Q, sparse = TRUE))
    refined <- cr_constrained_dense(Q, case$A)
    expect_lt(attr(refined, "correction"), 1e-24, label = paste(name, "refinement"))
    expect_references_agree(case$f(ij[, 1], ij[, 2]), refined[ij], name)
  }
})

test_that("the RW2 closed form solves Q Sigma = I - H with X' Sigma = 0 to double-double accuracy", {
  # Checked in double-double on whole columns at n = 1000, where the dense
  # double answer is off by 1e-4 in some entries. The residual of the
  # unrounded closed form is about 1e-30 of the column's largest entry;
  # divided by Q's smallest non-zero eigenvalue, 5e-10, it bounds the
  # error by about 1e-19 of that entry.
  n <- 1000
  Q <- cr_rw2_precision(n)
  f <- cr_rw2_null_space(n)
  d <- 2 * seq_len(n) - n - 1
  D <- n * (n - 1) * (n + 1) / 3
  for (j in c(1, 2, 3, 500, 999, 1000)) {
    column <- f(seq_len(n), rep(j, n), keep_dd = TRUE)
    Z <- list(hi = matrix(column$hi), lo = matrix(column$lo))
    H <- dd_add(dd_div(dd(rep(1, n)), dd(n)), dd_div(dd_two_prod(d, d[j]), dd(D)))
    target <- dd_sub(dd(as.numeric(seq_len(n) == j)), H)
    residual <- dd_value(dd_sub(dd_integer_product(Q, Z), list(hi = matrix(target$hi),
                                                                  lo = matrix(target$lo))))
    size <- max(abs(column$hi))
    expect_lt(max(abs(residual)) / size, 1e-28, label = paste("column", j, "residual"))
    expect_lt(abs(dd_value(dd_sum(column))) / size, 1e-27, label = paste("column", j, "sum"))
    expect_lt(abs(dd_value(dd_sum(dd_mul(dd(d), column)))) / (n * size), 1e-27,
              label = paste("column", j, "trend"))
  }
})

test_that("the grounded Laplacian columns agree with the bordered solve and the cosine sums", {
  # A lattice: three references, two of them refined in double-double.
  k1 <- 7; k2 <- 9
  n <- k1 * k2
  L <- cr_lattice_precision(k1, k2)
  ij <- as.matrix(expand.grid(i = seq_len(n), j = seq_len(n)))
  grounded <- cr_laplacian_columns(L, seq_len(n))
  expect_lt(attr(grounded, "correction"), 1e-24)
  expect_references_agree(grounded[ij], cr_constrained_dense(L, matrix(1, 1, n))[ij], "lattice")
  cosine <- cr_lattice_cosine(k1, k2, ij[, 1], ij[, 2])
  expect_true(all(abs(cosine - grounded[ij]) <= attr(cosine, "bound")))

  # Several components, two of them single nodes: each component's own
  # pseudo-inverse, and exact zeros across components and on the lone nodes.
  G <- cr_symmetric(Matrix::bdiag(cr_lattice_precision(3, 4), cr_rw1_precision(5),
                                   Matrix::Matrix(0, 2, 2, sparse = TRUE)))
  n <- nrow(G)
  comp <- cr_components(G)
  expect_equal(tabulate(comp), c(12, 5, 1, 1))
  cols <- c(1, 7, 13, 17, 18, 19)
  grounded <- cr_laplacian_columns(G, cols)
  dense <- cr_constrained_dense(G, cr_component_sums(comp))
  expect_references_agree(grounded, dense[, cols], "components")
  expect_true(all(grounded[outer(comp, comp[cols], "!=")] == 0))
  expect_true(all(grounded[, 5:6] == 0))
})

for (case in cr_accuracy_cases()) {
  test_that(sprintf("%s: every covariance within %g of its own size", case$name, case$tol), {
    if (case$heavy) skip_on_cran()
    r <- cr_check_case(case)
    expect_lte(r$worst, case$tol, label = paste("worst relative error at", r$where))
    expect_identical(r$negative, 0L, label = "number of negative variances")
    expect_true(r$fixed_exact, label = "fixed coordinates' variances and covariances all exactly 0")
  })
}

test_that("the accuracy estimate sees an ordering that fills the factor", {
  # An RW2 whose coordinates are shuffled and factored in that order
  # (perm = FALSE) loses 40 times the digits of its band order; the estimate
  # that print() shows, and that refuses a model past 1e-4, must grow with it.
  n <- 365
  Q <- cr_rw2_precision(n)
  A <- rbind(1, seq_len(n))
  want <- cr_rw2_null_space(n)(seq_len(n), seq_len(n))
  set.seed(20261214)
  shuffled <- sample(n)
  orders <- list(band = list(p = seq_len(n), perm = FALSE), shuffled = list(p = shuffled, perm = FALSE),
                 reordered = list(p = shuffled, perm = TRUE))
  estimates <- c()
  for (name in names(orders)) {
    o <- orders[[name]]
    s <- selinv(Q[o$p, o$p], constraints = A[, o$p], perm = o$perm)
    error <- max(abs(marginal_variances(s)[order(o$p)] - want) / want)
    expect_lt(error, 2.5 * s$accuracy, label = paste(name, "error"))
    estimates[name] <- s$accuracy
    expect_output(print(s), sprintf("entries accurate to about %s of their own size (estimated)",
                                    format(signif(s$accuracy, 1))), fixed = TRUE)
  }
  expect_gt(estimates[["shuffled"]], 10 * estimates[["band"]])
})
