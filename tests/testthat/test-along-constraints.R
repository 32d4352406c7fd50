# Combinations, contractions and traces of a constrained covariance with
# rows that lie largely along the constraints' row space. The constrained
# covariance annihilates the constraint rows, so a row c A_i + e_j has the
# variance of x_j and a pure constraint row has variance zero; the object's
# two terms (base and low rank) are each huge along those rows and cancel.

along_cases <- function() {
  rw2 <- cr_rw2_precision(100)
  icar <- cr_lattice_precision(8)
  # Two components: a 4 x 4 lattice and a path of three areas.
  R <- Matrix::bdiag(cr_lattice_precision(4), cr_rw1_precision(3))
  comp <- c(rep(1, 16), rep(2, 3))
  bym2 <- cr_symmetric(bym2_precision(cr_symmetric(R), tau = 2, phi = 0.6))
  list(
    list(name = "RW2", Q = rw2, A = rbind(1, seq_len(100))),
    list(name = "ICAR", Q = icar, A = matrix(1, 1, 64)),
    list(name = "BYM2", Q = bym2, A = cbind(matrix(0, 2, 19), rbind(comp == 1, comp == 2) * 1)))
}

# An RW2 of length 60 under its two constraints, its covariance known on
# every pair (so that an observation may touch every coordinate), and the
# refined dense reference.
along_rw2_dense <- function(n = 60L) {
  Q <- cr_rw2_precision(n)
  A <- rbind(1, seq_len(n))
  list(n = n, S = cr_constrained_dense(Q, A),
       s = selinv(Q, constraints = A, pattern = cbind(rep(seq_len(n), n), rep(seq_len(n), each = n))))
}

test_that("a row along the constraints has the variance of its part off them, exactly", {
  for (case in along_cases()) {
    n <- nrow(case$Q)
    S <- cr_constrained_dense(case$Q, case$A)
    s <- selinv(case$Q, constraints = case$A)
    j <- n %/% 2L + 1L
    rows <- do.call(rbind, lapply(c(1, 100, 1e4, 1e6), function(cc) {
      r <- cc * case$A[nrow(case$A), ]
      r[j] <- r[j] + 1
      r
    }))
    v <- combination_variances(s, rows)
    expect_lt(max(abs(v - S[j, j])) / S[j, j], 1e-10, label = case$name)
    # Pure constraint rows and random combinations of them: zero, never negative.
    set.seed(3)
    pure <- rbind(3 * case$A[1, ] - 2 * case$A[nrow(case$A), ],
                  crossprod(matrix(rnorm(3 * nrow(case$A)), nrow(case$A)), case$A))
    w <- combination_variances(s, pure)
    expect_true(all(w >= 0), label = case$name)
    expect_lt(max(w / (rowSums(pure^2) * max(diag(S)))), 1e-20, label = case$name)
  }
})

# A diagonal precision with variances from 3e-14 to 2.5e13 under one
# sum-to-zero constraint, and its covariance in closed form without a
# difference: Sigma_jj = v_j (sum of the other v_i) / sum v_i.
scaled_diagonal <- function() {
  q <- c(3e-7, 2e13, 1, 0.5e3, 4e-14, 7, 2e6, 0.03)
  n <- length(q)
  v <- 1 / q
  S <- -outer(v, v) / sum(v)
  diag(S) <- v * vapply(seq_len(n), function(j) sum(v[-j]), 0) / sum(v)
  Q <- Matrix::Diagonal(x = q)
  A <- matrix(1, 1, n)
  list(n = n, S = S, s = selinv(Q, constraints = A),
       s_all = selinv(Q, constraints = A, pattern = cbind(rep(seq_len(n), n), rep(seq_len(n), each = n))))
}

test_that("a row is taken off the constraints only where that sums smaller terms", {
  # Taken off the sum-to-zero row, a unit row spreads over coordinates of
  # variance 1e13 and its variance becomes a difference of terms of 1e11:
  # x_2's variance (5e-14) came back 100% off, a contraction of x_7 with
  # 3e-6; the direct route has them to rounding. Each is held to the 1e-10
  # that ?combination_variances states for rows along the constraints.
  m <- scaled_diagonal()
  S <- m$S
  v <- combination_variances(m$s, diag(m$n))
  expect_lt(max(abs(v - diag(S)) / diag(S)), 1e-10)
  # Rows e_j + c 1 have the same variances. Taken
  # off the row space plainly they are e_j - 1/n + rounding of c, spread
  # over the large variances (x_2's came back 100% off); weighted by the
  # variances, e_j itself.
  for (cc in c(1, 1e3, 1e6)) {
    v <- combination_variances(m$s, cc + diag(m$n))
    expect_lt(max(abs(v - diag(S)) / diag(S)), 1e-10, label = sprintf("c = %g", cc))
  }
  design <- rbind(0.937, 0.72)
  curvature <- array(c(2, 0.5, 0.5, 3), c(1L, 2L, 2L))
  for (j in seq_len(m$n)) {
    res <- local_contractions(m$s, matrix(j, 1L), design, curvature)
    expect_lt(max(abs(res$Q[1, , ] - tcrossprod(design) * S[j, j])) / S[j, j], 1e-10, label = j)
    want <- matrix(curvature[1, , ], 2) %*% design * S[j, j]
    expect_lt(max(abs(res$factor_trace - want)) / max(abs(want)), 1e-10, label = j)
    # One observation touching every coordinate, its first row e_j + 1e3 1.
    index <- matrix(seq_len(m$n), 1L)
    along <- rbind(1e3 + (seq_len(m$n) == j), seq_len(m$n) == j)
    res <- local_contractions(m$s_all, index, along, curvature)
    expect_lt(max(abs(res$Q[1, , ] - S[j, j])) / S[j, j], 1e-10, label = j)
    want <- matrix(curvature[1, , ], 2) %*% rbind(S[j, ], S[j, ])
    expect_lt(max(abs(res$factor_trace - want)) / max(abs(want)), 1e-10, label = j)
  }
})

