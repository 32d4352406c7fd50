# Long-run MCMC references for the posterior of two latent Gaussian models,
# from a sampler that shares nothing with the package's routes (its own
# likelihoods, priors and dense linear algebra, tests/testthat/mcmc/sampler.R).
#
#   Rscript tools/mcmc-reference.R --model lipcancer    --iterations N --seed S
#   Rscript tools/mcmc-reference.R --model binomial-rw2 --iterations N --seed S
#   Rscript tools/mcmc-reference.R --model gaussian-check --iterations N --seed S
#
# Options: --pilot (iterations of the pilot, default 4000), --out (the table;
# default tests/testthat/reference/mcmc-lipcancer-bym2.csv,
# mcmc-binomial-rw2.csv), --progress (report every
# so many iterations, default iterations / 10). N must be a multiple of 100,
# the number of batches of the Monte Carlo errors.
#
# Model "lipcancer": Scottish lip cancer, inst/extdata/lipcancer*.csv, 56 districts.
#   y_i ~ Poisson(E_i exp(eta_i)),  eta_i = beta0 + beta1 aff_i / 10 + b_i,
#   b = (sqrt(1 - phi) v + sqrt(phi) u) / sqrt(tau),  v ~ N(0, I),
#   u the scaled ICAR on the districts' adjacency, sum(u) = 0: precision
#   c (D - W), c such that the geometric mean of the diagonal of the generalised
#   inverse (the marginal variances under the constraint) is 1.
#   beta0, beta1 ~ N(0, 1 / 0.001) independently.
#   tau: PC prior P(tau^-1/2 > 1) = 0.01,
#     pi(tau) = (lambda / 2) tau^-3/2 exp(-lambda tau^-1/2), lambda = -log(0.01).
#   phi: PC prior P(phi < 0.5) = 2/3 on d(phi) = sqrt(2 KLD(phi)),
#     2 KLD(phi) = n phi (mean(v*) - 1) - sum_{gamma_i > 0} log(1 + phi (1/gamma_i - 1)) - log(1 - phi),
#     gamma_i the non-zero eigenvalues of the scaled ICAR, v* its marginal variances,
#     lambda = -log(1/3) / d(0.5),  pi(phi) = lambda exp(-lambda d(phi)) |d'(phi)|.
#   Internal scale theta = (log tau, logit phi). eta excludes the offset log E_i.
#
# Model "binomial-rw2": simulated here (data seed --data-seed, default 1983;
#   written to tests/testthat/reference/mcmc-binomial-rw2-data.csv, and
#   checked against that file when it exists).
#   T = 100 time points, y_t ~ Binomial(2, plogis(eta_t)), eta_t = beta0 + f_t,
#   f an RW2 with precision tau times the RW2 structure D2'D2 scaled so that the
#   geometric mean of its marginal variances under sum(f) = 0 and sum(t f) = 0
#   is 1, with those two constraints; beta0 ~ N(0, 1 / 0.001); tau as above.
#   Internal scale theta = log tau.
#
# Model "gaussian-check": the lip cancer model with a Gaussian likelihood of
#   known precisions, y_i = log((O_i + 1/2) / E_i) with precision O_i + 1/2,
#   whose posterior is exact up to a sum over a grid of theta; prints the
#   sampler's means and sds beside the exact ones, in Monte Carlo errors.
#
# Output table, one row a quantity: quantity, mean, sd, mc_error_mean,
# mc_error_sd, ess, 2.5%, 50%, 97.5% and the quantiles' mc_error_2.5%, ...
# (quantiles for the hyperparameters only). Rows: the fixed effects, eta[i],
# then log_tau (logit_phi), tau, sigma = tau^-1/2 (phi). The mean and sd of tau
# are NA: they do not exist (see mc_reference() in the sampler).

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
source(file.path(root, "tests", "testthat", "mcmc", "sampler.R"))

model_name <- opt("model", "lipcancer")
iterations <- as.integer(opt("iterations", "100000"))
seed <- as.integer(opt("seed", "1"))
n_pilot <- as.integer(opt("pilot", "4000"))
data_seed <- as.integer(opt("data-seed", "1983"))
progress <- as.integer(opt("progress", as.character(max(1L, iterations %/% 10L))))
reference_dir <- file.path(root, "tests", "testthat", "reference")
out <- opt("out", file.path(reference_dir, switch(model_name, lipcancer = "mcmc-lipcancer-bym2.csv",
                                                   sprintf("mcmc-%s.csv", model_name))))

