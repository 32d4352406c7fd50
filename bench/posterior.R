# lgm()'s whole posterior: the hyperparameters' mode, the design over theta
# and the latent marginals mixed over it, timed end to end, against
#  - its floor, measured in the same run: the Laplace evaluations the fit
#    made, each at the measured cost of one evaluation at a design point
#    (fit$problem$evaluate() warm from the mode's fit): the search's with
#    the gradient, the design's without. What lgm() spends beyond the floor
#    is its own bookkeeping (the search's steps, the design's choices, the
#    latent marginals). The design's evaluations alone are printed beside it;
#  - on the lip cancer BYM2 model, aghq's adaptive Gauss-Hermite quadrature
#    over theta (5 points a dimension) on TMB's Laplace approximation of the
#    same model (bench/lipcancer_bym2.cpp: the same likelihood and PC priors,
#    a soft sum to zero on the ICAR), with 2,000 joint draws of the latent
#    field for the fixed effects' and predictors' marginals; the template's
#    compilation is not counted, its taping (MakeADFun) is. The accuracy of
#    both against the long-run MCMC reference of the same model
#    (tests/testthat/reference/mcmc-lipcancer-bym2.csv) is printed and
#    recorded beside the times.
# The Barro Colorado trees (spatstat.data's bei, as inst/examples/lgcp-bei.R
# counts them) at 100 x 50 cells with a Matern field against its floor, and
# one fit sequentially and one with future::plan(multisession, workers = 2)
# (wall time: the workers are other processes).
#
# Run from the package root, against an installed build:
#   QUORVANE_BENCH_REPS=3 R_LIBS=<lib> Rscript bench/posterior.R
# aghq (and spatstat.data, if missing) are installed into QUORVANE_BENCH_LIB,
# TMB into QUORVANE_TMB_LIB (common.R); never dependencies of the package.
# Times are CPU seconds of this process, medians of QUORVANE_BENCH_REPS
# paired rounds (every part runs on one thread: TMB is held to one), except
# the sequential and parallel fits of the trees, wall times of one fit each
# (QUORVANE_BENCH_PARALLEL=false leaves them out).
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
root <- dirname(bench_dir)
run_parallel <- identical(tolower(Sys.getenv("QUORVANE_BENCH_PARALLEL", "true")), "true")

if (!use_tmb()) stop("TMB could not be installed into ", tmb_lib)
if (!use_peer("aghq")) stop("aghq could not be installed into ", bench_lib)
if (!use_peer("spatstat.data")) stop("spatstat.data could not be installed into ", bench_lib)
tmb_dll <- tmb_template("lipcancer_bym2.cpp")

cpu <- function(f) median_time(f, times = 1, clock = "cpu")
ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"

# -- counting and pricing a fit's evaluations ---------------------------------------

# How many of a fit's Laplace evaluations took the gradient (the search's)
# and how many did not (the design's): the gradient's calls counted while
# one fit runs.
count_evaluations <- function(fit_once) {
  counter <- new.env()
  counter$gradient <- 0L
  bump <- function() counter$gradient <- counter$gradient + 1L
  ns <- asNamespace("Quorvane")
  traced <- exists("laplace_theta_gradient", envir = ns, inherits = FALSE)
  if (traced) {
    suppressMessages(trace("laplace_theta_gradient", where = ns, print = FALSE,
                           tracer = bquote(.(bump)())))
    on.exit(suppressMessages(untrace("laplace_theta_gradient", where = ns)))
  }
  fit <- fit_once()
  gradient <- if (traced) counter$gradient else NA_integer_
  c(all = fit$evaluations, gradient = gradient, value = fit$evaluations - gradient,
    design_points = nrow(fit$design$theta))
}

# The cost of one evaluation, warm from the mode's fit as the design's own
# points are: without the gradient at design points spread over the design
# (by their distance from the mode), with it at the design's points nearest
# the mode, where the search's evaluations are (far in a tail the gradient's
# traces may be refused, and the search never goes there).
evaluation_times <- function(fit, points = 4L) {
  z <- fit$design$z
  by_radius <- order(rowSums(z^2))
  spread <- by_radius[unique(round(seq(1, length(by_radius), length.out = points + 1L)))[-1L]]
  one <- function(k, gradient) {
    theta <- fit$design$theta[k, ]
    cpu(function() fit$problem$evaluate(theta, keep = FALSE, from = fit$laplace, gradient = gradient))
  }
  c(value = median(vapply(spread, one, 0, gradient = FALSE)),
    gradient = median(vapply(head(by_radius, points), one, 0, gradient = TRUE)))
}

