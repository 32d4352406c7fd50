# Linear constraints: the constrained covariance of proper and intrinsic
# models against a dense reference (every accessor, badly scaled models,
# constraints that leave one coordinate free) and the refusals.

us <- car_precision(us_counties_graph())[1:400, 1:400]
us <- as(Matrix::forceSymmetric(us - Matrix::Diagonal(x = Matrix::rowSums(us))), "CsparseMatrix")
us_components <- Quorvane:::graph_components(us)
two_icars <- as(Matrix::forceSymmetric(as(Matrix::bdiag(api_icar(3), api_icar(4)), "CsparseMatrix")),
                "CsparseMatrix")

models <- list(
  icar_lattice = list(Q = api_icar(6), A = matrix(1, 1, 36)),
  icar_two_components = list(Q = two_icars, A = rbind(rep(1:0, c(9, 16)), rep(0:1, c(9, 16)))),
  us_counties_icar = list(Q = us, A = t(Matrix::sparseMatrix(i = seq_len(400), j = us_components, x = 1))),
  rw1 = list(Q = rw_precision(30, 1), A = matrix(1, 1, 30)),
  rw2 = list(Q = rw_precision(100, 2), A = rbind(1, 1:100)),
  rw2_one_more = list(Q = rw_precision(60, 2), A = rbind(1, 1:60, c(1, rep(0, 59)))),
  rw2_other_basis = list(Q = rw_precision(40, 2), A = rbind(1:40, (1:40)^2)),
  proper_lattice = list(Q = api_precision(k = 6), A = rbind(1, seq_len(36) %% 3)),
  proper_sparse_A = list(Q = api_precision(k = 6), A = Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 2, 36), x = c(1, -1, 2), dims = c(2, 36)))
)

# ---------------------------------------------------------------------------
# The constrained covariance, every accessor against the dense one.
# ---------------------------------------------------------------------------

test_that("every accessor returns the constrained covariance, to 1e-8 of the dense one", {
  for (name in names(models)) {
    Q <- models[[name]]$Q
    A <- models[[name]]$A
    R <- api_constrained_reference(Q, A)
    s <- selinv(Q, constraints = A)
    expect_lt(api_relative_error(marginal_variances(s), diag(R)), 1e-8, label = name)
    S <- selinv_matrix(s)
    ij <- api_pairs(S)
    expect_lt(api_relative_error(as.matrix(S)[ij], R[ij]), 1e-8, label = name)
    # Every position of Q is covered, pinned coordinates included.
    key <- function(ij) paste(ij[, 1], ij[, 2])
    expect_true(all(key(api_pairs(Q)) %in% key(ij)), label = name)
    Sf <- selinv_matrix(s, ordering = "factor")
    expect_equal(sort(Sf@x), sort(S@x), label = name)
    expect_lt(api_relative_error(selinv_entries(s, ij), R[ij]), 1e-8, label = name)

    # Local contractions over pairs of neighbours and single coordinates,
    # pinned ones among them.
    pairs <- api_pairs(Q)
    index <- rbind(pairs[seq(1, nrow(pairs), length.out = 12), ], cbind(1:4, 1:4))
    set.seed(7)
    design <- matrix(rnorm(4), 2, 2)
    curvature <- array(rnorm(nrow(index) * 4), c(nrow(index), 2, 2))
    got <- local_contractions(s, index, design, curvature)
    want <- dense_contractions(R, index, design, curvature)
    expect_lt(api_relative_error(matrix(got$Q, nrow(index)), matrix(want$Q, nrow(index))), 1e-8,
              label = name)
    expect_lt(api_relative_error(got$factor_trace, want$factor_trace), 1e-8, label = name)
  }
})

