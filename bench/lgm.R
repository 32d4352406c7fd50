# lgm()'s problem, built once and evaluated at a new theta warm from the
# mode of a neighbouring one (value and exact gradient), on two models:
#
#  - the lip cancer BYM2 model (56 districts, 114 latent coordinates under
#    a sum-to-zero constraint), written as one formula, against update() of
#    laplace() on the same model written by hand (tests/testthat/
#    helper-lipcancer.R), the route that every theta took before the problem
#    was built once;
#  - the Poisson proper CAR of bench/laplace.R on the 244 x 244 lattice,
#    y ~ -1 + latent(cell, model = "generic", Q = D - 0.95 W) + offset, from
#    tau = 4 to 1.05 tau, against its floor (the numeric factorizations of
#    H its Newton steps took, the solves with their factors and the
#    gradient's one, and the selected inverse of the last factor, each at its
#    cost measured in the same run as bench/laplace.R measures them; the
#    closed-form prior needs no factorization of Q) and against TMB's value
#    and gradient of the same
#    model from the mode at tau (bench/laplace_car.cpp).
#
# The problem is made as lgm() makes it, without the search for the
# hyperparameters' mode. Timings are CPU seconds of this process, medians of
# QUORVANE_BENCH_REPS paired rounds (each round times ours and the
# comparisons back to back; a ratio is the median of the rounds' ratios).
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/lgm.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
if (!use_tmb()) stop("TMB could not be installed into ", tmb_lib)
tmb_model <- tmb_template("laplace_car.cpp")

# lgm()'s model and problem, as lgm() builds them before it looks for the
# mode.
lgm_problem_of <- function(formula, family, data, fixed = list(precision = 0.001)) {
  ns <- asNamespace("Quorvane")
  call <- sys.call()
  mf_call <- match.call(expand.dots = FALSE)
  mf_call <- mf_call[c(1L, match(c("formula", "data"), names(mf_call), 0L))]
  model <- ns$lgm_model(mf_call, formula, family, data, list(), fixed, call, parent.frame())
  ns$lgm_problem(model, ns$lgm_control(list(), call), call)
}

cpu <- function(f) median_time(f, times = 1, clock = "cpu")
rows <- list()
checks <- list()

# -- the lip cancer BYM2 model ------------------------------------------------------

# The model by hand: the tests' reference (helper-models.R's bym2_model(), the
# data read by helper-lipcancer.R).
lip <- new.env()
for (helper in c("helper-models.R", "helper-lipcancer.R"))
  sys.source(file.path(dirname(bench_dir), "tests", "testthat", helper), envir = lip)
data <- lip$lipcancer_data()
model <- lip$lipcancer_model(data)
d <- data$districts
W <- data$W
problem <- lgm_problem_of(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
                            offset(log(expected)), "poisson", d, fixed = list(precision = 1e-4))
theta1 <- c(1.3, 2)
theta2 <- theta1 + 0.05
first <- problem$evaluate(theta1)
ours <- function() problem$evaluate(theta2, keep = FALSE)
fit1 <- laplace(model$precision(theta1), model$y, "poisson", A = model$A, offset = model$offset,
                constraints = model$constraints, derivatives = model$derivatives(theta1))
Q2 <- model$precision(theta2)
dQ2 <- model$derivatives(theta2)
today <- function() update(fit1, Q = Q2, derivatives = dQ2)
e2 <- ours()
u2 <- today()
checks$lip <- list(workload = "lip cancer BYM2", value_ours = e2$loglik, value_update = u2$loglik,
                   relative_difference = (e2$loglik - u2$loglik) / abs(u2$loglik),
                   gradient_difference = max(abs(e2$gradient - problem$prior(theta2)$gradient - u2$gradient)),
                   newton_steps = e2$fit$iterations)
t_lip <- do.call(rbind, lapply(seq_len(reps), function(r) c(ours = cpu(ours), today = cpu(today))))
rows$lip <- record_row("lgm problem, value and gradient", "lip cancer BYM2, warm start", 114, NA,
                       median(t_lip[, "ours"]), "s", "update() of laplace(), the same model by hand",
                       median(t_lip[, "today"]), "ours / comparison", "CHOLMOD's fill-reducing",
                       ratio = median(t_lip[, "ours"] / t_lip[, "today"]))

