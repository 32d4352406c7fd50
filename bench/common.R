# Shared by the benchmark scripts: the one timer, the record of the latest
# run, and the standard models (inst/models.R). Each script sources this
# file from its own folder first:
#
#   source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

reps <- as.integer(Sys.getenv("QUORVANE_BENCH_REPS", "5"))
bench_dir <- local({
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(script)) dirname(normalizePath(script)) else normalizePath("bench")
})
bench_started <- Sys.time()
# The load when the script started: the machines are shared, and a figure
# taken under load is read differently.
bench_load <- tryCatch(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
                       error = function(e) NA_real_)

# -- the timer ---------------------------------------------------------------------

# Median seconds per call of f over 'times' timings, each after a collection.
# clock "elapsed" is wall time; "cpu" is user + system time of this process,
# which a job on another core disturbs less (every routine timed here runs on
# one thread). A call shorter than 50 ms is repeated inside each timing so
# that a timing lasts about 0.2 s, since system.time() ticks in milliseconds;
# a longer first call counts as the first timing, so that a heavy workload is
# not run once more just to learn that it is heavy.
median_time <- function(f, times = reps, clock = c("elapsed", "cpu")) {
  clock <- match.arg(clock)
  seconds <- function(t) if (clock == "elapsed") t[["elapsed"]] else t[["user.self"]] + t[["sys.self"]]
  gc(FALSE)
  first <- seconds(system.time(f()))
  inner <- if (first < 0.05) ceiling(0.2 / max(first, 1e-4)) else 1
  t <- if (inner == 1) first else numeric(0)
  while (length(t) < times) {
    gc(FALSE)
    t <- c(t, seconds(system.time(for (r in seq_len(inner)) f())) / inner)
  }
  median(t)
}

# -- the record of the latest run ---------------------------------------------------

# "model, N cores" from /proc/cpuinfo (the machine's own name elsewhere).
bench_machine <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character(0))
  model <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  if (is.na(model)) model <- Sys.info()[["machine"]]
  sprintf("%s, %d cores", model, parallel::detectCores())
}

# The scripts, in the order of the record and of `make bench`.
bench_scripts <- c("kernels.R", "variances-end-to-end.R", "constrained-variances.R",
                   "draws-densities.R", "workflow-calls.R", "factorization-choice.R", "laplace.R", "lgm.R",
                   "lgcp.R", "posterior.R")

record_columns <- c("script", "routine", "workload", "n", "products", "figure", "unit",
                    "comparison", "comparison_figure", "ratio", "ratio_of", "ordering",
                    "repetitions", "date", "machine", "r_version", "matrix_version", "load")

# One row of the record: our figure for a workload, the comparison's figure
# measured in the same run, and their ratio, which 'ratio_of' defines
# ("ours / comparison" or "comparison / ours"); a script that pairs its
# timings passes the median of the paired ratios instead.
record_row <- function(routine, workload, n, products, figure, unit, comparison,
                       comparison_figure, ratio_of, ordering, ratio = NULL) {
  if (is.null(ratio))
    ratio <- if (ratio_of == "ours / comparison") figure / comparison_figure else comparison_figure / figure
  data.frame(routine = routine, workload = workload, n = n, products = products,
             figure = signif(figure, 4), unit = unit, comparison = comparison,
             comparison_figure = signif(comparison_figure, 4), ratio = signif(ratio, 4),
             ratio_of = ratio_of, ordering = ordering, stringsAsFactors = FALSE)
}

# Writes the rows of one script into the record of the latest run,
# inst/bench/latest.csv (the one copy: the vignette reads it from the
# installed package), replacing that script's earlier rows and keeping the
# other scripts' ones, and quotes the README's table of figures from it
# afresh. Past runs are logged by hand in bench/records.md.
record_results <- function(script, rows) {
  rows$script <- script
  rows$repetitions <- reps
  rows$date <- format(bench_started, "%Y-%m-%d %H:%M")
  rows$machine <- bench_machine()
  rows$r_version <- paste(R.version$major, R.version$minor, sep = ".")
  rows$matrix_version <- format(packageVersion("Matrix"))
  rows$load <- bench_load
  rows <- rows[record_columns]
  root <- dirname(bench_dir)
  path <- file.path(root, "inst", "bench", "latest.csv")
  old <- if (file.exists(path)) utils::read.csv(path, stringsAsFactors = FALSE) else NULL
  if (!is.null(old)) old <- old[old$script != script, record_columns, drop = FALSE]
  record <- rbind(old, rows)
  record <- record[order(match(record$script, bench_scripts), seq_len(nrow(record))), ]
  dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
  utils::write.csv(record, path, row.names = FALSE)
  quote_in_readme(record, file.path(root, "README.md"))
  cat(sprintf("\nrecorded %d rows in %s\n", nrow(rows), path))
  invisible(record)
}