test_that("constraints on a factor and an unconstrained pinned-free fast path agree with the matrix route", {
  Q <- api_precision(k = 6)
  A <- rbind(1, seq_len(36))
  from_matrix <- marginal_variances(selinv(Q, constraints = A))
  from_chm <- marginal_variances(selinv(Matrix::Cholesky(Q, super = TRUE), constraints = A))
  from_chol <- marginal_variances(selinv(Matrix::chol(Q), factor = TRUE, constraints = A))
  expect_equal(unname(from_chm), unname(from_matrix), tolerance = 1e-12)
  expect_equal(unname(from_chol), unname(from_matrix), tolerance = 1e-12)
  expect_identical(names(from_matrix), rownames(Q))
  # A plain vector is one constraint.
  expect_identical(marginal_variances(selinv(Q, constraints = rep(1, 36))),
                   marginal_variances(selinv(Q, constraints = matrix(1, 1, 36))))
  # The caller's matrix is left as it was.
  Qi <- api_icar(5)
  before <- serialize(Qi, NULL)
  selinv(Qi, constraints = matrix(1, 1, 25))
  expect_identical(serialize(Qi, NULL), before)
})

test_that("an intrinsic model with a single coordinate left free is solved", {
  # Two-node ICAR, first-order walk on two points and second-order walk on
  # three: pinning the null directions leaves a 1 x 1 positive-definite block.
  cases <- list(
    list(Q = rw_precision(2, 1), A = matrix(1, 1, 2)),
    list(Q = rw_precision(3, 2), A = rbind(rep(1, 3), c(-1, 0, 1))),
    list(Q = rw_precision(3, 1), A = rbind(rep(1, 3), c(1, 0, 0))))
  for (case in cases) {
    s <- selinv(case$Q, constraints = case$A)
    want <- api_constrained_reference(case$Q, case$A)
    expect_lt(api_relative_error(as.matrix(selinv_matrix(s)), want), 1e-12)
    expect_lt(api_relative_error(marginal_variances(s), diag(want)), 1e-12)
  }
})

test_that("a variance that constraints nearly fix keeps its digits on a badly scaled model", {
  # Unconstrained variance 36, constrained 4.7e-8: through an explicit
  # (A Sigma A')^-1 the difference came out 3.4e-8.
  Q <- matrix(c(17244.8372830008, 0, 0, 0, 0, 0, 1.13172792765111, 0, 0, -1783.6199744255,
                0, 0, 0.0281136280649545, 0, 0, 0, 0, 0, 23448874.9487666, 0, 0,
                -1783.6199744255, 0, 0, 29916282.7916406), 5, 5)
  A <- matrix(c(-0.741919147757225, 0, 0, -0.540588336468173, -0.535114891058958, 0, 1,
                1.87838642328298, 0.966594475244489, 0.331771770061681, 1, -0.490575296999119,
                0.280971891778203, 0, 1), 3, 5)
  want <- api_scaled_constrained_reference(Q, A)
  for (x in list(Q, Matrix::Cholesky(as(Matrix::forceSymmetric(Q), "CsparseMatrix")))) {
    v <- marginal_variances(selinv(x, constraints = A))
    expect_lt(max(abs(v - diag(want)) / diag(want)), 1e-6)
  }
})

test_that("independent constraints on parts of very different scales are not taken for repeated ones", {
  # Two components whose sums have variances 2e8 and 2e-8: the rank test
  # relative to the largest pivot refused them (as repeated constraints),
  # and scale_precision() on such a model with them.
  B <- matrix(c(2, -1, -1, 2), 2)
  Q <- as.matrix(Matrix::bdiag(1e-8 * B, 1e8 * B))
  A <- rbind(c(1, 1, 0, 0), c(0, 0, 1, 1))
  want <- api_scaled_constrained_reference(Q, A)
  expect_lt(max(abs(marginal_variances(selinv(Q, constraints = A)) - diag(want)) / diag(want)), 1e-12)
  f <- attr(scale_precision(Q), "scaling_factor")
  expect_equal(f, c(exp(mean(log(diag(want)[1:2]))), exp(mean(log(diag(want)[3:4])))), tolerance = 1e-12)
})

test_that("no pairs asked of a constrained model give no entries", {
  s <- selinv(rw_precision(5, 1), constraints = rep(1, 5))
  expect_identical(selinv_entries(s, integer(0), integer(0)), numeric(0))
  expect_identical(selinv_entries(s, matrix(integer(0), 0, 2)), numeric(0))
})