# -- the Poisson proper CAR on the 244 x 244 lattice -------------------------------

rho <- 0.95
tau <- c(log_tau = log(4))
W <- binary(lattice_graph(c(244, 244)))
n <- nrow(W)
counts <- simulate_counts(W, seed = 20261214, rho = rho, theta = tau, beta0 = log(1.1))
C <- car_precision(W, rho = rho)
cells <- data.frame(y = counts$y, off = counts$offset, cell = factor(seq_len(n), levels = seq_len(n)))
problem <- lgm_problem_of(y ~ -1 + latent(cell, model = "generic", Q = C) + offset(off), "poisson", cells)
first <- problem$evaluate(tau)
theta2 <- tau + log(1.05)
ours <- function() problem$evaluate(theta2, keep = FALSE)
e2 <- ours()

obj <- TMB::MakeADFun(list(y = counts$y, offset = counts$offset, log_y_factorial = lgamma(counts$y + 1),
                           R = as(C, "generalMatrix"),
                           log_det_R = log_det_factor(Cholesky(C, perm = TRUE, LDL = FALSE, super = FALSE))),
                      list(log_tau = tau[["log_tau"]], x = numeric(n)),
                      random = "x", DLL = tmb_model, silent = TRUE)
random <- obj$env$random
tmb_at <- function(theta, start) {
  obj$env$last.par[random] <- start
  obj$env$last.par.best[random] <- start
  list(value = -obj$fn(theta), gradient = -obj$gr(theta))
}
tmb_at(unname(tau), numeric(n))
tmb_mode1 <- obj$env$last.par[random]
tmb_warm <- function() tmb_at(unname(theta2), tmb_mode1)
tmb2 <- tmb_warm()

# The floor's parts at theta2's mode, measured as bench/laplace.R measures them.
H2 <- car(W, theta2, rho) + Diagonal(x = exp(counts$offset + as.vector(e2$fit$mode)))
F_H <- Cholesky(fresh(H2), perm = TRUE, LDL = FALSE, super = FALSE)
checks$car <- list(workload = "Poisson proper CAR, 244 x 244", value_ours = e2$loglik,
                   value_tmb = tmb2$value, relative_difference = (e2$loglik - tmb2$value) / abs(tmb2$value),
                   gradient_ours = e2$gradient[[1]] - problem$prior(theta2)$gradient[[1]],
                   gradient_tmb = tmb2$gradient, newton_steps = e2$fit$iterations,
                   factorizations = e2$fit$factorizations, solves = e2$fit$solves)
t_car <- do.call(rbind, lapply(seq_len(reps), function(r)
  c(ours = cpu(ours), tmb = cpu(tmb_warm), numeric = cpu(function() update(F_H, H2)),
    solve = cpu(function() solve(F_H, counts$offset, system = "A")), selinv = cpu(function() selinv(F_H)))))
# The solves are the Newton steps' and the gradient's one (z = S A' c).
floors <- e2$fit$factorizations * t_car[, "numeric"] + (e2$fit$solves + 1) * t_car[, "solve"] +
  t_car[, "selinv"]
workload <- "Poisson proper CAR, 2-D lattice 244 x 244, warm start"
rows$car_floor <- record_row("lgm problem, value and gradient", workload, n, NA, median(t_car[, "ours"]), "s",
                             "floor: its factorizations, solves and selected inverse", median(floors),
                             "ours / comparison", "CHOLMOD's fill-reducing",
                             ratio = median(t_car[, "ours"] / floors))
rows$car_tmb <- record_row("lgm problem, value and gradient", workload, n, NA, median(t_car[, "ours"]), "s",
                           "TMB MakeADFun fn and gr", median(t_car[, "tmb"]), "ours / comparison",
                           "CHOLMOD's fill-reducing", ratio = median(t_car[, "ours"] / t_car[, "tmb"]))

res <- do.call(rbind, rows)
print_tmb_rows(res)
cat("\nChecks of the value and gradient at the new theta:\n")
for (ch in checks) {
  cat(sprintf("\n%s\n", ch$workload))
  for (field in setdiff(names(ch), "workload")) cat(sprintf("  %-22s %s\n", field, format(ch[[field]], digits = 15)))
}
record_results("lgm.R", res)