floor_of <- function(counts, times) {
  if (is.na(counts[["gradient"]])) return(counts[["all"]] * times[["value"]])
  counts[["gradient"]] * times[["gradient"]] + counts[["value"]] * times[["value"]]
}

# -- 1. lip cancer, Poisson BYM2 ----------------------------------------------------

lip <- read.csv(file.path(root, "inst", "extdata", "lipcancer.csv"))
edges <- read.csv(file.path(root, "inst", "extdata", "lipcancer-adjacency.csv"))
m <- nrow(lip)
W <- sparseMatrix(edges$from, edges$to, x = 1, dims = c(m, m), symmetric = TRUE)
# The reference, or where QUORVANE_MCMC_REFERENCE says it is.
reference_path <- Sys.getenv("QUORVANE_MCMC_REFERENCE",
                             file.path(root, "tests", "testthat", "reference", "mcmc-lipcancer-bym2.csv"))
reference <- read.csv(reference_path, check.names = FALSE)

fit_lip <- function() lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
                            offset(log(expected)), family = "poisson", data = lip)

# The template's data: the scaled ICAR structure and its non-zero
# eigenvalues (the graph is connected: one null direction, removed by the
# soft sum to zero).
Q_u <- as(as(scale_precision(car_precision(W)), "generalMatrix"), "CsparseMatrix")
eigen_u <- eigen(as.matrix(Q_u), symmetric = TRUE, only.values = TRUE)$values
if (sum(eigen_u < 1e-10 * max(eigen_u)) != 1L) stop("the lip cancer graph is not connected")
X_lip <- cbind(1, lip$aff / 10)
tmb_data <- list(y = lip$observed, log_expected = log(lip$expected), log_y_factorial = lgamma(lip$observed + 1),
                 X = X_lip, Q_u = Q_u,
                 gamma = eigen_u[eigen_u >= 1e-10 * max(eigen_u)], fixed_precision = 0.001,
                 sum_sd = 0.001 * sqrt(m), prec_u = 1, prec_alpha = 0.01, phi_u = 0.5, phi_alpha = 2 / 3)
n_draws <- 2000L

# aghq's posterior: taping, the quadrature over theta (its own mode search
# and numerical Hessian included) and the latent draws; the fixed effects'
# and predictors' (eta - offset) means and sds from the draws, phi's from
# the draws of theta.
fit_aghq <- function(seed = 1) {
  obj <- TMB::MakeADFun(tmb_data, list(log_tau = 0, logit_phi = 0, beta = numeric(2), v = numeric(m),
                                       u = numeric(m)),
                        random = c("beta", "v", "u"), DLL = tmb_dll, silent = TRUE)
  quad <- aghq::marginal_laplace_tmb(obj, k = 5, startingvalue = c(0, 0))
  set.seed(seed)
  draws <- aghq::sample_marginal(quad, M = n_draws)
  latent <- draws$samps
  names_latent <- rownames(latent)
  theta <- as.matrix(draws$theta)
  beta <- latent[names_latent == "beta", , drop = FALSE]
  v <- latent[names_latent == "v", , drop = FALSE]
  u <- latent[names_latent == "u", , drop = FALSE]
  tau <- exp(theta[, 1])
  phi <- plogis(theta[, 2])
  b <- (sweep(v, 2, sqrt(1 - phi), `*`) + sweep(u, 2, sqrt(phi), `*`))
  b <- sweep(b, 2, sqrt(tau), `/`)
  eta <- X_lip %*% beta + b
  list(fixed = data.frame(mean = rowMeans(beta), sd = apply(beta, 1, sd)),
       eta = data.frame(mean = rowMeans(eta), sd = apply(eta, 1, sd)),
       phi = c(mean = mean(phi), sd = sd(phi)), quad = quad)
}

