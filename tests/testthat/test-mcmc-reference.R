# The long-run MCMC references of the posterior (tools/mcmc-reference.R):
# the stored tables' shape and Monte Carlo errors, the sampler's priors, and
# the sampler's exactness on a small Gaussian BYM2 whose posterior is known
# exactly (tests/testthat/mcmc/sampler.R, which the package never calls).

source(test_path("mcmc", "sampler.R"))

mcmc_table <- function(file) read.csv(test_path("reference", file), check.names = FALSE)

latent_columns <- c("quantity", "mean", "sd", "mc_error_mean", "mc_error_sd", "ess")
quantile_columns <- c("2.5%", "mc_error_2.5%", "50%", "mc_error_50%", "97.5%", "mc_error_97.5%")

test_that("the stored MCMC tables name every quantity and keep their Monte Carlo errors below 0.01 sd", {
  tables <- list(
    list(file = "mcmc-lipcancer-bym2.csv",
         quantities = c("(Intercept)", "I(aff / 10)", paste0("eta[", 1:56, "]"),
                        "log_tau", "logit_phi", "tau", "sigma", "phi"),
         hyper = c("log_tau", "logit_phi", "tau", "sigma", "phi")),
    list(file = "mcmc-binomial-rw2.csv",
         quantities = c("(Intercept)", paste0("eta[", 1:100, "]"), "log_tau", "tau", "sigma"),
         hyper = c("log_tau", "tau", "sigma")))
  for (tb in tables) {
    tab <- mcmc_table(tb$file)
    expect_identical(names(tab), c(latent_columns, quantile_columns), label = tb$file)
    expect_identical(tab$quantity, tb$quantities, label = tb$file)
    # The posterior mean of tau does not exist (PC prior tail tau^-3/2 and a
    # likelihood bounded as tau grows); every other quantity has mean and sd.
    has_mean <- tab$quantity != "tau"
    expect_true(all(is.na(tab[!has_mean, c("mean", "sd", "mc_error_mean", "mc_error_sd")])), label = tb$file)
    moments <- as.matrix(tab[has_mean, c("mean", "sd", "mc_error_mean", "mc_error_sd")])
    expect_true(all(is.finite(moments)) && all(tab$sd[has_mean] > 0), label = tb$file)
    ratio <- tab$mc_error_mean[has_mean] / tab$sd[has_mean]
    expect_true(all(ratio < 0.01),
                label = sprintf("%s: mc_error_mean / sd up to %.4f (%s)", tb$file, max(ratio),
                                tab$quantity[has_mean][which.max(ratio)]))
    hyper <- tab[tab$quantity %in% tb$hyper, ]
    expect_identical(hyper$quantity, tb$hyper, label = tb$file)
    q <- as.matrix(hyper[, c("2.5%", "50%", "97.5%")])
    expect_true(all(is.finite(q)) && all(q[, 1] <= q[, 2] & q[, 2] <= q[, 3]), label = tb$file)
    expect_true(all(is.na(tab[!tab$quantity %in% tb$hyper, quantile_columns])), label = tb$file)
    # The user's scale is the internal one transformed, and quantiles follow an
    # increasing map: exactly but for quantile()'s interpolation between two
    # adjacent draws, which commutes with a smooth map only up to the square of
    # their spacing (up to about 1e-3 in the tails: 1.3e-7 relative at tau's
    # 97.5% of the RW2), hence 1e-6, far below any Monte Carlo error.
    at <- function(nm, col) hyper[hyper$quantity == nm, col]
    for (col in c("2.5%", "50%", "97.5%")) {
      expect_equal(at("tau", col), exp(at("log_tau", col)), tolerance = 1e-6)
      if ("phi" %in% tb$hyper) expect_equal(at("phi", col), plogis(at("logit_phi", col)), tolerance = 1e-6)
    }
  }
  data <- read.csv(test_path("reference", "mcmc-binomial-rw2-data.csv"))
  expect_identical(names(data), c("t", "trials", "y"))
  expect_identical(data$t, 1:100)
  expect_true(all(data$trials == 2) && all(data$y %in% 0:2))
})

