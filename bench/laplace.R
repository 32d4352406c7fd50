# laplace() on a Poisson proper CAR, value and gradient of the Laplace
# approximation for one hyperparameter, from a cold start and from the fit at
# a neighbouring hyperparameter (update() of that fit), against
#  - its floor, measured in the same run: the native work of the route the
#    fit took, which no implementation of that route can skip, i.e. one
#    symbolic analysis (cold start only), the numeric CHOLMOD factorizations
#    of H = Q + diag(mu) its Newton steps took, their solves with a factor
#    of H (one per factored step, one per iteration of conjugate gradients
#    and one to start them), the selected inverse of the last factor of H,
#    which the gradient needs, and a numeric factorization of Q for the
#    prior's log-determinant, each at its measured cost;
#  - TMB's Laplace approximation of the same model (bench/laplace_car.cpp,
#    compiled at run time into a temporary folder), obj$fn and obj$gr from
#    the same start, TMB installed into a private library of its own.
# The value is checked three ways: laplace(), TMB, and a Newton iteration
# written here with Matrix alone.
#
# The model: a first-order CAR, Q = tau (D - rho W), D the degrees and W the
# 0/1 adjacency of the 244 x 244 lattice or of the US counties (Matrix's
# USCounties, its counties with a neighbour), rho = 0.95 (strong spatial
# dependence, still proper), tau = 4 (a marginal standard deviation of about
# 0.4 on the log scale); counts y_i ~ Poisson(E_i exp(beta0 + x_i)) with
# expected counts E_i log-normal around 10 and beta0 = log(1.1), the
# intercept held fixed in the offset log(E_i) + beta0; simulated with a
# fixed seed. The hyperparameter is theta = log tau, so dQ/dtheta = Q and
# the prior's trace tr(Q^-1 dQ/dtheta) = n is stated to laplace(); the
# neighbouring theta is log tau + 0.05. (rho is held fixed: TMB's gradient
# in rho would need log det(D - rho W) taped through a sparse Cholesky
# factorization, which on the lattice exhausts the machine's memory.)
#
# Run from the package root, against an installed build:
#   QUORVANE_TMB_LIB=<lib for TMB> R_LIBS=<lib> Rscript bench/laplace.R
# TMB and its dependencies are installed into QUORVANE_TMB_LIB (default: a
# cache folder of the user) when missing; never a dependency of the package.
# Timings are CPU seconds of this process (every part runs on one thread:
# TMB is held to one), medians of QUORVANE_BENCH_REPS runs. TMB's time is
# that of obj$fn and obj$gr on a taped object (the taping, once per model,
# is printed apart). The figures go
# to the record of the latest run, inst/bench/latest.csv (common.R).
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

# -- TMB, for the comparison only --------------------------------------------------

if (!use_tmb()) stop("TMB could not be installed into ", tmb_lib)
tmb_model <- tmb_template("laplace_car.cpp")

# -- the model ---------------------------------------------------------------------

graphs <- list(
  "Poisson proper CAR, 2-D lattice 244 x 244" = lattice_graph(c(244, 244)),
  "Poisson proper CAR, USCounties" = us_counties_graph(connected = TRUE)
)
rho <- 0.95
theta1 <- c(log_tau = log(4))
theta2 <- theta1 + 0.05
beta0 <- log(1.1)
derivatives_at <- function(Q) list(log_tau = list(dQ = Q, prior_trace = nrow(Q)))

# -- the value by Matrix alone -----------------------------------------------------