# Each method's errors against the reference: the largest |mean - MCMC| in
# MCMC sds, and the range of sd / MCMC sd, over the fixed effects and over
# the predictors; phi's mean error in MCMC sds and its sd ratio.
ref_rows <- function(q) reference[match(q, reference$quantity), ]
accuracy <- function(fixed, eta, phi) {
  fx <- ref_rows(c("(Intercept)", "I(aff / 10)"))
  et <- ref_rows(sprintf("eta[%d]", seq_len(m)))
  ph <- ref_rows("phi")
  c(fixed_mean_error = max(abs(fixed$mean - fx$mean) / fx$sd),
    fixed_sd_ratio_min = min(fixed$sd / fx$sd), fixed_sd_ratio_max = max(fixed$sd / fx$sd),
    eta_mean_error = max(abs(eta$mean - et$mean) / et$sd),
    eta_sd_ratio_min = min(eta$sd / et$sd), eta_sd_ratio_max = max(eta$sd / et$sd),
    phi_mean = phi[["mean"]], phi_mean_error = abs(phi[["mean"]] - ph$mean) / ph$sd,
    phi_sd_ratio = phi[["sd"]] / ph$sd)
}
accuracy_ours <- function(fit) {
  eta <- fitted(fit, type = "link")
  eta$mean <- eta$mean - log(lip$expected)
  phi <- summary(fit)$hyper_user["district:phi", ]
  accuracy(fit$fixed, eta, c(mean = phi$mean, sd = phi$sd))
}

message("lip cancer: the fit, its evaluations counted, aghq")
lip_fit <- fit_lip()
lip_counts <- count_evaluations(fit_lip)
lip_eval <- evaluation_times(lip_fit)
aghq_once <- fit_aghq()
acc <- rbind(lgm = accuracy_ours(lip_fit),
             aghq = accuracy(aghq_once$fixed, aghq_once$eta, aghq_once$phi))
mc <- ref_rows(c("(Intercept)", "I(aff / 10)", sprintf("eta[%d]", seq_len(m)), "phi"))

message("lip cancer: ", reps, " paired rounds")
# Paired rounds: ours, aghq's, and the floor's evaluations back to back.
lip_timings <- do.call(rbind, lapply(seq_len(reps), function(r) {
  t_eval <- if (r == 1L) lip_eval else evaluation_times(lip_fit)
  c(ours = cpu(fit_lip), aghq = cpu(function() fit_aghq(seed = r)), floor = floor_of(lip_counts, t_eval),
    design_floor = lip_counts[["design_points"]] * t_eval[["value"]],
    value = t_eval[["value"]], gradient = t_eval[["gradient"]])
}))

lip_name <- "Poisson BYM2, lip cancer (56 districts)"
lip_n <- length(lip_fit$model$field$names)
accuracy_note <- function(a) sprintf(
  "mean errors (MCMC sds): fixed %.3f, predictors %.3f; sd ratios: fixed %.3f-%.3f, predictors %.3f-%.3f; phi %.3f (error %.3f sd, sd ratio %.3f)",
  a[["fixed_mean_error"]], a[["eta_mean_error"]], a[["fixed_sd_ratio_min"]], a[["fixed_sd_ratio_max"]],
  a[["eta_sd_ratio_min"]], a[["eta_sd_ratio_max"]], a[["phi_mean"]], a[["phi_mean_error"]], a[["phi_sd_ratio"]])
