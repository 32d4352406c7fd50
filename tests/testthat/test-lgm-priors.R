# The priors of lgm()'s hyperparameters: proper densities of the internal
# parameter, equal to their closed forms on the user scale times the
# Jacobian, with the tail probabilities their arguments state, exact
# gradients, finite ends; and the refusals of their arguments.

# A small scaled ICAR: a 3 x 3 lattice, a separate pair of nodes and an
# isolated node (12 nodes, two null directions), with pc_phi()'s context.
prior_graph <- local({
  n <- 12
  W <- as.matrix(Matrix::bdiag(lattice_graph(c(3, 3)), lattice_graph(c(2, 1)), Matrix::Matrix(0, 1, 1)))
  Q <- scale_precision(Matrix::forceSymmetric(Matrix::Matrix(diag(rowSums(W)) - W, sparse = TRUE)))
  # The null space, known from the graph: one normalised indicator per
  # component of two or more nodes.
  N <- cbind(c(rep(1, 9), 0, 0, 0) / 3, c(rep(0, 9), 1, 1, 0) / sqrt(2))
  Qd <- as.matrix(Q)
  list(Q = Q, n = n, N = N, constraints = t(N),
       pseudo_inverse = solve(Qd + tcrossprod(N)) - tcrossprod(N),
       context = Quorvane:::icar_context(Q))
})

prior_context <- function(icar = prior_graph$context)
  list(icar = function() icar, lattice = function() list(d = 2))

# pc_phi's divergence and density on theta = logit(phi), straight from the
# definition: 2 KLD of N(0, (1 - phi) I + phi S) from N(0, I) by dense trace
# and determinant, with n mean(diag S) replaced by n * variance_mean.
pc_phi_twice_kld <- function(phi, variance_mean = prior_graph$context$variance_mean) {
  n <- prior_graph$n
  n * phi * (variance_mean - 1) -
    determinant((1 - phi) * diag(n) + phi * prior_graph$pseudo_inverse)$modulus[1]
}

pc_phi_reference <- function(theta, u, alpha, variance_mean) {
  S <- prior_graph$pseudo_inverse
  n <- prior_graph$n
  slope <- function(phi)
    n * (variance_mean - 1) - sum(diag(solve((1 - phi) * diag(n) + phi * S, S - diag(n))))
  phi <- plogis(theta)
  d <- sqrt(pc_phi_twice_kld(phi, variance_mean))
  lambda <- -log(1 - alpha) / sqrt(pc_phi_twice_kld(u, variance_mean))
  log(lambda) - lambda * d + log(slope(phi) / (2 * d)) + log(phi * (1 - phi))
}

# Each prior with its density written from its user-scale closed form.
prior_cases <- function() {
  vm <- prior_graph$context$variance_mean
  list(
    list(prior = pc_prec(), reference = function(t) {
      lambda <- -log(0.01) / 1
      tau <- exp(t)
      log(lambda / 2 * tau^(-3 / 2) * exp(-lambda / sqrt(tau)) * tau)
    }),
    list(prior = pc_prec(0.2, 0.3), reference = function(t) {
      lambda <- -log(0.3) / 0.2
      tau <- exp(t)
      log(lambda / 2 * tau^(-3 / 2) * exp(-lambda / sqrt(tau)) * tau)
    }),
    list(prior = pc_phi(), reference = function(t) pc_phi_reference(t, 0.5, 2 / 3, vm)),
    list(prior = pc_phi(0.2, 0.4), reference = function(t) pc_phi_reference(t, 0.2, 0.4, vm)),
    # A context whose variance mean exceeds mean(1 / gamma): the distance
    # then starts as sqrt(phi).
    list(prior = pc_phi(), context = prior_context(replace(prior_graph$context, "variance_mean", vm + 0.05)),
         reference = function(t) pc_phi_reference(t, 0.5, 2 / 3, vm + 0.05)),
    list(prior = pc_cor0(), reference = function(t) {
      rho <- tanh(t / 2)
      mu <- function(r) sqrt(-log(1 - r^2))
      lambda <- -log(0.5) / mu(0.5)
      log(lambda / 2 * exp(-lambda * mu(rho)) * abs(rho) / ((1 - rho^2) * mu(rho)) * (1 - rho^2) / 2)
    }),
    list(prior = pc_cor0(0.9, 0.05), reference = function(t) {
      rho <- tanh(t / 2)
      mu <- function(r) sqrt(-log(1 - r^2))
      lambda <- -log(0.05) / mu(0.9)
      log(lambda / 2 * exp(-lambda * mu(rho)) * abs(rho) / ((1 - rho^2) * mu(rho)) * (1 - rho^2) / 2)
    }),
    list(prior = loggamma(), reference = function(t) dgamma(exp(t), 1, 5e-05, log = TRUE) + t),
    list(prior = loggamma(2.5, 0.7), reference = function(t) dgamma(exp(t), 2.5, 0.7, log = TRUE) + t),
    list(prior = logitbeta(), reference = function(t) log(dbeta(plogis(t), 1, 1) * plogis(t) * plogis(-t))),
    list(prior = logitbeta(0.5, 3), reference = function(t)
      log(dbeta(plogis(t), 0.5, 3) * plogis(t) * plogis(-t))),
    list(prior = normal_prior(), reference = function(t) dnorm(t, log = TRUE)),
    list(prior = normal_prior(-1, 3), reference = function(t) dnorm(t, -1, 3, log = TRUE)))
}