test_that("contractions with a design along the constraints are exact", {
  m <- along_rw2_dense()
  n <- m$n
  S <- m$S
  s <- m$s
  j <- 20L
  # One observation touching every coordinate in order: its rows are the
  # design's rows as vectors on the latent field.
  index <- matrix(seq_len(n), 1L)
  curvature <- array(c(2, 0.5, 0.5, 3), c(1L, 2L, 2L))
  for (cc in c(0, 1e3, 1e6)) {
    design <- rbind(cc * seq_len(n) + (seq_len(n) == j), 3 * seq_len(n) - 2)
    res <- local_contractions(s, index, design, curvature)
    # Row 1 has the covariances of x_j, row 2 is a pure constraint row.
    expect_equal(res$Q[1, , ], matrix(c(S[j, j], 0, 0, 0), 2), tolerance = 1e-10)
    expected <- matrix(curvature[1, , ], 2) %*% rbind(S[j, ], 0)
    expect_lt(max(abs(res$factor_trace - expected)) / max(abs(expected)), 1e-10)
  }
})

test_that("a trace along the constraints is refused unless it keeps its digits", {
  m <- along_rw2_dense()
  n <- m$n
  S <- m$S
  s <- m$s
  a <- function(cc) cc * seq_len(n) + (seq_len(n) == 20L)
  expect_equal(trace_product(s, Matrix::Matrix(tcrossprod(a(0)), sparse = TRUE)), S[20, 20],
               tolerance = 1e-10)
  B <- Matrix::Matrix(tcrossprod(a(1e3)), sparse = TRUE)
  expect_error(trace_product(s, B), class = "quorvane_accuracy_error")
  expect_error(trace_product(s, B), "'B' lies largely along the constraints' row space", fixed = TRUE)
  # The way out the message gives: the row to combination_variances().
  expect_equal(combination_variances(s, rbind(a(1e3))), S[20, 20], tolerance = 1e-10)
})

test_that("a trace is refused where its own terms cancel along a constraint row", {
  # Two vague coordinates (precisions 3e-11 and 2e-12) under three
  # constraints, the first x_2 - x_3 = e_1; a = c (e_2 - e_3) + w e_4 has
  # variance w^2 Sigma_44 = 0.16821323508207675 whatever c is (a refined
  # dense solve). At c = 116310 tr(Sigma a a') sums terms of 1e10 to that,
  # and came back 3.6e-6 off, beyond the six digits an answered trace
  # keeps; neither the base nor the low-rank part is large there, so the
  # cancellation is in the entries' own terms.
  Qd <- matrix(0, 6, 6)
  Qd[cbind(1:6, 1:6)] <- c(2.9103830456733704e-11, 4.584165989102253, 1.8189894035458565e-12,
                           4.0907249507796184, 2.6649586705754569, 1.8514286151419452)
  Qd[cbind(c(2, 4, 5, 6), c(4, 2, 6, 5))] <- c(-2.6814109715236514, -2.6814109715236514,
                                               -1.388567376116576, -1.388567376116576)
  A <- rbind(c(0, 1, -1, 0, 0, 0), c(-1, 1, 0, 1, 1, 1),
             c(-0.7, -0.82, 0.14, 0.85, 0.32, -0.17))
  s <- selinv(Matrix::Matrix(Qd, sparse = TRUE), constraints = A)
  want <- 0.16821323508207675
  a <- function(cc) c(0, cc, -cc, -0.688, 0, 0)
  for (cc in c(0, 1, 100)) {
    expect_equal(trace_product(s, tcrossprod(a(cc))), want, tolerance = 1e-9, info = cc)
  }
  B <- tcrossprod(a(116310))
  expect_error(trace_product(s, B), class = "quorvane_accuracy_error")
  expect_error(trace_product(s, B), "'B' lies largely along the constraints' row space", fixed = TRUE)
  expect_equal(combination_variances(s, rbind(a(116310))), want, tolerance = 1e-9)
})

test_that("rows are taken off nearly dependent constraints without losing a coefficient", {
  # T rbind(1, 1:n), T = [1 m; 0 1], spans the row space of rbind(1, 1:n):
  # the variances of the same rows under either must agree to the accuracy
  # the object states. Under qr()'s default rank test the second row was
  # dropped as aliased from m = 1e6 on (n = 31) and rows off the row space
  # came back as exact zeros (49.4 for the first row here).
  n <- 31L
  Q <- cr_symmetric(Matrix::Matrix(crossprod(diff(diag(n), differences = 2)) + diag(0.5, n), sparse = TRUE))
  A0 <- rbind(1, seq_len(n))
  rows <- rbind(replace(numeric(n), c(24, 25, 27), c(0.744, -1.949, 0.342)),
                replace(numeric(n), 16, 1),
                1e3 * A0[2, ] + replace(numeric(n), 5, 1))
  want <- combination_variances(selinv(Q, constraints = A0), rows)
  for (m in c(1e5, 9.3e5, 1e7)) {
    s <- selinv(Q, constraints = matrix(c(1, 0, m, 1), 2) %*% A0)
    got <- combination_variances(s, rows)
    expect_lte(max(abs(got - want) / want), 4 * s$accuracy + 1e-12, label = sprintf("m = %g", m))
    expect_identical(combination_variances(s, s$constraints), c(0, 0))
  }
})