# The sd ratio (min or max) of a method's quantities farthest from 1.
farthest_ratio <- function(method, what) {
  r <- acc[method, paste0(what, c("_sd_ratio_min", "_sd_ratio_max"))]
  r[which.max(abs(log(r)))]
}
rows <- list(
  record_row("lgm, whole posterior", sprintf("%s, hyper %s, %d design points", lip_name, lip_fit$hyper_kind,
                                             lip_counts[["design_points"]]),
             lip_n, lip_counts[["all"]], median(lip_timings[, "ours"]), "s",
             sprintf("aghq k = 5 on TMB, %d draws", n_draws), median(lip_timings[, "aghq"]),
             "ours / comparison", ordering, ratio = median(lip_timings[, "ours"] / lip_timings[, "aghq"])),
  record_row("lgm, whole posterior", sprintf("%s, hyper %s, %d design points", lip_name, lip_fit$hyper_kind,
                                             lip_counts[["design_points"]]),
             lip_n, lip_counts[["all"]], median(lip_timings[, "ours"]), "s",
             "floor: its evaluations x one evaluation", median(lip_timings[, "floor"]),
             "ours / comparison", ordering, ratio = median(lip_timings[, "ours"] / lip_timings[, "floor"])),
  # Accuracy against the MCMC reference, ours and aghq's, in one row each
  # figure: ours as the figure, aghq's as the comparison.
  record_row("lgm, accuracy vs MCMC", paste(lip_name, "fixed effects, largest |mean error| / MCMC sd"),
             lip_n, NA, acc["lgm", "fixed_mean_error"], "MCMC sd", "aghq k = 5 on TMB",
             acc["aghq", "fixed_mean_error"], "ours / comparison", ordering),
  record_row("lgm, accuracy vs MCMC", paste(lip_name, "predictors, largest |mean error| / MCMC sd"),
             lip_n, NA, acc["lgm", "eta_mean_error"], "MCMC sd", "aghq k = 5 on TMB",
             acc["aghq", "eta_mean_error"], "ours / comparison", ordering),
  record_row("lgm, accuracy vs MCMC", paste(lip_name, "fixed effects, sd / MCMC sd farthest from 1"),
             lip_n, NA, farthest_ratio("lgm", "fixed"), "ratio", "aghq k = 5 on TMB",
             farthest_ratio("aghq", "fixed"),
             "ours / comparison", ordering),
  record_row("lgm, accuracy vs MCMC", paste(lip_name, "predictors, sd / MCMC sd farthest from 1"),
             lip_n, NA, farthest_ratio("lgm", "eta"), "ratio", "aghq k = 5 on TMB",
             farthest_ratio("aghq", "eta"),
             "ours / comparison", ordering),
  record_row("lgm, accuracy vs MCMC", sprintf("%s, phi (user scale) mean, MCMC %.4f", lip_name,
                                              ref_rows("phi")$mean),
             lip_n, NA, acc["lgm", "phi_mean"], "phi", "aghq k = 5 on TMB", acc["aghq", "phi_mean"],
             "ours / comparison", ordering),
  record_row("lgm, accuracy vs MCMC", paste(lip_name, "phi (user scale), sd / MCMC sd"),
             lip_n, NA, acc["lgm", "phi_sd_ratio"], "ratio", "aghq k = 5 on TMB", acc["aghq", "phi_sd_ratio"],
             "ours / comparison", ordering))

# The table and the record so far (the trees' rows join them below), so
# that a run stopped in the second part keeps the first.
show_and_record <- function(rows) {
  res <- do.call(rbind, rows)
  cat(sprintf("\nmachine: %s; %s; Matrix %s; TMB %s; aghq %s; %d repetitions, medians (CPU time); load %s at the start\n",
              bench_machine(), R.version.string, packageVersion("Matrix"), packageVersion("TMB"),
              packageVersion("aghq"), reps, format(bench_load)))
  print(res[c("routine", "workload", "n", "products", "figure", "unit", "comparison", "comparison_figure", "ratio")],
        row.names = FALSE, right = FALSE)
  record_results("posterior.R", res)
}
options(width = 250)
show_and_record(rows)
cat(sprintf("\n%s: %d evaluations (%s with the gradient), %d design points\n", lip_name,
            lip_counts[["all"]], format(lip_counts[["gradient"]]), lip_counts[["design_points"]]))
cat(sprintf("  one evaluation %.2f ms (with the gradient %.2f ms); floor %.3f s, the design's alone %.3f s\n",
            1e3 * median(lip_timings[, "value"]), 1e3 * median(lip_timings[, "gradient"]),
            median(lip_timings[, "floor"]), median(lip_timings[, "design_floor"])))
cat(sprintf("  lgm %.3f s, aghq %.3f s (%d design points); goals: lgm under 0.3 s and at most half aghq's\n",
            median(lip_timings[, "ours"]), median(lip_timings[, "aghq"]), nrow(aghq_once$quad$normalized_posterior$nodesandweights)))
cat("  accuracy against the MCMC reference (its Monte Carlo error of the means: up to",
    sprintf("%.4f sd)\n", max(mc$mc_error_mean / mc$sd)))
cat(sprintf("    lgm:  %s\n    aghq: %s\n", accuracy_note(acc["lgm", ]), accuracy_note(acc["aghq", ])))
cat(sprintf("    MCMC: phi %.4f (sd %.4f)\n", ref_rows("phi")$mean, ref_rows("phi")$sd))


# -- 2. the Barro Colorado trees, Matern field on 100 x 50 cells ------------------

