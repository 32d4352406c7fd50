# lgm(): the model from one formula, its problem evaluated at theta, and
# the empirical-Bayes fit. References: the hand-written lip cancer model of
# helper-lipcancer.R (the same model written out block by block), and a Gaussian
# model whose marginal likelihood is a dense multivariate normal density,
# so that the Laplace approximation must be exact.

flat_prior <- function() user_prior(function(t) 0, function(t) 0)

test_that("lgm()'s problem is the hand-written lip cancer model: value, gradient and mode", {
  data <- lipcancer_data()
  model <- lipcancer_model(data)
  d <- data$districts
  W <- data$W
  W0 <- W
  fit <- lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
               offset(log(expected)), family = "poisson", data = d,
             fixed = list(precision = 1e-4), hyper = "eb")
  expect_identical(W, W0)
  for (theta in list(c(1.3, 2), c(0.2, -1.5), c(2.5, 5))) {
    ref <- laplace(model$precision(theta), model$y, "poisson", A = model$A, offset = model$offset,
                   constraints = model$constraints, derivatives = model$derivatives(theta))
    e <- fit$problem$evaluate(theta)
    expect_lt(abs(e$loglik - as.numeric(logLik(ref))) / abs(as.numeric(logLik(ref))), 1e-12)
    lap_grad <- e$gradient - fit$problem$prior(e$theta)$gradient
    expect_lt(max(abs(lap_grad - ref$gradient)), 1e-9)
    expect_lt(max(abs(e$fit$mode - ref$mode)), 1e-9)
  }
  expect_identical(names(fit$theta), c("district:prec", "district:phi"))
  expect_identical(row.names(fit$fixed), c("(Intercept)", "I(aff/10)"))
  expect_identical(names(fit$fixed), c("mean", "sd", "2.5%", "50%", "97.5%"))
  # The mode is a stationary point of the log posterior of theta.
  expect_lt(max(abs(fit$problem$evaluate(fit$theta)$gradient)), 1e-6)
  expect_identical(row.names(latent_summary(fit, "district")), as.character(1:56))
})

test_that("a flat prior on BYM2's mixing parameter, whose likelihood rises to 1, is refused by name", {
  data <- lipcancer_data()
  d <- data$districts
  W <- data$W
  expect_error(lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
                     offset(log(expected)), family = "poisson", data = d,
                   priors = list("district:prec" = flat_prior(), "district:phi" = flat_prior()),
                   fixed = list(precision = 1e-4), hyper = "eb"),
               "rises without end along \"district:phi\"", fixed = TRUE,
               class = "quorvane_convergence_error")
})

# A BYM2 graph of the kinds the counties have: a mainland of 60 nodes, each
# tied to its three nearest others, an island of four and an isolated node,
# with Poisson counts simulated from the model (phi 0.6, tau 3).
islands_bym2_data <- function(seed = 1) {
  set.seed(seed)
  k <- 60
  xy <- matrix(runif(2 * k), k)
  D <- as.matrix(dist(xy))
  diag(D) <- Inf
  nearest <- t(apply(D, 1, order))[, 1:3]
  edges <- unique(t(apply(cbind(rep(seq_len(k), each = 3), as.vector(t(nearest))), 1, sort)))
  m <- k + 5
  edges <- rbind(edges, cbind(k + c(1, 2, 3, 1), k + c(2, 3, 4, 3)))
  W <- Matrix::sparseMatrix(edges[, 1], edges[, 2], x = 1, dims = c(m, m), symmetric = TRUE)
  s <- bym2_structure(W)
  u <- simulate(selinv(s$Q_u, constraints = s$constraints), seed = seed)[[1]]
  b <- (sqrt(0.6) * u + sqrt(0.4) * rnorm(m)) / sqrt(3)
  x <- rnorm(m)
  E <- runif(m, 20, 60)
  list(W = W, d = data.frame(area = seq_len(m), x = x, E = E, y = rpois(m, E * exp(0.2 + 0.3 * x + b))))
}