test_that("contractions under constraints refuse a non-finite design or curvature", {
  # With the second of four random-walk coordinates pinned by the constraint,
  # observations that touch it are computed in R and used to return NaN.
  s <- selinv(rw_precision(4, 1), constraints = rep(1, 4))
  index <- matrix(1:4, 4, 2)
  cases <- list(
    list(design = matrix(c(NA, 1), 1), curvature = array(1, c(4, 1, 1)),
         message = "'design' must have finite entries."),
    list(design = matrix(1, 1, 2), curvature = array(c(1, Inf, 1, 1), c(4, 1, 1)),
         message = "'curvature' must have finite entries."))
  for (case in cases) {
    expect_error(local_contractions(s, index, case$design, case$curvature), case$message,
                 fixed = TRUE, class = "quorvane_argument_error")
    expect_error(local_contractions(s, index[2, , drop = FALSE], case$design, case$curvature[2, , , drop = FALSE]),
                 case$message, fixed = TRUE, class = "quorvane_argument_error")
  }
})

test_that("contractions under constraints keep the size checks", {
  # Only observations touching the pinned second coordinate: nothing reaches
  # the native routine, and the sizes are checked before the routes split
  # (no observation used to fail with base R's "non-conformable arguments").
  s <- selinv(rw_precision(4, 1), constraints = rep(1, 4))
  cases <- list(
    list(matrix(integer(0), 0, 2), matrix(1, 1, 2), numeric(0), "quorvane_argument_error",
         "'index' must have at least one row and column."),
    list(matrix(2L, 1, 129), matrix(1, 1, 129), 1, "quorvane_cap_error",
         paste("'index' has 129 columns (coordinates per observation), more than the 128 that",
               "one observation may touch. See selinv_caps().")),
    list(matrix(2L, 1, 1), matrix(1, 0, 1), numeric(0), "quorvane_argument_error",
         "'design' must have at least one row and column."),
    list(matrix(2L, 1, 1), matrix(1, 9, 1), rep(1, 81), "quorvane_cap_error",
         "'design' has 9 rows (latent dimensions), more than the 8 that one call takes. See selinv_caps()."))
  for (case in cases)
    expect_error(local_contractions(s, case[[1]], case[[2]], case[[3]]), case[[5]], fixed = TRUE,
                 class = case[[4]])
})

test_that("constraints that do not make the model proper, or are malformed, are refused", {
  icar <- api_icar(5)
  cases <- list(
    list(quote(selinv(icar)), "quorvane_error", "selinv(x, constraints = A)"),
    list(quote(selinv(api_icar(4), perm = FALSE)), "quorvane_singular_error", "pass them to selinv() as 'constraints'"),
    list(quote(selinv(two_icars, constraints = matrix(1, 1, 25))), "quorvane_null_space_error",
         "'constraints' do not remove the null space of 'x': some of its null directions are left free."),
    list(quote(selinv(rw_precision(20, 2), constraints = matrix(1, 1, 20))), "quorvane_null_space_error",
         "'constraints' do not remove the null space of 'x': some of its null directions are left free."),
    list(quote(selinv(icar, constraints = matrix(c(1, -1, rep(0, 23)), 1))), "quorvane_argument_error",
         "'constraints' do not remove the null space"),
    list(quote(selinv(icar, constraints = matrix(1, 1, 24))), "quorvane_argument_error",
         "'constraints' must have one column per coordinate: 25 columns, not 24."),
    list(quote(selinv(icar, constraints = matrix(c(NA, rep(1, 24)), 1))), "quorvane_argument_error",
         "'constraints' must have finite entries (no NA, NaN or Inf)."),
    list(quote(selinv(icar, constraints = matrix(c(Inf, rep(1, 24)), 1))), "quorvane_argument_error",
         "'constraints' must have finite entries (no NA, NaN or Inf)."),
    list(quote(selinv(icar, constraints = "sum")), "quorvane_argument_error",
         "'constraints' must be a numeric matrix"),
    list(quote(selinv(icar, constraints = matrix(1, 25, 25))), "quorvane_argument_error",
         "'constraints' must have fewer rows than the matrix has coordinates (25)."),
    list(quote(selinv(api_precision(k = 5), constraints = rbind(rep(1, 25), rep(2, 25)))), "quorvane_argument_error",
         "'constraints' must have full row rank"),
    list(quote(selinv(icar - 0.5 * Matrix::Diagonal(25), constraints = matrix(1, 1, 25))),
         "quorvane_not_positive_definite_error", "'x' is not positive semi-definite")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]],
                 label = deparse(case[[1]]))
  }
})

