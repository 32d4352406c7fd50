# Factoring a precision matrix: refusals that leave Matrix able to factor
# again, the choice between the simplicial and the supernodal factorization,
# and fill-reducing orderings given by the user.

# Runs R code in a fresh R process that loads this build of the package, and
# returns its exit status and its output.
run_child <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("R_LIBS=", shQuote(libs)), "R_TESTS=")))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = out)
}

test_that("refused supernodal factorizations leave Matrix able to factor other matrices", {
  # A supernodal factorization of a matrix that is not positive definite,
  # left by a jump out of Matrix's warning, crashed R at a later supernodal
  # factorization of a matrix of another size (Matrix 1.5-3 and 1.6-5). The
  # sequence runs in a child process so that a crash fails this test
  # instead of ending the suite: refusals of a fresh matrix and of update()
  # under either ordering, each followed by factorizations of other sizes.
  child <- run_child(c(
    "suppressPackageStartupMessages({library(Matrix); library(Quorvane)})",
    "n <- 40",
    "d <- seq(0.5, 2, length.out = n)",
    "rw <- crossprod(diff(diag(n)))",
    "Q <- forceSymmetric(as(d * t(d * rw), 'CsparseMatrix'))",
    "set.seed(1)",
    "refused <- 0L",
    "for (round in 1:3) for (perm in c(TRUE, FALSE)) {",
    "  r <- tryCatch(selinv(Q, perm = perm, super = TRUE), quorvane_not_positive_definite_error = function(e) 1L)",
    "  refused <- refused + identical(r, 1L)",
    "  s <- selinv(Q, perm = perm, super = TRUE, constraints = rep(1, n))",
    "  s0 <- selinv(Q + Diagonal(n), perm = perm, super = TRUE)",
    "  r <- tryCatch(update(s0, Q), quorvane_not_positive_definite_error = function(e) 1L)",
    "  refused <- refused + identical(r, 1L)",
    "  for (k in c(10, 39, 80)) F <- Cholesky(crossprod(rsparsematrix(2 * k, k, 0.2)) + Diagonal(k), super = TRUE)",
    "}",
    "cat('refused', refused, '\\n')"))
  expect_identical(child$status, 0L, label = paste(child$output, collapse = "\n"))
  expect_identical(tail(child$output, 1L), "refused 12 ")
})

test_that("a supernodal factor is read entry for entry as Matrix expands it", {
  # Every stored entry on and below the diagonal, the explicit zeros of the
  # supernodes' blocks included, in Matrix's order: the recurrence then
  # gives the bits it gave on Matrix's conversion.
  set.seed(5)
  cases <- list(lattice = lattice_precision(c(15, 15)), cube = lattice_precision(c(7, 7, 7)),
                random = random_spd(300, 0.02, 3), one = Matrix::Matrix(2, 1, 1, sparse = TRUE),
                dense = Matrix::forceSymmetric(Matrix::Matrix(crossprod(matrix(rnorm(400), 20)) +
                                                                diag(20), sparse = TRUE)))
  for (name in names(cases)) for (perm in c(TRUE, FALSE)) {
    Q <- as(as(cases[[name]], "CsparseMatrix"), "symmetricMatrix")
    F <- Matrix::Cholesky(Q, perm = perm, LDL = FALSE, super = TRUE)
    L <- as(as(factor_L(F), "generalMatrix"), "CsparseMatrix")
    col <- rep.int(seq_len(ncol(L)), diff(L@p))
    lower <- L@i + 1L >= col
    label <- paste(name, perm)
    parts <- Quorvane:::chm_factor_parts(F)
    expect_identical(parts$i, L@i[lower], label = label)
    expect_identical(parts$x, L@x[lower], label = label)
    expect_identical(parts$p, c(0L, cumsum(tabulate(col[lower], ncol(L)))), label = label)
  }
})

test_that("the default factorization is the predicted faster one, decided by the pattern alone", {
  # A 2-D lattice's factor has short columns (CHOLMOD's flops per factor
  # entry 125 at 244 x 244) and stays simplicial; a 3-D one's long (900 at
  # 30^3) and goes supernodal. The prediction reads the pattern only, so
  # values do not change it, and selinv() gives the bits of the chosen
  # factorization.
  pays <- function(Q, perm = TRUE) Quorvane:::supernodal_pays(as(Q, "CsparseMatrix"), perm)
  plane <- lattice_precision(c(244, 244))
  space <- lattice_precision(c(30, 30, 30))
  expect_false(pays(plane))
  expect_true(pays(space))
  expect_true(pays(2 * space + Matrix::Diagonal(nrow(space))))
  expect_false(pays(lattice_precision(c(12, 12, 12))))  # below the dimension that pays
  # Many small components are judged as what they are, not scaled up.
  blocks <- Matrix::forceSymmetric(Matrix::kronecker(Matrix::Diagonal(40), lattice_precision(c(30, 30))))
  expect_false(pays(blocks))
  Q <- lattice_precision(c(20, 20, 6))
  chosen <- pays(Q)
  s <- selinv(Q)
  expect_identical(s$x, selinv(Q, super = chosen)$x)
  expect_identical(class(s$analysis$factor)[1L], if (chosen) "dCHMsuper" else "dCHMsimpl")
})