read_lipcancer <- function() {
  d <- read.csv(file.path(root, "inst", "extdata", "lipcancer.csv"))
  adj <- read.csv(file.path(root, "inst", "extdata", "lipcancer-adjacency.csv"))
  n <- nrow(d)
  W <- matrix(0, n, n)
  W[cbind(adj$from, adj$to)] <- 1
  W[cbind(adj$to, adj$from)] <- 1
  list(data = d, W = W, X = cbind("(Intercept)" = 1, "I(aff / 10)" = d$aff / 10))
}

# A smooth truth with no level and no trend (the constraints), a level of
# -0.4, two trials a time point.
simulate_binomial_rw2 <- function(seed, n = 100L) {
  set.seed(seed)
  t <- seq_len(n)
  f <- 1.2 * sin(2 * pi * t / 60) + 0.5 * cos(2 * pi * t / 23)
  f <- residuals(lm(f ~ t))
  data.frame(t = t, trials = 2L, y = rbinom(n, 2L, plogis(-0.4 + f)))
}

set.seed(seed)
started <- proc.time()[["elapsed"]]
message(sprintf("mcmc-reference: model %s, %d iterations after a pilot of %d, seed %d",
                model_name, iterations, n_pilot, seed))

if (model_name == "lipcancer") {
  lc <- read_lipcancer()
  model <- mc_bym2_model(mc_family("poisson", lc$data$observed), lc$X, lc$W, offset = log(lc$data$expected))
} else if (model_name == "binomial-rw2") {
  sim <- simulate_binomial_rw2(data_seed)
  data_file <- file.path(reference_dir, "mcmc-binomial-rw2-data.csv")
  if (file.exists(data_file)) {
    shipped <- read.csv(data_file)
    if (!isTRUE(all.equal(shipped, sim, check.attributes = FALSE)))
      stop(data_file, " differs from the data simulated with data seed ", data_seed)
  } else {
    write.csv(sim, data_file, row.names = FALSE)
  }
  model <- mc_rw2_model(mc_family("binomial", sim$y, size = sim$trials), nrow(sim))
} else if (model_name == "gaussian-check") {
  lc <- read_lipcancer()
  y <- log((lc$data$observed + 0.5) / lc$data$expected)
  precision <- lc$data$observed + 0.5
  model <- mc_bym2_model(mc_family("gaussian", y, precision = precision), lc$X, lc$W)
} else {
  stop("--model must be one of lipcancer, binomial-rw2, gaussian-check")
}

set.seed(seed)
ref <- mc_reference(model, iterations, n_pilot = n_pilot, progress = progress)
elapsed <- proc.time()[["elapsed"]] - started
tab <- ref$table
print(ref$acceptance)
print(ref$proposal)
message(sprintf("proposals rejected for a numerically singular H: %d%s", NROW(ref$singular),
                if (is.null(ref$singular)) "" else
                  paste0(", at log_tau up to ", format(max(ref$singular[, 1]), digits = 4))))
ratio <- tab$mc_error_mean / tab$sd
ratio_sd <- tab$mc_error_sd / tab$sd
message(sprintf("elapsed %.0f s; largest mc_error_mean / sd %.4f (%s); largest mc_error_sd / sd %.4f (%s); smallest ess %.0f",
                elapsed, max(ratio, na.rm = TRUE), tab$quantity[which.max(ratio)],
                max(ratio_sd, na.rm = TRUE), tab$quantity[which.max(ratio_sd)], min(tab$ess, na.rm = TRUE)))

if (model_name == "gaussian-check") {
  exact <- mc_bym2_gaussian_exact(y, precision, lc$X, lc$W)
  j <- match(exact$quantity, tab$quantity)
  cmp <- data.frame(quantity = exact$quantity, exact_mean = exact$mean, mcmc_mean = tab$mean[j],
                    z_mean = (tab$mean[j] - exact$mean) / tab$mc_error_mean[j],
                    exact_sd = exact$sd, mcmc_sd = tab$sd[j],
                    z_sd = (tab$sd[j] - exact$sd) / tab$mc_error_sd[j])
  print(cmp, digits = 5)
  message(sprintf("largest |mcmc - exact| / mc_error: means %.2f (%s), sds %.2f (%s); %d of %d means and %d of %d sds beyond 3",
                  max(abs(cmp$z_mean)), cmp$quantity[which.max(abs(cmp$z_mean))],
                  max(abs(cmp$z_sd)), cmp$quantity[which.max(abs(cmp$z_sd))],
                  sum(abs(cmp$z_mean) > 3), nrow(cmp), sum(abs(cmp$z_sd) > 3), nrow(cmp)))
  if (opt("out", "") != "") write.csv(cmp, out, row.names = FALSE)
} else {
  write.csv(tab, out, row.names = FALSE)
  message("written ", out)
}