test_that("constraints that the first choice of pins cannot carry are answered exactly", {
  # Each case was refused or answered wrongly: rows of very different scales
  # taken for dependent ones; a floor on the tiny precision of x3 that made
  # it look as tight as x2, so x3 was left free and lost its digits to
  # cancellation (1.016 for 1); two ICAR components whose pins both went to
  # the second, leaving the first's null direction in Q_FF.
  two_pairs <- as(Matrix::forceSymmetric(Matrix::bdiag(rw_precision(2, 1), rw_precision(2, 1))), "CsparseMatrix")
  tight <- 1 / (1 + 1e-14)
  cases <- list(
    list(Q = Matrix::sparseMatrix(i = c(1, 2, 3, 3), j = c(1, 2, 2, 3), x = c(0, 1, -1, 1), symmetric = TRUE),
         A = rbind(c(1e-8, 0, 0), c(0, 1e8, 1e8)), want = c(0, 0.25, 0.25)),
    list(Q = Matrix::Diagonal(x = c(1e16, 1, 1e-14)), A = c(0, 1, 1), want = c(1e-16, tight, tight)),
    list(Q = two_pairs, A = rbind(c(1, 0, 0, -1), c(0, 0, 2, 2)), want = c(0.25, 1.25, 0.25, 0.25)))
  for (case in cases)
    expect_equal(marginal_variances(selinv(case$Q, constraints = case$A)), case$want,
                 tolerance = 1e-14, label = deparse(case$A))
  # A null direction left free only to rounding (A N is 1e-16 of its terms)
  # is refused, not answered with variances of 1e31.
  expect_error(selinv(3 * rw_precision(2, 1), constraints = c(1, -1)),
               "'constraints' do not remove the null space of 'x'", fixed = TRUE,
               class = "quorvane_null_space_error")
  seasonal <- Matrix::crossprod(Matrix::sparseMatrix(i = rep(1:5, 2), j = c(1:5, 2:6), x = 1))
  expect_error(selinv(seasonal, constraints = rep(1, 6)),
               "'constraints' do not remove the null space of 'x'", fixed = TRUE,
               class = "quorvane_null_space_error")
})

test_that("repeated constraints are refused, never answered with the wrong covariance", {
  # An intrinsic model turned a repeated row into a rounding-level one and
  # returned variances off by half (and negative ones); proper models and
  # zero rows go through the same check.
  rw1 <- rw_precision(6, 1)
  rw2 <- rw_precision(8, 2)
  trend <- rbind(rep(1, 8), 1:8 - 4.5)
  proper <- api_precision(3)
  cases <- list(
    list(rw1, rbind(rep(1, 6), rep(2, 6))),
    list(rw2, rbind(trend, 2 * trend[1, ])),
    list(rw2, rbind(trend, trend[1, ] + trend[2, ])),
    list(proper, rbind(rep(1, 9), rep(-3, 9))))
  for (case in cases)
    expect_error(selinv(case[[1]], constraints = case[[2]]),
                 "'constraints' must have full row rank: some constraints repeat others (or are implied by them); remove the redundant rows.",
                 fixed = TRUE, class = "quorvane_argument_error")
  # A row of zeros is said to be one.
  expect_error(selinv(rw2, constraints = rbind(trend, 0)),
               "'constraints' has a row of zeros (row 3): a constraint must involve some coordinate.",
               fixed = TRUE, class = "quorvane_argument_error")
  # Independent rows of very different scales stay accepted.
  A <- rbind(rep(1e-3, 8), 1e3 * (1:8 - 4.5))
  expect_lt(api_relative_error(marginal_variances(selinv(rw2, constraints = A)),
                               diag(api_constrained_reference(rw2, A))), 1e-9)
})

