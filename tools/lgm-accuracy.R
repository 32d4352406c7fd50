# lgm()'s posterior against the long-run MCMC references of
# tests/testthat/reference (tools/mcmc-reference.R made them; its sampler
# shares nothing with the package's routes): every fixed effect's and every
# linear predictor's mean (in MCMC posterior sds) and sd (as a ratio), the
# hyperparameters on the internal scale and, for a mixing parameter, on
# the user scale, with the time of the fit.
#
#   Rscript tools/lgm-accuracy.R                  # hyper = "auto", latent = "corrected"
#   Rscript tools/lgm-accuracy.R --hyper ccd --latent gaussian
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
hyper <- opt("hyper", "auto")
latent_kind <- opt("latent", "corrected")
source(file.path(root, "tests", "testthat", "helper-lipcancer.R"))  # lipcancer_data()
reference <- function(name) read.csv(file.path(root, "tests", "testthat", "reference", name),
                                     check.names = FALSE)

models <- list(
  "Poisson BYM2, lip cancer" = function() {
    lip <- lipcancer_data()
    d <- lip$districts
    W <- lip$W
    fit <- lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
                 offset(log(expected)), family = "poisson", data = d, hyper = hyper,
               control = list(latent = latent_kind))
    eta <- fitted(fit, type = "link")
    eta[c("mean", "2.5%", "50%", "97.5%")] <- eta[c("mean", "2.5%", "50%", "97.5%")] - log(d$expected)
    list(fit = fit, ref = reference("mcmc-lipcancer-bym2.csv"), eta = eta,
         fixed_names = c("(Intercept)", "I(aff / 10)"))
  },
  "binomial RW2 in time" = function() {
    d <- reference("mcmc-binomial-rw2-data.csv")
    fit <- lgm(cbind(y, trials - y) ~ latent(t, model = "rw2"), family = "binomial", data = d,
               hyper = hyper, control = list(latent = latent_kind))
    list(fit = fit, ref = reference("mcmc-binomial-rw2.csv"), eta = fitted(fit, type = "link"),
         fixed_names = "(Intercept)")
  })

for (name in names(models)) {
  m <- models[[name]]()
  fit <- m$fit
  ref <- m$ref
  row <- function(q) ref[match(q, ref$quantity), ]
  fx <- row(m$fixed_names)
  et <- row(sprintf("eta[%d]", seq_len(nrow(m$eta))))
  cat(sprintf("\n%s: %s design, %d points, %.2f s; latent marginals %s\n", name, fit$hyper_kind,
              nrow(fit$design$theta), fit$seconds, fit$latent))
  cat(sprintf("  fixed effects: |mean - MCMC| / MCMC sd up to %.3f (MC error %.3f); sd / MCMC sd %.3f to %.3f\n",
              max(abs(fit$fixed$mean - fx$mean) / fx$sd), max(fx$mc_error_mean / fx$sd),
              min(fit$fixed$sd / fx$sd), max(fit$fixed$sd / fx$sd)))
  cat(sprintf("  predictors:    |mean - MCMC| / MCMC sd up to %.3f (MC error %.3f); sd / MCMC sd %.3f to %.3f\n",
              max(abs(m$eta$mean - et$mean) / et$sd), max(et$mc_error_mean / et$sd),
              min(m$eta$sd / et$sd), max(m$eta$sd / et$sd)))
  hs <- summary(fit)
  for (h in row.names(fit$hyper)) {
    q <- sub("^[^:]*:", "", h)
    internal <- c(prec = "log_tau", phi = "logit_phi")[[q]]
    r <- row(internal)
    cat(sprintf("  %-14s internal: mean %8.3f (MCMC %8.3f +- %.3f, sd %.3f), sd ratio %.3f; quantiles %s (MCMC %s)\n",
                h, fit$hyper[h, "mean"], r$mean, r$mc_error_mean, r$sd, fit$hyper[h, "sd"] / r$sd,
                paste(format(unlist(fit$hyper[h, c("2.5%", "50%", "97.5%")]), digits = 3), collapse = " "),
                paste(format(unlist(r[c("2.5%", "50%", "97.5%")]), digits = 3), collapse = " ")))
    if (q == "phi") {
      u <- row("phi")
      uh <- hs$hyper_user[sub(":phi$", ":phi", h), ]
      cat(sprintf("  %-14s user:     mean %8.3f (MCMC %8.3f +- %.3f, sd %.3f), sd ratio %.3f\n",
                  h, uh$mean, u$mean, u$mc_error_mean, u$sd, uh$sd / u$sd))
    }
  }
}
