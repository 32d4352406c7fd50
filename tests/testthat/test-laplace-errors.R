# laplace()'s refusals: each a classed condition whose whole message names
# the argument, raised in the call the user made; and the caller's objects
# are left as they were.

test_that("bad input is refused with a message naming the argument and laplace()", {
  g <- lap_lattice(5, 4)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  R <- car_precision(g$W)
  y <- rep(2, n)
  A <- Matrix::Diagonal(n)
  wrong_shape <- laplace_family("short", loglik = function(y, eta) 0,
                                derivatives = function(y, eta) list(d1 = 0, d2 = 0, d3 = 0))
  not_finite <- laplace_family("nan", loglik = function(y, eta) -eta^2,
                               derivatives = function(y, eta) list(d1 = -2 * eta, d2 = NaN + eta,
                                                                   d3 = 0 * eta))
  # Two predictors per observation: a proper family, and one whose
  # derivatives come back as vectors.
  two <- laplace_family("two", loglik = function(y, eta) -rowSums(eta^2),
                        derivatives = function(y, eta) list(
                          d1 = -2 * eta, d2 = array(0, c(nrow(eta), 2, 2)),
                          d3 = array(0, c(nrow(eta), 2, 2, 2))))
  two_flat <- laplace_family("flat", loglik = function(y, eta) -rowSums(eta^2),
                             derivatives = function(y, eta) list(d1 = -2 * eta[, 1], d2 = -2 + 0 * eta[, 1],
                                                                 d3 = 0 * eta[, 1]))
  cases <- list(
    list(quote(laplace(Q, c(-1, y[-1]), "poisson")),
         "'y' must hold non-negative whole numbers (counts)."),
    list(quote(laplace(Q, c(1.5, y[-1]), "poisson")),
         "'y' must hold non-negative whole numbers (counts)."),
    list(quote(laplace(Q, cbind(c(3, y[-1]), c(-1, y[-1])), "binomial")),
         "'y' must hold non-negative whole numbers (counts)."),
    list(quote(laplace(Q, c(1.2, rep(0.5, n - 1)), "binomial", weights = rep(2, n))),
         "'y' must hold proportions between 0 and 1 when the binomial response is a vector."),
    list(quote(laplace(Q, rep(0.3, n), "binomial", weights = rep(2, n))),
         paste0("'y' times 'weights' must be whole numbers of successes of whole numbers of ",
                "trials: give proportions with the trials as 'weights', or cbind(successes, ",
                "failures).")),
    list(quote(laplace(Q, y[-1], "poisson")),
         "'y' has length 19; it must have 20, one per predictor (a row of 'A', or a coordinate of 'Q' without 'A')."),
    list(quote(laplace(Q, y, "poisson", offset = c(Inf, y[-1]))), "'offset' must have finite entries."),
    list(quote(laplace(Q, y, "poisson", offset = 1:3)),
         "'offset' has length 3; it must have 20, one per predictor (a row of 'A', or a coordinate of 'Q' without 'A')."),
    list(quote(laplace(Q, y, "poisson", weights = c(NA, y[-1]))),
         "'weights' must be finite and non-negative."),
    list(quote(laplace(Q, y, "poisson", A = A[, -1])),
         "'A' has 19 columns; it must have 20, one per coordinate of 'Q'."),
    list(quote(laplace(Q, y, "poisson", A = "A")),
         "'A' must be a numeric matrix (a sparse Matrix, say), one row per predictor."),
    list(quote(laplace(Q, y, "gamma")),
         paste0("'family' must be \"poisson\", \"binomial\", a laplace_family(), or one of the ",
                "family objects poisson(), binomial(), gaussian() and MASS::negative.binomial(theta).")),
    list(quote(laplace(Q, y, "nbinomial")),
         "'family' \"nbinomial\" has a parameter of its own: pass laplace_family(\"nbinomial\", size = ...)."),
    list(quote(laplace(Q, y, poisson(link = "identity"))),
         "'family' is poisson with a link other than its canonical one: laplace() takes the log link only."),
    list(quote(laplace(Q, y, wrong_shape)),
         paste0("the family \"short\" has a function 'loglik' that must return a numeric vector of ",
                "length 20, one value per observation (a list of d1, d2, d3 for 'derivatives').")),
    list(quote(laplace(Q, y, not_finite)),
         "the family \"nan\" returned derivatives that are not finite."),
    list(quote(laplace(Q, y, "poisson", offset = rep(800, n))),
         paste0("the log-likelihood of 'y' is not finite at the start: the linear predictor ",
                "overflows; check 'offset', 'start' and the scale of 'Q'.")),
    list(quote(laplace(Q, y, "poisson", control = list(maxit = 1))),
         "Newton's method did not converge within 1 steps: raise 'control$maxit', or give a 'start' closer to the mode."),
    list(quote(laplace(Q, y, "poisson", control = list(iterations = 3))),
         "'control' has an unknown option 'iterations': the options are 'maxit' and 'tol'."),
    list(quote(laplace(Q, y, "poisson", control = list(tol = 1e-8, maxit = 3, tol = 1e-12))),
         "'control' gives the option 'tol' twice: give each option once."),
    list(quote(laplace(Q, y, "poisson", derivatives = list(R))),
         "'derivatives' must be a list of the derivatives dQ/dtheta, each named after its parameter."),
    list(quote(laplace(Q, y, "poisson", derivatives = list(tau = Matrix::Diagonal(3)))),
         "'derivatives$tau' is 3 x 3; it must be 20 x 20, like the matrix."),
    list(quote(laplace(Q, y, "poisson", e = 1)),
         "'e' gives the values of constraints, but the model has none: drop it, or build the object with 'constraints'."),
    list(quote(laplace(Q, y, "poisson", constraints = matrix(1, 1, 3))),
         "'constraints' must have one column per coordinate: 20 columns, not 3."),
    list(quote(laplace(selinv(Q), y, "poisson")),
         "'Q' must be a precision matrix, not a factor or a \"selinv\" object."),
    list(quote(laplace(y = y, family = "poisson")),
         "'Q' is missing: pass the latent field's precision matrix."),
    # The local form A = list(index, design).
    list(quote(laplace(Q, y, "poisson", A = list(index = cbind(1:n, c(2:n, n + 1)), design = matrix(1, 1, 2)))),
         "'A$index' must be a matrix of whole numbers from 1 to 20, one row per observation."),
    list(quote(laplace(Q, y, "poisson", A = list(index = cbind(1:n, 1:n), design = matrix(1, 1, 3)))),
         "'A$design' must be a numeric matrix with 2 columns, one per column of 'A$index'."),
    list(quote(laplace(Q, y, "poisson", A = list(index = cbind(1:n), design = matrix(1, 2, 1)))),
         paste0("'A' gives 2 predictors per observation, but the built-in families take one: give a ",
                "family of your own with laplace_family(loglik = , derivatives = ).")),
    list(quote(laplace(Q, y, two, A = list(index = cbind(1:n), design = matrix(1, 2, 1)),
                       offset = rep(0, 2 * n))),
         "'offset' must be a 20 x 2 matrix, one column per predictor of each observation."),
    list(quote(laplace(Q, y, two_flat, A = list(index = cbind(1:n), design = matrix(1, 2, 1)))),
         paste0("the family \"flat\" has a function 'derivatives' that must return list(d1, d2, d3) ",
                "of dimensions 20 x 2, 20 x 2 x 2 and 20 x 2 x 2 x 2.")),
    list(quote(laplace(Q, y, "poisson", A = list(index = cbind(1:n)))),
         "'A' must be a matrix, or list(index = , design = ) as local_contractions() takes them.")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), quorvane_error = function(e) e)
    expect_s3_class(err, "quorvane_error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(err)[[1]], quote(laplace), label = deparse(case[[1]]))
  }
})