# Newton's method on f(x) = l(offset + x) - x'Qx/2 with halving steps; the
# Laplace value l(eta) - x'Qx/2 + log det Q / 2 - log det H / 2 at the mode
# (the 2 pi terms cancel); converged when the objective's change and the
# step are at rounding. Returns the value, the mode and the number of
# factorizations of H.
matrix_newton <- function(Q, y, offset, x = numeric(length(y)), maxit = 100) {
  objective <- function(x) sum(y * (offset + x) - exp(offset + x) - lgamma(y + 1)) -
    sum(x * as.numeric(Q %*% x)) / 2
  f <- objective(x)
  FH <- NULL
  steps <- 0L
  repeat {
    mu <- exp(offset + x)
    H <- Q + Diagonal(x = mu)
    FH <- if (is.null(FH)) Cholesky(fresh(H), perm = TRUE, LDL = FALSE, super = FALSE) else update(FH, H)
    steps <- steps + 1L
    g <- y - mu - as.numeric(Q %*% x)
    dx <- as.numeric(solve(FH, g))
    t <- 1
    repeat {
      f_new <- objective(x + t * dx)
      if (f_new >= f - 1e-12 * abs(f) || t < 1e-8) break
      t <- t / 2
    }
    x <- x + t * dx
    change <- abs(f_new - f)
    f <- f_new
    if (change <= 4 * .Machine$double.eps * abs(f) && max(abs(t * dx)) <= 1e-8 * max(1, abs(x))) break
    if (steps >= maxit) stop("the Newton iteration by Matrix alone did not converge")
  }
  H <- Q + Diagonal(x = exp(offset + x))
  FQ <- Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE)
  FH <- update(FH, H)
  list(value = f + log_det_factor(FQ) / 2 - log_det_factor(FH) / 2, mode = x, steps = steps)
}

# -- the runs ----------------------------------------------------------------------

