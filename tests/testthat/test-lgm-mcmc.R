# lgm()'s posterior with its defaults (hyper = "auto", skewness-corrected
# latent marginals) against long-run MCMC references made by a sampler that
# shares nothing with the package's routes (tools/mcmc-reference.R; their
# Monte Carlo errors are below 0.006 posterior sd). Every fixed effect and
# every linear predictor: mean within 0.05 MCMC sd, sd within 5 %;
# hyperparameters: mean within 0.1 sd, sd within 10 %. BYM2's mixing
# parameter is held on its user scale, phi: on the logit scale its
# posterior's mean and sd are carried by a tail out to logit phi ~ 200
# (phi within 1e-10 of 1), where no design over a bounded box can follow.

mcmc_reference <- function(name) {
  utils::read.csv(test_path("reference", name), check.names = FALSE)
}

expect_near_mcmc <- function(ours_mean, ours_sd, ref, mean_tol, sd_tol, label) {
  expect_lt(max(abs(ours_mean - ref$mean) / ref$sd), mean_tol, label = paste(label, "means"))
  expect_lt(max(abs(ours_sd / ref$sd - 1)), sd_tol, label = paste(label, "sds"))
}

test_that("the lip cancer BYM2 posterior agrees with its MCMC reference", {
  skip_on_cran()
  ref <- mcmc_reference("mcmc-lipcancer-bym2.csv")
  row <- function(q) ref[match(q, ref$quantity), ]
  d <- utils::read.csv(system.file("extdata", "lipcancer.csv", package = "Quorvane"))
  nb <- utils::read.csv(system.file("extdata", "lipcancer-adjacency.csv", package = "Quorvane"))
  W <- Matrix::sparseMatrix(nb$from, nb$to, x = 1, dims = c(56, 56), symmetric = TRUE)
  fit <- lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
               offset(log(expected)), family = "poisson", data = d)
  expect_near_mcmc(fit$fixed$mean, fit$fixed$sd, row(c("(Intercept)", "I(aff / 10)")), 0.05, 0.05,
                   "fixed effects")
  eta <- fitted(fit, type = "link")
  expect_near_mcmc(eta$mean - log(d$expected), eta$sd, row(sprintf("eta[%d]", 1:56)), 0.05, 0.05,
                   "predictors")
  expect_near_mcmc(fit$hyper["district:prec", "mean"], fit$hyper["district:prec", "sd"],
                   row("log_tau"), 0.1, 0.1, "log precision")
  phi <- summary(fit)$hyper_user["district:phi", ]
  expect_near_mcmc(phi$mean, phi$sd, row("phi"), 0.1, 0.1, "phi")
})

test_that("a binomial RW2 in time agrees with its MCMC reference", {
  skip_on_cran()
  ref <- mcmc_reference("mcmc-binomial-rw2.csv")
  row <- function(q) ref[match(q, ref$quantity), ]
  d <- mcmc_reference("mcmc-binomial-rw2-data.csv")
  fit <- lgm(cbind(y, trials - y) ~ latent(t, model = "rw2"), family = "binomial", data = d)
  expect_near_mcmc(fit$fixed$mean, fit$fixed$sd, row("(Intercept)"), 0.05, 0.05, "intercept")
  eta <- fitted(fit, type = "link")
  expect_near_mcmc(eta$mean, eta$sd, row(sprintf("eta[%d]", seq_len(nrow(d)))), 0.05, 0.05, "predictors")
  expect_near_mcmc(fit$hyper$mean, fit$hyper$sd, row("log_tau"), 0.1, 0.1, "log precision")
})