# The README's table of figures, between its two marker lines, rewritten from
# the record: the rows it quotes are picked by routine, workload and
# comparison, and a row not yet recorded is left out.
quote_in_readme <- function(record, readme) {
  if (!file.exists(readme)) return(invisible())
  text <- readLines(readme, encoding = "UTF-8")
  begin <- grep("^<!-- bench record: begin", text)
  end <- grep("^<!-- bench record: end", text)
  if (length(begin) != 1 || length(end) != 1 || end < begin) return(invisible())
  wanted <- list(
    c("inverse", "2-D lattice 244 x 244", "limit"),
    c("inverse", "2-D lattice 244 x 244", "sparseinv kernel"),
    c("inverse", "3-D lattice 30^3", "limit"),
    c("inverse", "banded factor, bandwidth 249", "limit"),
    c("contractions", "2-D lattice 244 x 244, work cap", "limit"),
    c("queries", "2-D lattice 244 x 244", "Matrix S[cbind(i, j)]"),
    c("marginal_variances", "2-D lattice 244 x 244", "sparseinv Takahashi_Davis"),
    c("marginal_variances", "3-D lattice 25^3", "sparseinv Takahashi_Davis"),
    c("laplace, value and gradient", "Poisson proper CAR, 2-D lattice 244 x 244, cold start",
      "floor: Newton factorizations and selected inverses"),
    c("laplace, value and gradient", "Poisson proper CAR, 2-D lattice 244 x 244, cold start",
      "TMB MakeADFun fn and gr"),
    c("laplace, value and gradient", "Poisson proper CAR, 2-D lattice 244 x 244, warm start",
      "floor: Newton factorizations and selected inverses"),
    c("laplace, value and gradient", "Poisson proper CAR, 2-D lattice 244 x 244, warm start",
      "TMB MakeADFun fn and gr"))
  rows <- do.call(rbind, lapply(wanted, function(w)
    record[record$routine == w[1] & record$workload == w[2] & record$comparison == w[3], ][1, ]))
  rows <- rows[!is.na(rows$script), ]
  number <- function(x) trimws(formatC(x, digits = 3, format = "fg", big.mark = ","))
  lines <- c("| routine | workload | ours | comparison | ratio | run |",
             "| --- | --- | ---: | --- | ---: | --- |",
             sprintf("| %s | %s | %s %s | %s: %s %s | %s (%s) | %s, %s |",
                     rows$routine, rows$workload, number(rows$figure), rows$unit,
                     rows$comparison, number(rows$comparison_figure), rows$unit,
                     number(rows$ratio), rows$ratio_of, rows$date, rows$script))
  runs <- unique(rows[c("script", "date", "machine", "r_version", "matrix_version", "repetitions", "load")])
  lines <- c(lines, "", sprintf("- %s, %s: %s; R %s, Matrix %s; medians of %d repetitions; load average %s at the start.",
                                runs$script, runs$date, runs$machine, runs$r_version, runs$matrix_version,
                                runs$repetitions, format(runs$load)))
  out <- c(text[seq_len(begin)], lines, text[end:length(text)])
  writeLines(out, readme, useBytes = TRUE)
}

# The rows of a script that compares with TMB, under the run's machine
# line (CPU time, TMB's version).
print_tmb_rows <- function(res) {
  cat(sprintf("\nmachine: %s; %s; Matrix %s; TMB %s; %d repetitions, medians (CPU time); load %s at the start\n",
              bench_machine(), R.version.string, packageVersion("Matrix"), packageVersion("TMB"), reps,
              format(bench_load)))
  options(width = 250)
  print(res[c("routine", "workload", "n", "figure", "unit", "comparison", "comparison_figure", "ratio")],
        row.names = FALSE, right = FALSE)
}