test_that("'perm' takes an ordering: its factor is that of x[p, p], its answers in the user's order", {
  Q <- lattice_precision(c(9, 7))
  n <- nrow(Q)
  dimnames(Q) <- list(paste0("v", 1:n), paste0("v", 1:n))
  V <- solve(as.matrix(Q))
  set.seed(2)
  p <- sample(n)
  for (super in c(FALSE, TRUE)) {
    s <- selinv(Q, perm = p, super = super)
    F <- Matrix::Cholesky(Q[p, p], perm = FALSE, LDL = FALSE, super = super)
    expect_identical(s$factor_x, Quorvane:::chm_factor_parts(F)$x)
    expect_identical(s$position, order(p))
    expect_equal(marginal_variances(s), diag(V), tolerance = 1e-13)
    expect_identical(names(marginal_variances(s)), rownames(Q))
    S <- selinv_matrix(s)
    expect_identical(dimnames(S), dimnames(Q))
    pairs <- api_pairs(S)
    expect_equal(S[pairs], V[pairs], tolerance = 1e-13)
    # update() refactors in the same ordering; the supernodal refactorization
    # repeats a first factorization's arithmetic, bit for bit.
    Q2 <- 2 * Q + Matrix::Diagonal(n)
    u <- update(s, Q2)
    expect_identical(u$position, s$position)
    expect_equal(marginal_variances(u), diag(solve(as.matrix(Q2))), tolerance = 1e-13)
    if (super) expect_identical(u$x, selinv(Q2, perm = p, super = TRUE)$x)
  }
  # Positions added with 'pattern', given in the user's coordinates.
  off <- rbind(c(1, n), c(2, 40))
  s <- selinv(Q, perm = p, pattern = off)
  expect_equal(selinv_entries(s, off), V[off], tolerance = 1e-13)
  s <- selinv(Q, perm = p, pattern = rbind(c("v1", "v63"), c("v40", "v2")))
  expect_equal(selinv_entries(s, off), V[off], tolerance = 1e-13)
  # The natural order is perm = FALSE; the reverse order is honoured too.
  expect_identical(selinv(Q, perm = seq_len(n))$x, selinv(Q, perm = FALSE)$x)
  expect_identical(selinv(Q, perm = n:1)$position, n:1)
})

test_that("under constraints the free coordinates keep the order that 'perm' gives them", {
  Q <- lattice_precision(c(8, 8), shift = 0)
  n <- nrow(Q)
  A <- rbind(rep(1, n))
  set.seed(4)
  p <- sample(n)
  s <- selinv(Q, perm = p, constraints = A)
  free <- setdiff(p, s$pinned)
  # The factor's positions of the free coordinates follow p.
  expect_identical(s$position[free], seq_along(free))
  want <- api_constrained_reference(Q, A)
  expect_lt(api_relative_error(marginal_variances(s), diag(want)), 1e-10)
  pairs <- s$pinned_pairs
  expect_lt(api_relative_error(selinv_entries(s, pairs), want[pairs]), 1e-10)
  u <- update(s, 3 * Q)
  expect_lt(api_relative_error(marginal_variances(u), diag(want) / 3), 1e-10)
  expect_identical(u$pinned, s$pinned)
  # Draws, densities and the determinant read the constrained route in the
  # user's coordinates: draws keep the constraint, and agree in law with the
  # default ordering's object through the density.
  s0 <- selinv(Q, constraints = A)
  draws <- as.matrix(simulate(s, nsim = 4, seed = 1))
  expect_lt(max(abs(A %*% draws)), 1e-10)
  expect_equal(log_density(s, draws), log_density(s0, draws), tolerance = 1e-10)
  expect_equal(determinant(s)$modulus, determinant(s0)$modulus, tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("a malformed 'perm' or 'super' is refused, naming it", {
  Q <- lattice_precision(c(3, 2))
  start <- "'perm' must be TRUE, FALSE or a permutation of 1..6 (an ordering p, for the factor of x[p, p]); "
  cases <- list(
    list(quote(selinv(Q, perm = NA)), "it is NA."),
    list(quote(selinv(Q, perm = c(TRUE, FALSE))), "it is a logical vector."),
    list(quote(selinv(Q, perm = as.character(1:6))), "it is a character vector."),
    list(quote(selinv(Q, perm = factor(1:6))), "it is of class \"factor\"."),
    list(quote(selinv(Q, perm = matrix(1:6))), "it is a matrix."),
    list(quote(selinv(Q, perm = 1:5)), "it has 5 entries."),
    list(quote(selinv(Q, perm = c(1:5, 7))), "it holds 7 (entry 6)."),
    list(quote(selinv(Q, perm = c(0, 1:5))), "it holds 0 (entry 1)."),
    list(quote(selinv(Q, perm = c(1:5, NA))), "it holds NA (entry 6)."),
    list(quote(selinv(Q, perm = c(1.5, 2:6))), "it holds 1.5 (entry 1)."),
    list(quote(selinv(Q, perm = c(1, 1, 3:6))), "it holds 1 twice."),
    list(quote(selinv(Q, perm = c(1:6, 1))), "it has 7 entries."))
  for (case in cases)
    expect_error(eval(case[[1]]), paste0(start, case[[2]]), fixed = TRUE,
                 class = "quorvane_argument_error", label = deparse(case[[1]]))
  expect_error(selinv(Q, super = "no"), "'super' must be TRUE, FALSE or NA.", fixed = TRUE,
               class = "quorvane_argument_error")
  expect_error(selinv(Matrix::Cholesky(Q), perm = 6:1), "'perm' and 'super' apply only", fixed = TRUE,
               class = "quorvane_argument_error")
})