test_that("an intrinsic model without its constraints is refused, not given a value", {
  # Its Laplace curvature Q + W is positive definite: only the prior shows
  # that the model has no density.
  g <- lap_lattice(5, 4)
  err <- tryCatch(laplace(car_precision(g$W), rep(1, g$n), "poisson"), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_singular_error")
  expect_identical(conditionMessage(err), paste0(
    "'Q' is singular to working precision, so the prior has no density: if it is the precision ",
    "of an intrinsic model, pass the model's linear constraints as 'constraints'."))
  expect_identical(conditionCall(err)[[1]], quote(laplace))
})

test_that("a mode where the curvature is not positive definite is an error, not a result", {
  # A double well: at eta = 0 the gradient vanishes and l'' = +4 exceeds the
  # prior's precision, so x = 0 is a saddle of the posterior.
  g <- lap_lattice(4, 4)
  well <- laplace_family("double well", loglik = function(y, eta) -(eta^2 - 1)^2,
                         derivatives = function(y, eta) list(d1 = -4 * eta * (eta^2 - 1),
                                                             d2 = -12 * eta^2 + 4, d3 = -24 * eta))
  err <- tryCatch(laplace(lap_car(g, 0.5, 0.9), rep(0, 16), well), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_not_positive_definite_error")
  expect_identical(conditionMessage(err), paste0(
    "the posterior's curvature at the mode (Q + A'WA) is not positive definite, so it has no ",
    "Laplace approximation: the likelihood of 'family' is too far from log-concave there; ",
    "another 'start' may find another mode."))
  expect_identical(conditionCall(err)[[1]], quote(laplace))
})

test_that("the caller's objects are left as they were", {
  g <- lap_lattice(6, 5)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  R <- car_precision(g$W)
  A <- Matrix::Diagonal(n) * 1
  Ac <- matrix(1, 1, n)
  y <- rep(2, n)
  dQ <- list(tau = R)
  for (Qx in list(Q, R)) {
    before <- serialize(list(Qx, A, Ac, y, dQ), NULL)
    fit <- laplace(Qx, y, "poisson", A = A, constraints = Ac, derivatives = dQ)
    fit2 <- update(fit, Q = Qx * 2, derivatives = dQ)
    expect_identical(serialize(list(Qx, A, Ac, y, dQ), NULL), before)
  }
})

test_that("a failed iteration says whether Q, the rounding or a user's family is at fault", {
  g <- lap_lattice(5, 4)
  n <- g$n
  set.seed(1)
  y <- rpois(n, 3)
  q_message <- paste0(
    "'Q' is not positive definite (its Cholesky factorization fails), so the prior has no ",
    "density and the posterior no mode: check 'Q' at these hyperparameters; if it is the ",
    "precision of an intrinsic model, pass the model's linear constraints as 'constraints'.")
  # Projector rows on a few coordinates under a prior 1/(4e16)^2 of a
  # CAR's: Q + A'WA is singular to rounding though Q is not.
  Ap <- Matrix::sparseMatrix(i = rep(1:12, each = 2), j = as.vector(replicate(12, sample(n, 2))),
                             x = 0.5, dims = c(12, n))
  inf <- laplace_family("inf", loglik = function(y, eta) Inf - eta^2,
                        derivatives = function(y, eta) list(d1 = -2 * eta, d2 = -2 + 0 * eta,
                                                            d3 = 0 * eta))
  cases <- list(
    # An indefinite Q (a CAR with rho beyond 1) used to be blamed on the
    # family's derivatives, which a built-in family cannot get wrong.
    list(quote(laplace(lap_car(g, 1, 2), y, "poisson")), "quorvane_not_positive_definite_error",
         q_message),
    list(quote(laplace(lap_car(g, 1, 1.3), pmin(y, 1), "binomial")),
         "quorvane_not_positive_definite_error", q_message),
    list(quote(laplace(lap_car(g, 1, 1.3), y, laplace_family("gaussian", precision = 1))),
         "quorvane_not_positive_definite_error", q_message),
    list(quote(laplace(lap_car(g, 1, 0.9) / 4e16^2, rpois(12, 3), "poisson", A = Ap)),
         "quorvane_convergence_error", paste0(
           "the posterior's curvature Q + A'WA is not positive definite to working precision at ",
           "an iterate of Newton's method, though 'Q' is: the observations' curvature swamps the ",
           "prior's in some direction (as at an extreme scale of 'Q'); back off from these ",
           "hyperparameters.")),
    # A user's log-likelihood that is not finite is the family's, not an
    # overflow of the predictor.
    list(quote(laplace(lap_car(g, 1, 0.9), y, inf)), "quorvane_argument_error", paste0(
      "the family \"inf\" returned a log-likelihood that is not finite at the start: its ",
      "'loglik' must be finite at every finite predictor where the observations have a density; ",
      "check it, 'offset' and 'start'.")))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), quorvane_error = function(e) e)
    expect_s3_class(err, case[[2]])
    expect_identical(conditionMessage(err), case[[3]], label = deparse(case[[1]]))
    expect_identical(conditionCall(err)[[1]], quote(laplace), label = deparse(case[[1]]))
  }
})