# pc_matern(10, 0.05, 2, 0.1) on (log range, log sd), d = 2.
pc_matern_reference <- function(t) {
  r <- exp(t[1])
  s <- exp(t[2])
  lr <- -log(0.05) * 10
  ls <- -log(0.1) / 2
  log(lr * r^-2 * exp(-lr / r) * ls * exp(-ls * s) * r * s)
}

prior_density <- function(prior, context = prior_context())
  function(t) vapply(t, function(ti) exp(prior$log_density(ti, context)), 0)

test_that("each density is its user-scale closed form times the Jacobian, and integrates to one", {
  grid <- c(-8, -3, -1.2, -0.4, 0.3, 1, 2.5, 6)
  for (case in prior_cases()) {
    ctx <- if (is.null(case$context)) prior_context() else case$context
    label <- format(case$prior)
    mine <- vapply(grid, function(t) case$prior$log_density(t, ctx), 0)
    reference <- vapply(grid, case$reference, 0)
    # The dense reference's determinant rounds at about 1e-14 of n; its
    # divergence near phi = 0 is small, so it keeps some 10 digits there.
    expect_equal(mine, reference, tolerance = 1e-9, label = label)
    total <- integrate(prior_density(case$prior, ctx), -Inf, Inf, rel.tol = 1e-10)$value
    expect_equal(total, 1, tolerance = 1e-8, label = label)
  }
  p <- pc_matern(10, 0.05, 2, 0.1)
  ctx <- prior_context()
  points <- as.matrix(expand.grid(c(-1, 1.5, 2.3, 4), c(-3, 0, 0.7, 2)))
  expect_equal(apply(points, 1, p$log_density, context = ctx), apply(points, 1, pc_matern_reference),
               tolerance = 1e-12)
  # A 2-D rule: integrate() over log sd inside integrate() over log range.
  inner <- function(t1) vapply(t1, function(a) integrate(function(t2)
    vapply(t2, function(b) exp(p$log_density(c(a, b), ctx)), 0), -Inf, Inf, rel.tol = 1e-10)$value, 0)
  expect_equal(integrate(inner, -Inf, Inf, rel.tol = 1e-10)$value, 1, tolerance = 1e-8)
})

test_that("the arguments state the tail probabilities", {
  ctx <- prior_context()
  mass <- function(prior, lower, upper) integrate(prior_density(prior, ctx), lower, upper,
                                                  rel.tol = 1e-11)$value
  # sigma > u is theta = log tau < -2 log u; phi < u is theta < logit(u);
  # rho > u is theta > 2 atanh(u).
  cases <- list(
    list(mass(pc_prec(), -Inf, 0), 0.01),
    list(mass(pc_prec(3, 0.25), -Inf, -2 * log(3)), 0.25),
    list(mass(pc_phi(), -Inf, 0), 2 / 3),
    list(mass(pc_phi(0.2, 0.4), -Inf, qlogis(0.2)), 0.4),
    list(2 * mass(pc_cor0(), 2 * atanh(0.5), Inf), 0.5),
    list(mass(pc_cor0(0.9, 0.05), -Inf, -2 * atanh(0.9)) + mass(pc_cor0(0.9, 0.05), 2 * atanh(0.9), Inf),
         0.05))
  for (case in cases) expect_equal(case[[1]], case[[2]], tolerance = 1e-8)
  # pc_matern: the mass of each margin's tail, over the other coordinate.
  p <- pc_matern(10, 0.05, 2, 0.1)
  joint <- function(a_range, b_range) {
    inner <- function(t1) vapply(t1, function(a) integrate(function(t2)
      vapply(t2, function(b) exp(p$log_density(c(a, b), ctx)), 0), b_range[1], b_range[2],
      rel.tol = 1e-11)$value, 0)
    integrate(inner, a_range[1], a_range[2], rel.tol = 1e-11)$value
  }
  expect_equal(joint(c(-Inf, log(10)), c(-Inf, Inf)), 0.05, tolerance = 1e-8)
  expect_equal(joint(c(-Inf, Inf), c(log(2), Inf)), 0.1, tolerance = 1e-8)
})

