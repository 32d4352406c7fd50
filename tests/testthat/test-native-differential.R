# Differential tests: the package's routines against the plain kernels of
# reference/plain_kernels.c, bit for bit, on factors of every shape the
# kernels treat differently: lattices (long nested runs of columns), banded
# factors (consecutive columns that never nest), supernodal patterns with
# explicit zeros, random sparse patterns, and columns longer than the
# 1024-row dense blocks. tools/differential.R runs many more, and larger.

# Seeded cases, each rebuilt from its own description (ref_case_factor).
diff_cases <- list(
  ref_case("lattice", 101, dims = c(20, 20), shift = 0.05, perm = TRUE, super = FALSE),
  ref_case("lattice", 102, dims = c(20, 20), shift = 0.05, perm = TRUE, super = TRUE),
  ref_case("lattice", 103, dims = c(35, 25), shift = 0.5, perm = FALSE, super = FALSE),
  ref_case("lattice", 104, dims = c(35, 25), shift = 0.5, perm = FALSE, super = TRUE),
  ref_case("lattice", 105, dims = c(60, 6), shift = 1e-3, perm = TRUE, super = TRUE),
  ref_case("lattice", 106, dims = c(9, 9, 9), shift = 0.1, perm = TRUE, super = FALSE),
  ref_case("lattice", 107, dims = c(12, 12, 12), shift = 0.1, perm = TRUE, super = TRUE),
  ref_case("lattice", 108, dims = c(10, 8, 6), shift = 0.2, perm = FALSE, super = FALSE),
  ref_case("random", 109, n = 400, density = 0.006, perm = TRUE, super = FALSE),
  ref_case("random", 110, n = 400, density = 0.006, perm = TRUE, super = TRUE),
  ref_case("random", 111, n = 300, density = 0.02, perm = FALSE, super = TRUE),
  ref_case("banded", 112, n = 300, b = 1),
  ref_case("banded", 113, n = 700, b = 2),
  ref_case("banded", 114, n = 1500, b = 17),
  ref_case("banded", 115, n = 900, b = 64),
  ref_case("banded", 116, n = 500, b = 230),
  ref_case("banded", 117, n = 180, b = 179),
  ref_case("envelope", 118, n = 800, b = 40),
  ref_case("envelope", 119, n = 400, b = 150),
  ref_case("sparse", 120, n = 250, density = 0.01),
  ref_case("sparse", 121, n = 120, density = 0.1),
  ref_case("separator", 122, lead = 300, clique = 150, density = 0.005, share = c(0.2, 1)),
  # Columns past the 1024-row block: the clique's first column has 1025
  # rows, and leading columns hold scattered subsets of the clique plus
  # rows of their own, some past 1024, none nesting with the next.
  ref_case("separator", 123, lead = 30, clique = 1026, density = 0.05, share = c(0.99, 1))
)

diff_factors <- lapply(diff_cases, ref_case_factor)
diff_labels <- vapply(diff_cases, ref_describe, "")

# The plain selected inverse of factor k, computed once: the queries and the
# contractions read it, and the long case takes a second or two.
diff_memo <- new.env(parent = emptyenv())
diff_inverse <- function(k) {
  key <- as.character(k)
  if (is.null(diff_memo[[key]])) diff_memo[[key]] <- ref_inverse(diff_factors[[k]])
  diff_memo[[key]]
}

test_that("the plain kernels reproduce the worked example and the recorded bits", {
  skip_without_reference()
  expect_identical(ref_inverse(worked_factor)$x, c(0.75, 1, 2, -2, 4))
  bits <- readRDS(test_path("fixtures", "bits.rds"))
  for (nm in names(bits$factors)) {
    f <- bits$factors[[nm]]
    expect_identical(ref_inverse(f)$x, f$x, label = nm)
  }
  f <- bits$factors$lattice30
  expect_identical(ref_queries(f, f$x, bits$queries$rows, bits$queries$cols),
                   bits$queries$values)
  for (k in bits$contractions) {
    f <- bits$factors[[k$factor]]
    expect_identical(ref_contractions(f, f$x, k$perm, k$index, k$design, k$curvature),
                     k$result, label = k$factor)
  }
  # One observation's sum where a double running sum would lose the two
  # 2^-53 terms: the extended sum keeps them.
  one <- list(col_ptr = c(0L, 1L), row_ind = 0L, values = 1)
  got <- ref_contractions(one, 1, 1L, matrix(1L, 3, 1), matrix(1, 1, 1), c(1, 2^-53, 2^-53))
  expect_identical(got$factor_trace, matrix(1 + 2^-52, 1, 1))
})