test_that("lgm()'s empirical Bayes under flat priors is the hand-written BYM2's on a graph with an island and an isolated node", {
  g <- islands_bym2_data()
  W <- g$W
  expect_identical(sort(as.vector(Matrix::rowSums(component_constraints(Matrix::Diagonal(x = Matrix::rowSums(W)) - W)))),
                   c(1, 4, 60))
  fit <- lgm(y ~ x + latent(area, model = "bym2", graph = W) + offset(log(E)), family = "poisson",
             data = g$d, priors = list("area:prec" = flat_prior(), "area:phi" = flat_prior()), hyper = "eb")
  model <- bym2_model(W, cbind(1, g$d$x), 0.001)
  ref <- bym2_eb_reference(model, g$d$y, "poisson", c(0, 0), offset = log(g$d$E))
  expect_lt(max(abs(ref$gradient)), 1e-6)
  expect_lt(max(abs(fit$theta - ref$theta)), 1e-6)
  expect_lt(max(abs(fit$laplace$mode[1:2] - ref$fit$mode[1:2])), 1e-6)
  expect_lt(abs(fit$laplace_value - ref$value), 1e-9)
  # The isolated node's u is N(0, 1) and unconstrained: its mode is not held at zero.
  expect_gt(abs(ref$fit$mode[2 + 65 + 65]), 1e-3)
})

# A Gaussian model y = beta + b[group] + noise: the marginal likelihood is
# N(0, I/tau_y + Z Z'/tau + 11'/p0) exactly.
gaussian_groups <- function(seed = 3) {
  set.seed(seed)
  m <- 7
  group <- factor(rep(letters[1:m], times = c(3, 5, 2, 6, 4, 1, 5)))
  b <- rnorm(m, sd = 0.8)
  y <- 1.5 + b[as.integer(group)] + rnorm(length(group), sd = 0.5)
  data.frame(y = y, group = group)
}

dense_gaussian_log_posterior <- function(d, theta, p0) {
  Z <- stats::model.matrix(~ group - 1, d)
  t <- nrow(d)
  S <- diag(exp(-theta[[2]]), t) + Z %*% t(Z) / exp(theta[[1]]) + matrix(1 / p0, t, t)
  lam <- -log(0.01)
  pc <- function(x) log(lam / 2) - lam * exp(-x / 2) - x / 2
  lg <- function(x) log(5e-05) + x - 5e-05 * exp(x)
  -t / 2 * log(2 * pi) - as.numeric(determinant(S)$modulus) / 2 - sum(d$y * solve(S, d$y)) / 2 +
    pc(theta[[1]]) + lg(theta[[2]])
}