test_that("the sampler's priors are proper densities of the internal scale with the stated tails", {
  set.seed(5)
  W <- matrix(0, 7, 7)
  edges <- rbind(c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(6, 7), c(2, 6), c(1, 4))
  W[edges] <- 1
  W[edges[, 2:1]] <- 1
  s <- mc_scaled_structure(mc_icar_structure(W), 1)
  expect_equal(exp(mean(log(s$vstar))), 1, tolerance = 1e-12)
  pc <- mc_bym2_phi_prior(s$gamma, s$k)
  density <- function(l) exp(vapply(l, pc$log_density, 0))
  # The distribution function of phi is 1 - exp(-lambda d(phi)); the density
  # of logit phi must integrate to it (and P(phi < 0.5) = 2/3).
  for (l in c(-3, 0, 4)) {
    expect_equal(integrate(density, -60, l, rel.tol = 1e-10)$value,
                 1 - exp(-pc$lambda * pc$distance(plogis(l))), tolerance = 1e-7, label = paste("logit phi", l))
  }
  expect_equal(1 - exp(-pc$lambda * pc$distance(0.5)), 2 / 3, tolerance = 1e-14)
  # The cancellation-free 2 KLD against the textbook sum where both keep digits.
  n <- nrow(W)
  for (phi in c(0.05, 0.5, 0.95)) {
    textbook <- n * phi * (mean(s$vstar) - 1) - sum(log(1 + phi * (1 / s$gamma - 1))) - log(1 - phi)
    expect_equal(pc$two_kld(phi), textbook, tolerance = 1e-12)
  }
  # Its sampling scale log d(phi) inverts back to logit phi, deep in both tails.
  for (l in c(-40, -2, 0, 3, 50, 1e6)) {
    expect_equal(pc$logit_of_log_distance(pc$log_distance(l)), l, tolerance = 1e-10)
  }
  expect_equal(integrate(function(t) exp(mc_log_prior_log_precision(t)), -Inf, Inf, rel.tol = 1e-10)$value,
               1, tolerance = 1e-8)
  expect_equal(mc_log_prior_log_precision(c(-2, 0.5, 3)), mc_log_prior_literal(c(-2, 0.5, 3)), tolerance = 1e-14)
})

test_that("the sampler reproduces the exact posterior of a small Gaussian BYM2 within its Monte Carlo error", {
  skip_on_cran()
  set.seed(17)
  n <- 7
  W <- matrix(0, n, n)
  edges <- rbind(c(1, 2), c(2, 3), c(3, 4), c(4, 5), c(5, 6), c(6, 7), c(2, 6), c(1, 4))
  W[edges] <- 1
  W[edges[, 2:1]] <- 1
  X <- cbind("(Intercept)" = 1, z = seq(-1, 1, length.out = n))
  y <- drop(X %*% c(0.4, 0.8)) + c(0.9, 0.5, 0.2, -0.3, -0.6, -0.2, 0.3) + rnorm(n, 0, 0.3)
  precision <- rep(6, n)
  model <- mc_bym2_model(mc_family("gaussian", y, precision = precision), X, W)
  ref <- mc_reference(model, 4000L, n_pilot = 1000L)$table
  exact <- mc_bym2_gaussian_exact(y, precision, X, W, points = c(31L, 81L))
  # logit phi is left out: its posterior tail is the prior's, as heavy as
  # exp(-lambda sqrt(logit phi)), and a short run's batch errors of it are
  # themselves too noisy to test against; phi carries the same information.
  keep <- exact$quantity != "logit_phi"
  j <- match(exact$quantity[keep], ref$quantity)
  z_mean <- (ref$mean[j] - exact$mean[keep]) / ref$mc_error_mean[j]
  z_sd <- (ref$sd[j] - exact$sd[keep]) / ref$mc_error_sd[j]
  # 4.5 errors: a seeded run, and 12 correlated quantities.
  expect_true(all(abs(z_mean) < 4.5), label = paste("means off by", paste(round(z_mean, 1), collapse = " ")))
  expect_true(all(abs(z_sd) < 4.5), label = paste("sds off by", paste(round(z_sd, 1), collapse = " ")))
  expect_true(all(ref$mc_error_mean[j] < 0.05 * ref$sd[j]))
})