test_that("gradients match central differences, far into both tails", {
  ctx <- prior_context()
  # Fourth-order differences with h = 1e-3 leave an error of order 1e-12
  # times the fifth derivative.
  difference <- function(f, t, h = 1e-3) (-f(t + 2 * h) + 8 * f(t + h) - 8 * f(t - h) + f(t - 2 * h)) / (12 * h)
  grid <- c(-40, -12, -3, -0.7, -0.01, 0.02, 0.9, 3, 12, 40)
  for (case in prior_cases()) {
    c_ctx <- if (is.null(case$context)) ctx else case$context
    p <- case$prior
    for (t in grid) {
      g <- p$gradient(t, c_ctx)
      numeric <- difference(function(x) p$log_density(x, c_ctx), t)
      expect_lt(abs(g - numeric), 1e-8 * max(1, abs(g)), label = sprintf("%s at theta = %g", format(p), t))
    }
  }
  p <- pc_matern(10, 0.05, 2, 0.1)
  for (t in list(c(-1, -2), c(2.3, 0.7), c(5, 3))) {
    g <- p$gradient(t, ctx)
    numeric <- c(difference(function(x) p$log_density(c(x, t[2]), ctx), t[1]),
                 difference(function(x) p$log_density(c(t[1], x), ctx), t[2]))
    expect_equal(g, numeric, tolerance = 1e-8)
  }
})

test_that("pc_phi and pc_cor0 keep their limits at the ends of the real line", {
  ctx <- prior_graph$context
  cx <- prior_context()
  p <- pc_phi()
  # As phi -> 0 the distance is d'(0) phi, d'(0)^2 = |S - I|_F^2 / 2 (S the
  # constrained covariance), so log pi(theta) - theta -> log(lambda d'(0)).
  S <- prior_graph$pseudo_inverse
  slope0 <- sqrt(sum((S - diag(prior_graph$n))^2) / 2)
  lambda <- -log(1 / 3) / sqrt(pc_phi_twice_kld(0.5))
  for (t in c(-40, -300, -1e4)) {
    expect_equal(p$log_density(t, cx) - t, log(lambda * slope0), tolerance = 1e-12)
    expect_equal(p$gradient(t, cx), 1, tolerance = 1e-12)
  }
  # With a variance mean larger by e, 2 KLD starts as n e phi: log pi(theta)
  # - theta / 2 -> log(lambda sqrt(n e) / 2), slope 1/2.
  e <- 0.05
  ctx2 <- replace(ctx, "variance_mean", ctx$variance_mean + e)
  lambda2 <- -log(1 / 3) / sqrt(pc_phi_twice_kld(0.5) + prior_graph$n * e * 0.5)
  for (t in c(-60, -300, -1e4)) {
    expect_equal(p$log_density(t, prior_context(ctx2)) - t / 2, log(lambda2 * sqrt(prior_graph$n * e) / 2),
                 tolerance = 1e-12)
    expect_equal(p$gradient(t, prior_context(ctx2)), 1 / 2, tolerance = 1e-12)
  }
  # As phi -> 1 the k null directions make d grow as sqrt(k theta): finite
  # values, a gradient that goes to 0 from below.
  for (t in c(800, 1e4)) {
    expect_true(is.finite(p$log_density(t, cx)))
    g <- p$gradient(t, cx)
    expect_true(g < 0 && g > -0.05)
  }
  # pc_cor0 at rho -> 0: log density log(lambda / 4) - lambda |rho|, rho ~
  # theta / 2, and its cusp's gradient -+ lambda / 2.
  q <- pc_cor0(0.3, 0.1)
  lambda <- -log(0.1) / sqrt(-log(1 - 0.09))
  for (t in c(1e-12, 1e-200, -1e-12)) {
    expect_equal(q$log_density(t, cx), log(lambda / 4) - lambda * abs(t) / 2, tolerance = 1e-14)
    expect_equal(q$gradient(t, cx), -sign(t) * lambda / 2, tolerance = 1e-10)
  }
  expect_identical(q$gradient(0, cx), 0)
  for (t in c(-1e4, 800)) {
    expect_true(is.finite(q$log_density(t, cx)))
    expect_true(is.finite(q$gradient(t, cx)))
  }
})

