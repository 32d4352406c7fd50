# lgm()'s empirical-Bayes fit of the vignette's BYM2 model on the US
# counties (Matrix's USCounties: 3,111 counties, an island and counties
# without neighbours) against the same model written out by hand on
# laplace() (tests/testthat/helper-models.R's bym2_model()) and maximised
# here: theta's mode, the intercept's mode and the Laplace value there,
# with both times.
#
#   R_LIBS=<lib> Rscript tools/bym2-counties-eb.R
#
# The data are the vignette's (phi 0.7, tau_b 2, tau_y 4, intercept 1, seed
# 3111). Both fits put flat priors on log tau_b and logit phi; the noise's
# log precision keeps the vignette's normal prior (mean log 4, sd 0.05) in
# both, written out by hand on this side: with one observation per county
# the noise and the unstructured part cannot be told apart, and with flat
# priors on all three hyperparameters the posterior of theta has no mode
# (lgm() says so, which this script shows first). Passing means theta and
# the intercept's mode agree to 1e-6 and the Laplace values to 1e-9.
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(root, "tests", "testthat", "helper-models.R"))

data(USCounties, package = "Matrix")
W <- USCounties
W@x[] <- 1
bym2_simulate <- function(W, phi, tau_b, tau_y, mu0, seed) {
  s <- bym2_structure(W)
  u <- simulate(selinv(s$Q_u, constraints = s$constraints), seed = seed)[[1]]
  set.seed(seed)
  v <- rnorm(nrow(W))
  mu0 + (sqrt(phi) * u + sqrt(1 - phi) * v) / sqrt(tau_b) + rnorm(nrow(W), sd = 1 / sqrt(tau_y))
}
areas <- data.frame(county = seq_len(nrow(W)),
                    y = bym2_simulate(W, phi = 0.7, tau_b = 2, tau_y = 4, mu0 = 1, seed = 3111))
sizes <- table(rowSums(component_constraints(Diagonal(x = rowSums(W)) - W)))
cat("counties:", nrow(W), " components by size:", paste(names(sizes), sizes, sep = " x ", collapse = ", "), "\n\n")

flat <- function() user_prior(function(t) 0, function(t) 0)
seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

all_flat <- tryCatch(lgm(y ~ latent(county, model = "bym2", graph = W), data = areas,
                         priors = list("county:prec" = flat(), "county:phi" = flat(),
                                       "gaussian:prec" = flat()), hyper = "eb"),
                     quorvane_error = function(e) e)
cat("flat priors on all three: ", if (inherits(all_flat, "condition")) conditionMessage(all_flat) else
  "a mode (unexpected)", "\n\n", sep = "")

ours <- seconds(lgm(y ~ latent(county, model = "bym2", graph = W), data = areas,
                    priors = list("county:prec" = flat(), "county:phi" = flat(),
                                  "gaussian:prec" = normal_prior(log(4), 0.05)), hyper = "eb"))
fit <- ours$value
# The noise's prior, normal on log tau_y; theta = (log tau_b, logit phi, log tau_y).
noise_prior <- function(theta)
  list(value = dnorm(theta[3], log(4), 0.05, log = TRUE), gradient = c(0, 0, -(theta[3] - log(4)) / 0.05^2))
model <- bym2_model(W, matrix(1, nrow(W), 1), 0.001)
hand <- seconds(bym2_eb_reference(model, areas$y, "gaussian", c(0, 0, log(4)), log_prior = noise_prior))
ref <- hand$value

d_theta <- fit$theta - ref$theta
d_fixed <- fit$laplace$mode[1] - ref$fit$mode[1]
d_value <- fit$laplace_value - ref$value
cat(sprintf("%-26s %14s %14s %10s\n", "", "lgm()", "by hand", "difference"))
for (j in seq_along(d_theta))
  cat(sprintf("%-26s %14.9f %14.9f %10.2e\n", names(fit$theta)[j], fit$theta[[j]], ref$theta[[j]], d_theta[[j]]))
cat(sprintf("%-26s %14.9f %14.9f %10.2e\n", "intercept's mode", fit$laplace$mode[1], ref$fit$mode[1], d_fixed))
cat(sprintf("%-26s %14.6f %14.6f %10.2e\n", "Laplace value", fit$laplace_value, ref$value, d_value))
cat(sprintf("%-26s %14.1f %14.1f\n", "seconds", ours$seconds, hand$seconds))
cat(sprintf("%-26s %14d\n", "lgm()'s evaluations", fit$evaluations))
cat(sprintf("%-26s %14.2e\n", "hand fit's |gradient|", max(abs(ref$gradient))))
ok <- max(abs(d_theta)) < 1e-6 && abs(d_fixed) < 1e-6 && abs(d_value) < 1e-9
cat("\n", if (ok) "PASS" else "FAIL", ": theta and the intercept to 1e-6, the Laplace value to 1e-9\n", sep = "")
if (!ok) quit(status = 1)
