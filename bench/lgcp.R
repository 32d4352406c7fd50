# The log-Gaussian Cox process of the vignette (the bei trees, elevation and
# slope, a smooth lattice field; inst/examples/lgcp-bei.R) fitted at full size,
# 344 x 172 cells of 2.9 m (59,171 latent variables: the finest grid of the
# plot's 2:1 shape under the dimension cap of 60,000, selinv_caps(); 400 x 200
# cells would be 80,003), beside the vignette's grid in the same run: the time of each part of the fit (the cold start, one
# update() per hyperparameter step, the whole fit, draws), the number of steps,
# and the estimates with their standard deviations. The vignette quotes these
# rows from the record of the latest run, inst/bench/latest.csv (common.R).
#
# Each fit runs once: it is minutes at full size, and its steps are its own
# repetitions (the median update() is the figure per step).
#
# Run from the package root, against an installed build, with spatstat.data
# installed:
#   R_LIBS=<lib> Rscript bench/lgcp.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
if (!requireNamespace("spatstat.data", quietly = TRUE))
  stop("bench/lgcp.R needs the data package spatstat.data: install.packages(\"spatstat.data\")")
source(file.path(dirname(bench_dir), "inst", "examples", "lgcp-bei.R"))
reps <- 1L     # the record's repetitions: each fit runs once

full <- c(344, 172)
small <- c(100, 50)      # the vignette's grid

run <- function(cells) {
  grid <- bei_grid(cells[1], cells[2])
  model <- lgcp_model(grid)
  result <- fit_lgcp(model)
  summary <- lgcp_summary(model, result, nsim = 100)
  updates <- result$steps$seconds[result$steps$step == "update"]
  cat(sprintf("%d x %d cells: cold start %.2f s, %d updates (median %.2f s), fit %.1f s, 100 draws %.2f s\n",
              cells[1], cells[2], result$steps$seconds[1], length(updates), median(updates),
              result$seconds, summary$draw_seconds))
  print(result$steps)
  print(summary$effects)
  c(n = ncol(model$A), cold_start = result$steps$seconds[1], update = median(updates),
    steps = nrow(result$steps), fit = result$seconds, draws = summary$draw_seconds,
    log_sd = result$theta[[1]], log_range = result$theta[[2]],
    log_lik = as.numeric(logLik(result$fit)),
    elevation = summary$effects[1, "estimate"], elevation_sd = summary$effects[1, "sd"],
    slope = summary$effects[2, "estimate"], slope_sd = summary$effects[2, "sd"],
    intensity_max = max(summary$mean), sd_max = max(summary$sd))
}

at_small <- run(small)
at_full <- run(full)

workload <- sprintf("LGCP bei %d x %d cells", full[1], full[2])
versus <- sprintf("%d x %d cells", small[1], small[2])
ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
figures <- list(
  cold_start = c("laplace(), cold start", "s"),
  update = c("update(), median per hyperparameter step", "s"),
  steps = c("laplace() and update() calls", "calls"),
  fit = c("fit of the hyperparameters, in all", "s"),
  draws = c("simulate(), 100 draws", "s"),
  log_sd = c("estimate: log field sd", "log"),
  log_range = c("estimate: log field range", "log m"),
  log_lik = c("estimate: Laplace log marginal likelihood", "log"),
  elevation = c("estimate: elevation effect per 10 m", "log intensity"),
  elevation_sd = c("estimate: sd of the elevation effect", "log intensity"),
  slope = c("estimate: slope effect per 0.1", "log intensity"),
  slope_sd = c("estimate: sd of the slope effect", "log intensity"),
  intensity_max = c("estimate: largest posterior mean intensity", "trees/ha"),
  sd_max = c("estimate: largest posterior sd of the intensity", "trees/ha"))
rows <- do.call(rbind, lapply(names(figures), function(f)
  record_row(figures[[f]][1], workload, at_full[["n"]], NA, at_full[[f]], figures[[f]][2],
             versus, at_small[[f]], "ours / comparison", ordering)))
print(rows[c("routine", "figure", "unit", "comparison_figure", "ratio")], row.names = FALSE)
record_results("lgcp.R", rows)