# -- peers, for the comparisons only ------------------------------------------------

# A peer package from CRAN, installed for the benchmark only into
# QUORVANE_BENCH_LIB (default: a cache folder of the user), never as a
# dependency of the package. TRUE when it can be loaded.
bench_lib <- Sys.getenv("QUORVANE_BENCH_LIB", file.path(tools::R_user_dir("Quorvane", "cache"), "bench-lib"))
use_peer <- function(package) {
  dir.create(bench_lib, recursive = TRUE, showWarnings = FALSE)
  if (!bench_lib %in% .libPaths()) .libPaths(c(.libPaths(), bench_lib))
  if (!requireNamespace(package, quietly = TRUE)) {
    message("installing ", package, " into ", bench_lib, " for the benchmark")
    utils::install.packages(package, lib = bench_lib, quiet = TRUE)
  }
  requireNamespace(package, quietly = TRUE)
}

# TMB, for the comparisons of laplace() and lgm() only, installed into a
# private library of its own, QUORVANE_TMB_LIB (default: a cache folder of
# the user); never a dependency of the package.
tmb_lib <- Sys.getenv("QUORVANE_TMB_LIB", file.path(tools::R_user_dir("Quorvane", "cache"), "tmb-lib"))
use_tmb <- function() {
  dir.create(tmb_lib, recursive = TRUE, showWarnings = FALSE)
  if (!tmb_lib %in% .libPaths()) .libPaths(c(tmb_lib, .libPaths()))
  if (!requireNamespace("TMB", quietly = TRUE)) {
    message("installing TMB into ", tmb_lib, " for the benchmark")
    utils::install.packages("TMB", lib = tmb_lib, quiet = TRUE)
  }
  requireNamespace("TMB", quietly = TRUE)
}

# A TMB template of bench/ compiled once per run in a temporary folder and
# loaded; its DLL's name. TMB is held to one thread, as every routine timed
# here runs on one.
tmb_template <- function(file) {
  dir <- tempfile("quorvane-tmb-")
  dir.create(dir)
  file.copy(file.path(bench_dir, file), dir)
  cpp <- file.path(dir, file)
  message("compiling the TMB template ", file)
  invisible(capture.output(TMB::compile(cpp, flags = "-O2")))
  dyn.load(TMB::dynlib(sub("\\.cpp$", "", cpp)))
  TMB::openmp(1)
  sub("\\.cpp$", "", file)
}

# -- model matrices ------------------------------------------------------------------

# The standard models (lattices, random walks, the US counties' graph), shared
# with the demo and the tools.
source(file.path(dirname(bench_dir), "inst", "models.R"))

# -- the Poisson proper CAR of bench/laplace.R and bench/lgm.R ------------------------

binary <- function(W) {
  W <- as(as(W, "CsparseMatrix"), "generalMatrix")
  W@x[] <- 1
  Matrix::drop0(W)
}

# Q = tau (D - rho W), tau = exp(theta[["log_tau"]]).
car <- function(W, theta, rho) exp(theta[["log_tau"]]) * car_precision(W, rho = rho)

# A copy without Matrix's factor cache, so that every call factors afresh.
fresh <- function(Q) {
  Q@factors <- list()
  Q
}

# Counts y_i ~ Poisson(E_i exp(beta0 + x_i)), x ~ N(0, Q^-1) at theta,
# expected counts E_i log-normal around 10; the offset log(E_i) + beta0.
simulate_counts <- function(W, seed, rho, theta, beta0) {
  set.seed(seed)
  n <- nrow(W)
  Q <- car(W, theta, rho)
  F <- Matrix::Cholesky(Q, perm = TRUE, LDL = FALSE, super = FALSE)
  x <- as.numeric(Matrix::solve(F, Matrix::solve(F, rnorm(n), system = "Lt"), system = "Pt"))
  expected <- exp(rnorm(n, log(10), 0.5))
  offset <- log(expected) + beta0
  list(y = rpois(n, exp(offset + x)), offset = offset)
}

# log det of the matrix a simplicial LL' factor factors: the diagonal of L is
# the first entry of each of its columns.
log_det_factor <- function(F) 2 * sum(log(F@x[F@p[-length(F@p)] + 1L]))