test_that("pc_phi() follows its context's value, never another context's", {
  # One context function whose value changes (its environment's 'ctx'): a
  # prior that kept the first value would give the first graph's density.
  ctx <- prior_graph$context
  context <- list(icar = function() ctx)
  p <- pc_phi()
  first <- c(p$log_density(-1, context), p$gradient(-1, context))
  ctx <- replace(ctx, "variance_mean", ctx$variance_mean + 0.05)
  second <- c(p$log_density(-1, context), p$gradient(-1, context))
  expect_false(isTRUE(all.equal(first, second)))
  expect_identical(second, c(pc_phi()$log_density(-1, context), pc_phi()$gradient(-1, context)))
  ctx <- prior_graph$context
  expect_identical(c(p$log_density(-1, context), p$gradient(-1, context)), first)
})

test_that("icar_context() gives the scaled ICAR's eigenvalues and constrained variances", {
  ctx <- prior_graph$context
  e <- eigen(as.matrix(prior_graph$Q), symmetric = TRUE)$values
  expect_identical(c(ctx$k, ctx$n), c(2L, 12L))
  expect_equal(ctx$gamma, e[1:10], tolerance = 1e-12)
  # The constrained variances by the package's own selected inverse; the
  # isolated node keeps its unit precision, unconstrained.
  v <- marginal_variances(selinv(prior_graph$Q, constraints = prior_graph$constraints))
  expect_equal(ctx$variance_mean, mean(v), tolerance = 1e-12)
  # The same model with its constraints given, and with one more constraint
  # (a trend over the lattice): k counts the constraints, the variances are
  # those under all of them.
  expect_equal(Quorvane:::icar_context(prior_graph$Q, prior_graph$constraints), ctx, tolerance = 1e-12)
  A3 <- rbind(prior_graph$constraints, c(1:9, 0, 0, 0))
  ctx3 <- Quorvane:::icar_context(prior_graph$Q, A3)
  expect_identical(c(ctx3$k, length(ctx3$gamma)), c(3L, 9L))
  expect_equal(ctx3$variance_mean, mean(marginal_variances(selinv(prior_graph$Q, constraints = A3))),
               tolerance = 1e-12)
})

test_that("contexts that give no proper pc_phi are refused", {
  ctx <- prior_graph$context
  expect_context_error <- function(expr, message) {
    err <- tryCatch(expr, quorvane_error = function(e) e)
    expect_s3_class(err, "quorvane_argument_error")
    expect_identical(conditionMessage(err), message)
  }
  p <- pc_phi()
  expect_context_error(Quorvane:::icar_context(prior_graph$Q, prior_graph$constraints[1, , drop = FALSE]),
                       paste("the context of pc_phi() is not a scaled ICAR model's: the constraints leave",
                             "a null direction of the precision free, so the constrained model is",
                             "improper: constrain every connected component."))
  expect_context_error(p$log_density(0, prior_context(replace(ctx, "k", 0))),
                       paste("the context of pc_phi() is not a scaled ICAR model's: it must be",
                             "list(gamma, variance_mean, k, n) with n - k positive eigenvalues gamma."))
  expect_context_error(p$log_density(0, prior_context(list(gamma = 1, variance_mean = 1, k = 0, n = 1))),
                       paste("the context of pc_phi() is not a scaled ICAR model's: the model has no",
                             "null direction (k = 0), so the distance from the base model is bounded",
                             "and the prior on it is not proper."))
  expect_context_error(p$gradient(0, prior_context(replace(ctx, "variance_mean", ctx$variance_mean - 0.01))),
                       paste("the context of pc_phi() is not a scaled ICAR model's: its variance mean is",
                             "smaller than the mean of the inverse eigenvalues, so the Kullback-Leibler",
                             "divergence would be negative near phi = 0."))
  expect_context_error(p$log_density(0, list()),
                       paste("the prior pc_phi() needs 'icar' from the context of the component it is",
                             "given to, which does not supply it: give it to a parameter of the kind",
                             "it is made for."))
})