if (!exists("laplace", envir = asNamespace("Quorvane"))) stop("this build of Quorvane has no laplace()")
ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
floor_name <- "floor: its factorizations, solves and selected inverse"
rows <- list()
checks <- list()
for (name in names(graphs)) {
  W <- binary(graphs[[name]])
  n <- nrow(W)
  counts <- simulate_counts(W, seed = 20261214, rho = rho, theta = theta1, beta0 = beta0)
  y <- counts$y
  offset <- counts$offset
  Q1 <- car(W, theta1, rho)
  Q2 <- car(W, theta2, rho)
  cat(sprintf("\n%s: n = %d, %d counts in total, %.1f on average\n", name, n, sum(y), mean(y)))

  # By Matrix alone, cold at theta1 and theta2 and warm from theta1's mode.
  ref1 <- matrix_newton(Q1, y, offset)
  ref2 <- matrix_newton(Q2, y, offset)
  ref2_warm <- matrix_newton(Q2, y, offset, x = ref1$mode)

  # TMB: negative log marginal likelihood and its gradient; the inner
  # Newton starts from the latent vector TMB holds (last.par), which a cold
  # start resets to zero and a warm start sets to theta1's mode.
  tape_time <- system.time(
    obj <- TMB::MakeADFun(list(y = y, offset = offset, log_y_factorial = lgamma(y + 1),
                               R = as(car_precision(W, rho = rho), "generalMatrix"),
                               log_det_R = log_det_factor(Cholesky(car_precision(W, rho = rho),
                                                                   perm = TRUE, LDL = FALSE, super = FALSE))),
                          list(log_tau = theta1[["log_tau"]], x = numeric(n)),
                          random = "x", DLL = tmb_model, silent = TRUE))[["user.self"]]
  random <- obj$env$random
  tmb_at <- function(theta, start) {
    obj$env$last.par[random] <- start
    obj$env$last.par.best[random] <- start
    list(value = -obj$fn(theta), gradient = -obj$gr(theta))
  }
  tmb1 <- tmb_at(unname(theta1), numeric(n))
  tmb_mode1 <- obj$env$last.par[random]
  tmb2_cold <- tmb_at(unname(theta2), numeric(n))
  tmb2_warm <- tmb_at(unname(theta2), tmb_mode1)

  H2 <- Q2 + Diagonal(x = exp(offset + ref2$mode))
  F_H <- Cholesky(fresh(H2), perm = TRUE, LDL = FALSE, super = FALSE)
  dQ1 <- derivatives_at(Q1)
  dQ2 <- derivatives_at(Q2)
  cold <- function() Quorvane::laplace(Q2, y, "poisson", offset = offset, derivatives = dQ2)
  fit1 <- Quorvane::laplace(Q1, y, "poisson", offset = offset, derivatives = dQ1)
  warm <- function() update(fit1, Q = Q2, derivatives = dQ2)
  fit_cold <- cold()
  fit_warm <- warm()
  value <- as.numeric(logLik(fit_cold))
  steps_cold <- fit_cold$iterations
  steps_warm <- fit_warm$iterations

  # Paired rounds: in each, ours from both starts, the floor's parts and TMB
  # from both starts, back to back, so that the load of the shared machine
  # falls alike on the two figures of a ratio; a ratio is the median of the
  # rounds' ratios. The floor: the symbolic analysis (a whole Cholesky()
  # less a numeric refactorization; cold start only), the numeric
  # refactorizations of H and the solves with its factor that laplace()'s
  # Newton steps took, the selected inverse of the last factor of H, and a
  # numeric factorization of Q (its pattern is H's) for the prior's
  # log-determinant.
  cpu <- function(f) median_time(f, times = 1, clock = "cpu")
  timings <- do.call(rbind, lapply(seq_len(reps), function(r) {
    t_cholesky <- cpu(function() Cholesky(fresh(H2), perm = TRUE, LDL = FALSE, super = FALSE))
    t_numeric <- cpu(function() update(F_H, H2))
    c(cold = cpu(cold), warm = cpu(warm),
      tmb_cold = cpu(function() tmb_at(unname(theta2), numeric(n))),
      tmb_warm = cpu(function() tmb_at(unname(theta2), tmb_mode1)),
      symbolic = max(0, t_cholesky - t_numeric), numeric = t_numeric,
      solve = cpu(function() solve(F_H, offset, system = "A")),
      selinv = cpu(function() selinv(F_H)))
  }))
  native <- function(fit) (fit$factorizations + 1) * timings[, "numeric"] +
    fit$solves * timings[, "solve"] + timings[, "selinv"]
  floors <- cbind(cold = timings[, "symbolic"] + native(fit_cold), warm = native(fit_warm))

  checks[[name]] <- list(
    workload = name, n = n,
    laplace_value = value, tmb_value = tmb2_cold$value, matrix_value = ref2$value,
    laplace_minus_tmb = value - tmb2_cold$value,
    laplace_minus_tmb_relative = (value - tmb2_cold$value) / abs(value),
    laplace_minus_matrix = value - ref2$value,
    laplace_warm_minus_cold = as.numeric(logLik(fit_warm)) - value,
    tmb_warm_minus_cold = tmb2_warm$value - tmb2_cold$value,
    laplace_mode_vs_matrix = max(abs(as.numeric(fit_cold$mode) - ref2$mode)),
    tmb_mode_vs_matrix = max(abs(obj$env$last.par[random] - ref2$mode)),
    laplace_gradient = fit_cold$gradient[["log_tau"]], tmb_gradient = tmb2_cold$gradient,
    gradient_vs_tmb_relative = abs(fit_cold$gradient[["log_tau"]] - tmb2_cold$gradient) /
      abs(tmb2_cold$gradient),
    newton_steps_cold = steps_cold, newton_steps_warm = steps_warm,
    factorizations_cold = fit_cold$factorizations, factorizations_warm = fit_warm$factorizations,
    solves_cold = fit_cold$solves, solves_warm = fit_warm$solves,
    matrix_newton_steps_cold = ref2$steps, matrix_newton_steps_warm = ref2_warm$steps,
    tmb_tape_s = tape_time,
    symbolic_s = median(timings[, "symbolic"]), numeric_factorization_s = median(timings[, "numeric"]),
    solve_s = median(timings[, "solve"]), selinv_s = median(timings[, "selinv"]))

  for (start in c("cold", "warm")) {
    ours <- timings[, start]
    tmb <- timings[, paste0("tmb_", start)]
    workload <- sprintf("%s, %s start", name, start)
    rows[[length(rows) + 1L]] <- rbind(
      record_row("laplace, value and gradient", workload, n, NA, median(ours), "s", floor_name,
                 median(floors[, start]), "ours / comparison", ordering,
                 ratio = median(ours / floors[, start])),
      record_row("laplace, value and gradient", workload, n, NA, median(ours), "s",
                 "TMB MakeADFun fn and gr", median(tmb), "ours / comparison", ordering,
                 ratio = median(ours / tmb)))
  }
}

res <- do.call(rbind, rows)
print_tmb_rows(res)
cat("\nChecks of the value (laplace(), TMB, Newton by Matrix alone), at the neighbouring theta:\n")
for (ch in checks) {
  cat(sprintf("\n%s (n = %d)\n", ch$workload, ch$n))
  for (field in setdiff(names(ch), c("workload", "n")))
    cat(sprintf("  %-28s %s\n", field, format(ch[[field]], digits = 15)))
}
record_results("laplace.R", res)