test_that("on a Gaussian model the empirical-Bayes mode is the dense posterior mode of theta", {
  d <- gaussian_groups()
  d0 <- d
  fit <- lgm(y ~ latent(group, model = "iid"), data = d, fixed = list(precision = 0.01), hyper = "eb")
  expect_identical(d, d0)
  expect_identical(names(fit$theta), c("group:prec", "gaussian:prec"))
  dense <- function(th) dense_gaussian_log_posterior(d, th, 0.01)
  ref <- stats::optim(c(0, 1), function(th) -dense(th), method = "BFGS",
                      control = list(reltol = 1e-14))$par
  expect_lt(max(abs(fit$theta - ref)), 1e-5)
  # The Laplace approximation is exact for Gaussian observations.
  e <- fit$problem$evaluate(c(0.3, 1.1))
  expect_lt(abs(e$value - dense(c(0.3, 1.1))), 1e-9)
  h <- 1e-4
  num <- vapply(1:2, function(j) {
    at <- function(k) dense(replace(c(0.3, 1.1), j, c(0.3, 1.1)[j] + k * h))
    (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
  }, 0)
  expect_lt(max(abs(e$gradient - num)), 1e-6)
  # The group effects are one row per level, unobserved ones included.
  s <- latent_summary(fit, "group")
  expect_identical(row.names(s), letters[1:7])
  # Fitted values on the data's rows; the link and the response agree for
  # the identity link.
  f <- fitted(fit)
  expect_identical(dim(f), c(nrow(d), 5L))
  expect_equal(f, fitted(fit, type = "link"))
  expect_equal(predict(fit, newdata = d[c(2, 9), ]), fitted(fit, type = "link")[c(2, 9), ],
               ignore_attr = TRUE)
})

test_that("a missing response is predicted, a missing covariate follows na.action", {
  d <- gaussian_groups()
  d$x <- seq_len(nrow(d)) / 10
  d$y[4] <- NA
  fit <- lgm(y ~ x + latent(group, model = "iid"), data = d, hyper = "eb")
  expect_identical(nrow(fitted(fit)), nrow(d))
  expect_identical(fit$laplace$nobs, nrow(d) - 1L)
  expect_true(all(is.finite(fitted(fit)$mean)))
  d$x[6] <- NA
  fit2 <- lgm(y ~ x + latent(group, model = "iid"), data = d, hyper = "eb")
  expect_identical(nrow(fitted(fit2)), nrow(d) - 1L)
  old <- options(na.action = "na.fail")
  on.exit(options(old))
  expect_error(lgm(y ~ x + latent(group, model = "iid"), data = d),
               "'data' has missing values in 'x' and na.action is na.fail", fixed = TRUE,
               class = "quorvane_argument_error")
})

test_that("fitted() names its rows by the data's row names, under every na.action that keeps rows", {
  # The rows were named by their positions among the rows kept, whatever
  # the data called them.
  d <- gaussian_groups()
  d$x <- seq_len(nrow(d)) / 10
  row.names(d) <- paste0("site", rev(seq_len(nrow(d))))
  d$y[4] <- NA
  d$x[6] <- NA
  cases <- list(na.omit = row.names(d)[-6], na.exclude = row.names(d))
  for (action in names(cases)) {
    old <- options(na.action = action)
    fit <- lgm(y ~ x + latent(group, model = "iid"), data = d, hyper = "eb")
    options(old)
    for (type in c("response", "link"))
      expect_identical(row.names(fitted(fit, type = type)), cases[[action]], label = paste(action, type))
  }
  # na.exclude (the last fit) pads the dropped row with NA, under its name.
  expect_true(is.na(fitted(fit)[row.names(d)[6], "mean"]))
})

test_that("fixed effects come from model.matrix(): factors, interactions and their names", {
  set.seed(9)
  d <- data.frame(y = rpois(40, 3), f = factor(rep(c("a", "b", "c", "d"), 10)), x = rnorm(40),
                  g = rep(1:5, 8), e = runif(40, 0.5, 2))
  fit <- lgm(y ~ f * x + latent(g, model = "iid") + offset(log(e)), family = "poisson", data = d,
             hyper = "eb", control = list(latent = "gaussian"))
  X <- stats::model.matrix(y ~ f * x, d)
  expect_identical(row.names(fit$fixed), colnames(X))
  # Responses on the response scale: E exp(eta) of the Gaussian predictor.
  link <- fitted(fit, type = "link")
  resp <- fitted(fit, type = "response")
  expect_equal(resp$mean, exp(link$mean + link$sd^2 / 2), tolerance = 1e-10)
  expect_equal(resp[["50%"]], exp(link[["50%"]]), tolerance = 1e-12)
})

test_that("lgm() and latent() refuse bad input by name", {
  d <- gaussian_groups()
  W <- Matrix::sparseMatrix(1:6, 2:7, x = 1, dims = c(7, 7), symmetric = TRUE)
  cases <- list(
    list(quote(lgm(~ latent(group), data = d)), "'formula' has no response"),
    list(quote(lgm(y ~ latent(group) + latent(group, model = "rw1"), data = d)),
         "'formula' has two latent() terms indexed by group"),
    list(quote(lgm(y ~ latent(group), data = d, priors = list("group:rho" = pc_prec()))),
         "'priors' names \"group:rho\", which is not a hyperparameter of the model"),
    list(quote(lgm(y ~ latent(group), data = d, priors = list("group:prec" = 3))),
         "'prior' must be a prior (pc_prec(), ...) or a named list of priors for the \"iid\" model's"),
    list(quote(lgm(y ~ latent(group), data = d, priors = list("group:prec" = pc_phi()))),
         "'prior' gives 'prec' of the \"iid\" model a prior on the \"logit_mixing\" scale"),
    list(quote(lgm(y ~ latent(group), data = d, hyper = "mcmc")),
         "'hyper' must be \"auto\" or \"grid\" or \"ccd\" or \"eb\""),
    list(quote(lgm(y ~ latent(group), data = d, control = list(maxit = 5, maxit = 6))),
         "'control' names 'maxit' twice"),
    list(quote(lgm(y ~ latent(group), data = d, control = list(tol = 1))),
         "'control' has 'tol', which lgm() does not take"),
    list(quote(lgm(y ~ latent(group), data = d, fixed = list(precision = -1))),
         "'fixed$precision' must be one positive number"),
    list(quote(lgm(y ~ latent(as.integer(group) + 7L, model = "besag", graph = W), data = d)),
         "reaches 14, but the model has 7 nodes"),
    list(quote(lgm(y ~ latent(group, "iid", 3), data = d)), "must be named"),
    list(quote(lgm(y ~ x:latent(group), data = d)), "has latent() inside the term")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_error",
                 label = deparse1(case[[1]]))
})

# A 2-D lattice's adjacency, whose ICAR factor fills in.
lattice_adjacency <- function(a, b) {
  chain <- function(m) Matrix::bandSparse(m, k = 1, diagonals = list(rep(1, m - 1)), symmetric = TRUE)
  W <- kronecker(Matrix::Diagonal(b), chain(a)) + kronecker(chain(b), Matrix::Diagonal(a))
  as(as(W, "generalMatrix"), "CsparseMatrix")
}

test_that("the problem's gradient matches differences of its value, family parameters included", {
  W <- lattice_adjacency(5, 6)
  set.seed(21)
  d <- data.frame(cell = 1:30, x = rnorm(30))
  d$y <- rpois(30, exp(0.5 + 0.3 * d$x + rnorm(30, sd = 0.4)))
  d$k <- d$y + rpois(30, 2)
  d$z <- 1 + d$x + rnorm(30)
  cases <- list(
    list(quote(lgm(y ~ x + latent(cell, model = "besag", graph = W), family = "poisson", data = d)),
         c(0.4, NA)),
    list(quote(lgm(y ~ x + latent(cell, model = "bym2", graph = W), family = "nbinomial", data = d)),
         c(0.2, 0.5, 1.5)),
    list(quote(lgm(cbind(y, k - y) ~ x + latent(cell, model = "besag", graph = W),
                   family = "binomial", data = d)), c(-0.3, NA)),
    list(quote(lgm(z ~ x + latent(cell, model = "besag", graph = W), data = d)), c(0.1, 0.2))
  )
  for (case in cases) {
    fit <- eval(case[[1]])
    theta <- case[[2]]
    theta <- theta[!is.na(theta)]
    e <- fit$problem$evaluate(theta)
    h <- 1e-3
    num <- vapply(seq_along(theta), function(j) {
      at <- function(k) fit$problem$evaluate(replace(theta, j, theta[j] + k * h), keep = FALSE)$value
      (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
    }, 0)
    expect_lt(max(abs(e$gradient - num) / pmax(1, abs(num))), 1e-6, label = deparse1(case[[1]]))
  }
})

test_that("the mode search backs off from a theta whose family parameter overflows", {
  # The prior's gradient at the start is about 1e4, so BFGS's first step
  # puts log tau_y near 1e4, where the Gaussian precision is Inf and the
  # family refuses it: a point to back off from, not the fit's end.
  set.seed(11)
  d <- data.frame(y = rnorm(200, sd = 0.5))
  fit <- lgm(y ~ 1, data = d, priors = list("gaussian:prec" = normal_prior(log(4), 0.01)),
             hyper = "eb")
  expect_gt(fit$failed, 0L)
  expect_lt(abs(fit$theta[["gaussian:prec"]] - log(4)), 0.05)
})

# A problem whose log posterior is the standard normal in one theta, and
# whose evaluation fails with 'class' beyond 'edge': the design's own logic,
# without a model.
failing_problem <- function(class, edge) {
  fail <- function() stop(structure(class = c(class, "quorvane_error", "error", "condition"),
                                    list(message = "fails here", call = NULL)))
  list(forget = function() NULL,
       evaluate = function(theta, keep = TRUE, from = NULL, gradient = TRUE) {
         if (theta[[1]] > edge) fail()
         list(theta = c(t = theta[[1]]), value = -theta[[1]]^2 / 2, fit = NULL)
       })
}

test_that("the design skips a tail point that fails, of any numerical failure, and refuses one near the mode", {
  mode <- list(theta = c(t = 0), evaluation = list(value = 0, fit = NULL), hessian = matrix(-1))
  ctl <- Quorvane:::lgm_control(list(), NULL)
  for (class in c("quorvane_convergence_error", "quorvane_accuracy_error",
                  "quorvane_null_space_error", "quorvane_not_positive_definite_error")) {
    design <- Quorvane:::lgm_design(failing_problem(class, 2.5), mode, "grid", ctl, NULL)
    expect_gt(design$skipped, 0L, label = class)
    expect_true(all(design$theta < 2.5), label = class)
    expect_equal(sum(design$weight), 1)
    expect_error(Quorvane:::lgm_design(failing_problem(class, 0.5), mode, "grid", ctl, NULL),
                 class = "quorvane_convergence_error")
  }
})

test_that("a fit keeps none of the caller's frame: each model's closures hold only their own values", {
  # The ballast is reachable only through lgm()'s own frame (the 'data'
  # argument): a closure of the fit that kept that frame, through an unforced
  # argument, would serialize it with the fit and to every worker of a
  # parallel design.
  n <- 12
  W <- Matrix::bandSparse(n, k = 1, diagonals = list(rep(1, n - 1)), symmetric = TRUE)
  base <- data.frame(i = seq_len(n), x = seq(-1, 1, length.out = n),
                     y = c(2, 0, 3, 5, 1, 4, 2, 6, 3, 1, 2, 4))
  ballast <- function() I(replicate(n, numeric(1e5), simplify = FALSE))    # 9.6 MB
  cases <- list(
    iid = y ~ x + latent(i, model = "iid"),
    rw1 = y ~ latent(i, model = "rw1"),
    rw2 = y ~ latent(i, model = "rw2"),
    ar1 = y ~ latent(i, model = "ar1"),
    seasonal = y ~ latent(i, model = "seasonal", period = 3),
    besag = y ~ latent(i, model = "besag", graph = W),
    bym2 = y ~ latent(i, model = "bym2", graph = W),
    generic = y ~ latent(i, model = "generic", Q = W + Matrix::Diagonal(n, 3)),
    matern2d = y ~ latent(i, model = "matern2d", dims = c(4, 3)),
    user = y ~ latent(i, model = function(theta) list(Q = exp(theta[["log_prec"]]) * Matrix::Diagonal(n),
                                                      derivatives = list(log_prec = exp(theta[["log_prec"]]) * Matrix::Diagonal(n))),
                      start = c(log_prec = 0), prior = list(log_prec = normal_prior(0, 1))))
  size <- function(model, data) {
    fit <- lgm(cases[[model]], family = "poisson", data = data, hyper = if (model == "rw2") "grid" else "eb")
    length(serialize(fit, NULL))
  }
  for (model in names(cases))
    expect_lt(size(model, within(base, ballast <- ballast())) - size(model, base), 1e6,
              label = paste("what the ballast adds to the", model, "fit"))
})