test_that("user_prior() takes a density with or without its gradient", {
  f <- function(t) -t^4 / 4 + t
  g <- function(t) -t^3 + 1
  with <- user_prior(f, g)
  without <- user_prior(f)
  for (t in c(-3, -0.2, 0, 1.7, 40)) {
    expect_identical(with$log_density(t, list()), f(t))
    expect_identical(with$gradient(t, list()), g(t))
    expect_lt(abs(without$gradient(t, list()) - g(t)), 1e-8 * max(1, abs(g(t))))
  }
  expect_identical(c(with$kind, without$kind, with$name), c("any", "any", "user_prior"))
  # A support narrower than the real line is a log density of -Inf; NaN, a
  # vector or a gradient that is not finite is no density at all.
  expect_identical(user_prior(function(t) -Inf)$log_density(1, list()), -Inf)
  cases <- list(
    list(quote(user_prior(function(t) NaN)$log_density(2, list())),
         "the function 'log_density' given to user_prior() must return a single number (not NaN or +Inf) at every theta; at theta = 2 it gave NaN."),
    list(quote(user_prior(function(t) c(t, t))$log_density(2, list())),
         "the function 'log_density' given to user_prior() must return a single number (not NaN or +Inf) at every theta; at theta = 2 it gave an object of length 2."),
    list(quote(user_prior(f, function(t) Inf)$gradient(0.5, list())),
         "the function 'gradient' given to user_prior() must return a single finite number at every theta; at theta = 0.5 it gave Inf."),
    list(quote(user_prior(function(t) if (t > 1) -Inf else 0)$gradient(1, list())),
         "the function 'log_density' given to user_prior() must return finite values a small step either side of theta, for central differences (or pass its derivative as 'gradient'); at theta = 1 it gave -Inf."))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), quorvane_error = function(e) e)
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("bad arguments are refused with a message naming the argument and the constructor", {
  prec <- "pc_prec(u, alpha) states P(sigma > u) = alpha, with sigma = 1/sqrt(precision)."
  phi <- "pc_phi(u, alpha) states P(phi < u) = alpha, for the mixing parameter phi in (0, 1)."
  cor0 <- "pc_cor0(u, alpha) states P(|rho| > u) = alpha, for the correlation rho in (-1, 1)."
  matern <- paste("pc_matern(range = r0, alpha_range, sd = s0, alpha_sd) states P(range < r0) =",
                  "alpha_range and P(sd > s0) = alpha_sd.")
  user <- paste("user_prior(log_density, gradient) takes functions of the internal value theta: its",
                "log density and, or NULL for central differences, its derivative.")
  positive <- "must be a single positive finite number: "
  probability <- "must be a single number strictly between 0 and 1: "
  cases <- list(
    list(quote(pc_prec(u = 0)), paste0("'u' ", positive, prec)),
    list(quote(pc_prec(u = c(1, 2))), paste0("'u' ", positive, prec)),
    list(quote(pc_prec(u = Inf)), paste0("'u' ", positive, prec)),
    list(quote(pc_prec(alpha = 1)), paste0("'alpha' ", probability, prec)),
    list(quote(pc_prec(alpha = NA)), paste0("'alpha' ", probability, prec)),
    list(quote(pc_phi(u = 1)), paste0("'u' ", probability, phi)),
    list(quote(pc_phi(alpha = 0)), paste0("'alpha' ", probability, phi)),
    list(quote(pc_cor0(u = -0.5)), paste0("'u' ", probability, cor0)),
    list(quote(pc_cor0(alpha = "0.5")), paste0("'alpha' ", probability, cor0)),
    list(quote(pc_matern(sd = 1)),
         "'range' is missing: pc_matern() needs r0 of P(range < r0) = alpha_range, in cell widths of the lattice."),
    list(quote(pc_matern(10)), "'sd' is missing: pc_matern() needs s0 of P(sd > s0) = alpha_sd."),
    list(quote(pc_matern(-1, sd = 1)), paste0("'range' ", positive, matern)),
    list(quote(pc_matern(10, 1.5, sd = 1)), paste0("'alpha_range' ", probability, matern)),
    list(quote(pc_matern(10, sd = 0)), paste0("'sd' ", positive, matern)),
    list(quote(pc_matern(10, sd = 1, alpha_sd = -1)), paste0("'alpha_sd' ", probability, matern)),
    list(quote(loggamma(shape = 0)),
         paste0("'shape' ", positive, "loggamma(shape, rate) puts a Gamma(shape, rate) prior on the precision.")),
    list(quote(loggamma(rate = -1)),
         paste0("'rate' ", positive, "loggamma(shape, rate) puts a Gamma(shape, rate) prior on the precision.")),
    list(quote(logitbeta(a = 0)),
         paste0("'a' ", positive, "logitbeta(a, b) puts a Beta(a, b) prior on the mixing parameter.")),
    list(quote(logitbeta(b = NULL)),
         paste0("'b' ", positive, "logitbeta(a, b) puts a Beta(a, b) prior on the mixing parameter.")),
    list(quote(normal_prior(mean = NaN)),
         "'mean' must be a single finite number: normal_prior(mean, sd) is a normal density of the internal value."),
    list(quote(normal_prior(sd = 0)),
         paste0("'sd' ", positive, "normal_prior(mean, sd) is a normal density of the internal value.")),
    list(quote(user_prior()), paste0("'log_density' is missing: ", user)),
    list(quote(user_prior("dnorm")), paste0("'log_density' must be a function: ", user)),
    list(quote(user_prior(dnorm, gradient = 1)), paste0("'gradient' must be a function: ", user)))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), quorvane_error = function(e) e)
    expect_s3_class(err, "quorvane_argument_error")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
    expect_identical(conditionCall(err)[[1]], case[[1]][[1]], label = deparse(case[[1]]))
  }
})

