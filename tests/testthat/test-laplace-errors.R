# laplace()'s refusals: each a classed condition whose whole message names
# the argument, raised in the call the user made; and the caller's objects
# are left as they were.

test_that("bad input is refused with a message naming the argument and laplace()", {
  g <- lap_lattice(5, 4)
  n <- g$n
  Q <- lap_car(g, 1, 0.9)
  R <- lap_icar(g$W)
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
  err <- tryCatch(laplace(lap_icar(g$W), rep(1, g$n), "poisson"), quorvane_error = function(e) e)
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
  R <- lap_icar(g$W)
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