test_that("the factors cover long columns, non-nesting runs and explicit zeros", {
  # Guards the generators: the shapes that the comparisons rely on are there.
  long <- vapply(diff_factors, function(f) sum(diff(f$col_ptr) - 1L > 1024L), 0L)
  expect_gte(sum(long), 10L)
  zeros <- vapply(diff_factors, function(f) sum(f$values == 0), 0)
  super <- vapply(diff_cases, function(cs) isTRUE(cs$args$super), TRUE)
  expect_true(all(zeros[super] > 0))
  band <- diff_factors[[which(vapply(diff_cases, function(cs)
    identical(cs$args[c("n", "b")], list(n = 900, b = 64)), TRUE))]]
  # Equal lengths: no column nests in the next.
  expect_identical(diff(band$col_ptr)[1:800], rep(65L, 800))
})

test_that("the selected inverse matches the plain recurrence bit for bit", {
  skip_without_reference()
  for (k in seq_along(diff_factors)) {
    f <- diff_factors[[k]]
    expect_identical(native_inverse(f$col_ptr, f$row_ind, f$values), diff_inverse(k),
                     label = diff_labels[k])
  }
})

test_that("queries match the plain lookup", {
  skip_without_reference()
  set.seed(201)
  for (k in seq_along(diff_factors)) {
    f <- diff_factors[[k]]
    x <- diff_inverse(k)$x
    q <- ref_query_positions(f, 3000L)
    expect_identical(native_queries(f$col_ptr, f$row_ind, x, q$rows, q$cols),
                     ref_queries(f, x, q$rows, q$cols),
                     label = diff_labels[k])
  }
})

test_that("contractions match the plain kernels bit for bit", {
  skip_without_reference()
  set.seed(202)
  for (k in seq_along(diff_factors)) {
    f <- diff_factors[[k]]
    x <- diff_inverse(k)$x
    o <- sample.int(12L, 1L)
    h <- sample.int(8L, 1L)
    a <- clique_observations(f, t = 60L, o = o, h = h)
    expect_identical(native_contractions(f$col_ptr, f$row_ind, x, a$perm, a$index, a$design,
                                         a$curvature),
                     ref_contractions(f, x, a$perm, a$index, a$design, a$curvature),
                     label = sprintf("%s, o = %d, h = %d", diff_labels[k], o, h))
  }
  # The widest observations, read from the longest column's clique.
  f <- diff_factors[[length(diff_factors)]]
  x <- diff_inverse(length(diff_factors))$x
  a <- clique_observations(f, t = 5L, o = 128L, h = 8L)
  expect_identical(native_contractions(f$col_ptr, f$row_ind, x, a$perm, a$index, a$design,
                                         a$curvature),
                   ref_contractions(f, x, a$perm, a$index, a$design, a$curvature))
})

test_that("faults are the plain recurrence's, column for column", {
  skip_without_reference()
  set.seed(203)
  # A stored entry removed (a gap some column may need), a tiny diagonal (its
  # column's entries or diagonal overflow) and a huge one (its diagonal rounds
  # to zero), each at a random column of every factor below the long one.
  raised <- character(0)
  for (k in seq_len(length(diff_factors) - 1L)) {
    for (kind in c("gap", "tiny", "huge")) {
      f <- ref_faulty(diff_factors[[k]], kind)
      want <- ref_outcome(ref_inverse(f))
      expect_identical(ref_outcome(native_inverse(f$col_ptr, f$row_ind, f$values)), want,
                       label = sprintf("%s, %s", diff_labels[k], kind))
      raised <- c(raised, want$error)
    }
  }
  # Every kind of fault was met at least once.
  expect_setequal(unique(raised),
                  unname(native_messages[c("pattern", "entry", "diagonal_entry")]))
})