test_that("print() states what each prior's arguments say", {
  cases <- list(
    list(pc_prec(), "PC prior on a precision: P(sigma > 1) = 0.01"),
    list(pc_phi(), "PC prior on a BYM2 mixing parameter: P(phi < 0.5) = 0.6667"),
    list(pc_cor0(), "PC prior on a correlation (base model rho = 0): P(|rho| > 0.5) = 0.5"),
    list(pc_matern(10, sd = 2), "PC prior on a Matern field: P(range < 10) = 0.05, P(sd > 2) = 0.05"),
    list(loggamma(), "Log-gamma prior on a log precision: precision ~ Gamma(shape = 1, rate = 5e-05)"),
    list(logitbeta(2, 3), "Logit-beta prior on a logit mixing parameter: phi ~ Beta(2, 3)"),
    list(normal_prior(), "Normal prior on the internal scale: N(mean = 0, sd = 1)"),
    list(user_prior(dnorm), "User prior on the internal scale, gradient by central differences"))
  for (case in cases) expect_identical(capture.output(print(case[[1]])), case[[2]])
  # What lgm() reads of each: the scale, the dimension, the context it needs.
  fields <- vapply(list(pc_prec(), pc_phi(), pc_cor0(), pc_matern(1, sd = 1), loggamma(), logitbeta(),
                        normal_prior()),
                   function(p) paste(p$kind, p$dimension, paste(p$needs, collapse = "+")), "")
  expect_identical(fields, c("log_precision 1 ", "logit_mixing 1 icar", "ar1_correlation 1 ",
                             "matern 2 lattice", "log_precision 1 ", "logit_mixing 1 ", "any 1 "))
})

test_that("new_prior() refuses a prior that lgm() could not use", {
  f <- function(theta, context) 0
  good <- list(name = "mine", arguments = list(), dimension = 1L, kind = "any", log_density = f,
               gradient = f)
  expect_s3_class(do.call(Quorvane:::new_prior, good), "lgm_prior")
  bad <- list(list(kind = "log_tau"), list(dimension = 0L), list(gradient = function(theta) 0),
              list(needs = "graph"), list(arguments = list(1)))
  for (change in bad)
    expect_error(do.call(Quorvane:::new_prior, replace(good, names(change), change)), label = names(change))
})