source(file.path(root, "inst", "examples", "lgcp-bei.R"))
cells <- c(100, 50)
bei_grid_cells <- bei_grid(cells[1], cells[2])
# One row per cell, numbered as bei_grid() numbers them (x fastest, so the
# lattice has cells[1] rows in the "matern2d" model's node order), the
# covariates centred, elevation per 10 m and slope per 0.1, as
# inst/examples/lgcp-bei.R scales them.
bei_frame <- with(bei_grid_cells, data.frame(
  cell = seq_along(counts), trees = counts, elevation = (elevation - mean(elevation)) / 10,
  slope = (slope - mean(slope)) * 10, area = area))
fit_bei <- function() lgm(trees ~ elevation + slope + latent(cell, model = "matern2d", dims = cells) +
                            offset(log(area)), family = "poisson", data = bei_frame)

message("bei trees: the fit, its evaluations counted, ", reps, " rounds")
bei_fit <- fit_bei()
bei_counts <- count_evaluations(fit_bei)
bei_timings <- do.call(rbind, lapply(seq_len(reps), function(r) {
  t_eval <- evaluation_times(bei_fit)
  c(ours = cpu(fit_bei), floor = floor_of(bei_counts, t_eval),
    design_floor = bei_counts[["design_points"]] * t_eval[["value"]],
    value = t_eval[["value"]], gradient = t_eval[["gradient"]])
}))
bei_name <- sprintf("Poisson LGCP, bei trees %d x %d cells, Matern field", cells[1], cells[2])
bei_n <- length(bei_fit$model$field$names)
bei_workload <- sprintf("%s, hyper %s, %d design points", bei_name, bei_fit$hyper_kind,
                        bei_counts[["design_points"]])
rows[[length(rows) + 1L]] <- record_row(
  "lgm, whole posterior", bei_workload, bei_n, bei_counts[["all"]], median(bei_timings[, "ours"]), "s",
  "floor: its evaluations x one evaluation", median(bei_timings[, "floor"]), "ours / comparison", ordering,
  ratio = median(bei_timings[, "ours"] / bei_timings[, "floor"]))

# One fit sequentially and one on two workers, wall time (the plan's start
# of its workers not counted; the first fit on them is).
wall <- NULL
if (run_parallel) {
  message("bei trees: sequential and on 2 workers")
  elapsed <- function(f) system.time(f())[["elapsed"]]
  future::plan(future::sequential)
  t_sequential <- elapsed(fit_bei)
  future::plan(future::multisession, workers = 2)
  invisible(future::value(future::future(NULL)))
  fit_par <- NULL
  t_parallel <- elapsed(function() fit_par <<- fit_bei())
  future::plan(future::sequential)
  same <- identical(fit_par$design$log_posterior, bei_fit$design$log_posterior) &&
    identical(fit_par$fixed, bei_fit$fixed)
  wall <- c(sequential = t_sequential, parallel = t_parallel, same_bits = same)
  rows[[length(rows) + 1L]] <- record_row(
    "lgm, whole posterior, wall time", paste(bei_workload, "on 2 workers (future multisession)"),
    bei_n, bei_counts[["all"]], t_parallel, "s", "the same fit sequentially", t_sequential,
    "ours / comparison", ordering)
}

# -- the table ----------------------------------------------------------------------

show_and_record(rows)
cat(sprintf("\n%s: %d evaluations (%s with the gradient), %d design points\n", bei_name,
            bei_counts[["all"]], format(bei_counts[["gradient"]]), bei_counts[["design_points"]]))
cat(sprintf("  one evaluation %.3f s (with the gradient %.3f s); floor %.2f s, the design's alone %.2f s\n",
            median(bei_timings[, "value"]), median(bei_timings[, "gradient"]),
            median(bei_timings[, "floor"]), median(bei_timings[, "design_floor"])))
cat(sprintf("  lgm %.2f s: %.2f x the floor (goal at most 1.3)\n", median(bei_timings[, "ours"]),
            median(bei_timings[, "ours"] / bei_timings[, "floor"])))
if (!is.null(wall))
  cat(sprintf("  wall time: sequential %.2f s, 2 workers %.2f s; same bits: %s\n",
              wall[["sequential"]], wall[["parallel"]], as.logical(wall[["same_bits"]])))