test_that("an entry off a fit's pattern is refused with what a fit can do instead", {
  g <- lap_lattice(4, 4)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  fit <- laplace(Q, rep(1, n), "poisson")
  err <- tryCatch(selinv_entries(fit, 1, n), quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_argument_error")
  expect_identical(conditionMessage(err), paste0(
    "1 pair of 'i' is outside the pattern on which the fit's covariance is known, that of its ",
    "curvature Q + A'WA at the mode, and a laplace() fit cannot add pairs to it: the covariance ",
    "of coordinates i and j is (v[1] - v[2]) / 4 with v = combination_variances(fit, ",
    "rbind(a + b, a - b)), a and b the unit rows of i and j."))
  err <- tryCatch(trace_product(fit, Matrix::sparseMatrix(i = c(1, n), j = c(n, 1), x = 1)),
                  quorvane_error = function(e) e)
  expect_s3_class(err, "quorvane_argument_error")
  expect_identical(conditionMessage(err), paste0(
    "'B' has 1 entry in its lower triangle outside the pattern on which the fit's covariance is ",
    "known, that of its curvature Q + A'WA at the mode, and a laplace() fit cannot add pairs to ",
    "it: for B = sum_k w_k a_k a_k', tr(Sigma B) is sum(w * combination_variances(fit, ",
    "rbind(a_1, a_2, ...)))."))
  # The advice holds: the covariance of H^-1 at the mode.
  a <- replace(numeric(n), 1, 1)
  b <- replace(numeric(n), n, 1)
  v <- combination_variances(fit, rbind(a + b, a - b))
  S <- solve(as.matrix(Q) + diag(exp(as.vector(fit$mode))))
  expect_equal((v[1] - v[2]) / 4, S[1, n], tolerance = 1e-9)
})