test_that("a negative diagonal under constraints is refused without a warning", {
  # The diagonal scaling that looks for null directions took square roots of
  # negative entries first, and R's "NaNs produced" leaked before the error.
  M <- as.matrix(rw_precision(4, 1))
  M[1, 1] <- -1
  M[2, 2] <- 3
  expect_no_warning(expect_error(selinv(M, constraints = rep(1, 4)),
                                 class = "quorvane_not_positive_definite_error"))
})

test_that("named constraint columns are matched to the matrix's names, and refused when they differ", {
  Q <- as.matrix(rw_precision(3, 1)) + diag(3)
  dimnames(Q) <- list(c("a", "b", "c"), c("a", "b", "c"))
  # x_a = 0, with the columns in another order.
  A <- matrix(c(0, 0, 1), 1, dimnames = list(NULL, c("c", "b", "a")))
  v <- marginal_variances(selinv(Q, constraints = A))
  want <- api_constrained_reference(Q, matrix(c(1, 0, 0), 1))
  expect_identical(v[["a"]], 0)
  expect_equal(unname(v), diag(want), tolerance = 1e-14)
  # A named vector is one such row; its names were once read by position.
  expect_identical(marginal_variances(selinv(Q, constraints = c(c = 0, a = 1, b = 0))), v)
  # combination_variances() reads the same names the same way.
  expect_error(combination_variances(Q, A), "'A' has column names that differ", fixed = TRUE)
  bad <- matrix(1, 1, 3, dimnames = list(NULL, c("a", "b", "z")))
  expect_error(selinv(Q, constraints = bad),
               "'constraints' has column names that are not the matrix's names", fixed = TRUE,
               class = "quorvane_argument_error")
  # The matrix's own names, repeated ones included, are its own order.
  Qr <- Q
  dimnames(Qr) <- list(c("a", "a", "c"), c("a", "a", "c"))
  expect_equal(unname(marginal_variances(selinv(Qr, constraints = component_constraints(Qr)))),
               diag(api_constrained_reference(Q, matrix(1, 1, 3))), tolerance = 1e-12)
  expect_error(selinv(unname(Q), constraints = A),
               "'constraints' has column names that are not the matrix's names", fixed = TRUE,
               class = "quorvane_argument_error")
})

test_that("degenerate inputs get the package's classed errors, never R's or a warning", {
  rw <- selinv(rw_precision(5, 1), constraints = rep(1, 5))
  cases <- list(
    list(quote(selinv(matrix(0, 3, 3), constraints = c(1, 1, 1))), "quorvane_null_space_error",
         "'constraints' do not remove the null space of 'x'"),
    list(quote(scale_precision(matrix(0, 3, 3), constraints = c(1, 1, 1))), "quorvane_null_space_error",
         "'constraints' do not remove the null space of 'Q'"),
    list(quote(update(rw, matrix(0, 5, 5))), "quorvane_null_space_error",
         "'constraints' do not remove the null space of 'x'"),
    list(quote(trace_product(rw)), "quorvane_argument_error",
         "'B' is missing: pass the matrix B of tr(Sigma B), or a list of them."),
    list(quote(combination_variances(rw)), "quorvane_argument_error",
         "'A' is missing: pass the matrix of combinations, one per row."),
    list(quote(selinv(matrix(0, 1, 1))), "quorvane_not_positive_definite_error",
         "Its single entry, the precision, must be positive."),
    list(quote(selinv(matrix(2, 1, 1), constraints = 1)), "quorvane_argument_error",
         "'constraints' cannot constrain a model of a single coordinate: drop it."),
    list(quote(selinv(rw_precision(5, 1), constraints = rbind(0, rep(1, 5)))), "quorvane_argument_error",
         "'constraints' has a row of zeros (row 1): a constraint must involve some coordinate."),
    list(quote(scale_precision(rw_precision(6, 2))), "quorvane_argument_error",
         "'Q' has null directions that the default sum-to-zero constraint per connected component does not remove"),
    list(quote(scale_precision(8 * Matrix::crossprod(Matrix::sparseMatrix(i = rep(1:9, 2), j = c(1:9, 2:10), x = 1)))),
         "quorvane_argument_error", "(a random walk of second order or a seasonal model, say)")
  )
  for (case in cases) {
    expect_no_warning(err <- expect_error(eval(case[[1]]), case[[3]], fixed = TRUE,
                                          class = case[[2]], label = deparse(case[[1]])))
    # The error names the function the user called.
    expect_identical(conditionCall(err)[[1L]], case[[1]][[1L]], label = deparse(case[[1]]))
  }
})

test_that("a coordinate whose constraint weight dwarfs the others' only by the model's units is not fixed", {
  # Leverage on the raw constraint was 1 - 2e-13 for the second coordinate,
  # which was then taken for fixed: its draws missed A x = 0 entirely.
  Q <- matrix(c(0.2928497894235334, -613755.51121245592, -613755.51121245592, 1286310733858.4001), 2)
  A <- matrix(c(0.21613451247452681, 452975.39211342216), 1)
  s <- selinv(Q, constraints = A)
  want <- api_scaled_constrained_reference(Q, A)
  expect_equal(marginal_variances(s), diag(want), tolerance = 1e-12)
  X <- as.matrix(simulate(s, nsim = 5, seed = 1))
  expect_lt(max(abs(A %*% X) / (abs(A) %*% abs(X))), 1e-12)
})

test_that("an object's symbolic plan is reused for its own pattern, pins and constraints only", {
  # update() and each laplace() iterate pass the plan of the object before
  # (Q_FF's pattern and places, the pinned columns, the constraints' own
  # parts). Reused, it must give exactly what building it afresh gives;
  # made for another pattern, other pins or other constraints it must not
  # be used at all (a stale map would read the wrong entries of Q).
  ns <- asNamespace("Quorvane")
  built <- new.env()
  built$plans <- 0L
  quietly <- function(expr) invisible(capture.output(suppressMessages(expr)))
  quietly(trace("constrained_plan", where = ns, print = FALSE,
                tracer = bquote(assign("plans", get("plans", .(built)) + 1L, envir = .(built)))))
  on.exit(quietly(untrace("constrained_plan", where = ns)))
  route <- function(Q, A, pins0 = NULL, factor0 = NULL, plan0 = NULL)
    ns$constrained_selinv(Q, A, names = NULL, source = "matrix", analysis = list(), call = NULL,
                          factor0 = factor0, pins0 = pins0, plan0 = plan0)
  Q1 <- cr_lattice_precision(4, 5, shift = 0.1)
  A1 <- rbind(rep(1, 20), rep(c(1, 0), 10))
  first <- route(Q1, A1)
  scaled <- Q1
  scaled@x <- scaled@x * seq(1, 2, length.out = length(scaled@x))
  with_zero <- Q1
  with_zero@x[which(with_zero@i > rep(seq_len(20) - 1L, diff(with_zero@p)))[3L]] <- 0
  extra <- Q1 + Matrix::sparseMatrix(i = 20, j = 1, x = -0.5, dims = c(20, 20), symmetric = TRUE)
  named <- Q1
  dimnames(named) <- list(letters[1:20], letters[1:20])
  other_pins <- first$pinned
  other_pins[1L] <- setdiff(seq_len(20), first$pinned)[1L]
  cases <- list(
    list(name = "new values", Q = scaled, A = A1, pins = first$pinned, reused = TRUE),
    list(name = "a stored zero", Q = with_zero, A = A1, pins = first$pinned, reused = TRUE),
    list(name = "one more pair", Q = cr_symmetric(extra), A = A1, pins = first$pinned,
         reused = FALSE),
    list(name = "named coordinates", Q = named, A = A1, pins = first$pinned, reused = FALSE),
    list(name = "other constraints", Q = scaled, A = rbind(rep(1, 20), rep(c(0, 1), 10)),
         pins = first$pinned, reused = FALSE),
    list(name = "other pins", Q = scaled, A = A1, pins = other_pins, reused = FALSE))
  for (case in cases) {
    afresh <- route(case$Q, case$A, pins0 = case$pins)
    built$plans <- 0L
    again <- route(case$Q, case$A, pins0 = case$pins, plan0 = first$analysis$plan)
    expect_identical(again, afresh, label = case$name)
    expect_identical(built$plans, if (case$reused) 0L else 1L, label = case$name)
  }
})
