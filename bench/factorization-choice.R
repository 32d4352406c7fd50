# The factorization that selinv() chooses (super = NA, the default) against
# the two it chooses between, end to end from a fresh matrix, and against
# the floor of each problem: the faster of CHOLMOD's two factorizations plus
# the recurrence products of that factor at the limit (independent extended
# multiply-adds, bench/limit.c, timed between the repetitions).
#
# Printed per problem: CHOLMOD's flops per factor entry (sum(c^2) / sum(c)
# over the column counts) and the package's prediction of it (from n / 16
# coordinates), the factorization chosen, CPU seconds (user + system,
# medians) of selinv(Q, super = FALSE) (the default before the choice), of
# selinv(Q, super = TRUE) and of selinv(Q), the prediction's own time, and
# the floor. Recorded: the default against the floor, against super = FALSE
# and against super = TRUE.
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/factorization-choice.R [problem ...]
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

limit_dir <- tempfile("qvlimit")
dir.create(limit_dir)
invisible(file.copy(file.path(bench_dir, "limit.c"), limit_dir))
old_wd <- setwd(limit_dir)
if (system(paste(shQuote(file.path(R.home("bin"), "R")), "CMD SHLIB limit.c"),
           ignore.stdout = TRUE, ignore.stderr = TRUE) != 0) stop("could not compile bench/limit.c")
setwd(old_wd)
dyn.load(file.path(limit_dir, paste0("limit", .Platform$dynlib.ext)))
limit_a <- runif(4096)
limit_b <- runif(4096)
# ns per extended multiply-add, in CPU time of about 50 ms.
limit_once <- function() {
  passes <- 20000L
  t <- system.time(.Call("qv_bench_limit", limit_a, limit_b, passes))
  (t[["user.self"]] + t[["sys.self"]]) / (4096 * passes) * 1e9
}
cpu_once <- function(f) median_time(f, 1L, clock = "cpu")

# A 2-D stencil of 13 points (the square of the 5-point lattice precision),
# as the precision of a second-order field on a mesh has.
stencil13 <- function(k) {
  Q <- car_precision(lattice_graph(c(k, k)), 0.1)
  as(forceSymmetric(crossprod(Q)), "CsparseMatrix")
}
data(wrld_1deg, package = "Matrix", envir = environment())
problems <- list(
  "2-D lattice 244 x 244" = function() car_precision(lattice_graph(c(244, 244)), 0.1),
  "2-D 13-point stencil 200 x 200" = function() stencil13(200),
  "3-D lattice 20^3" = function() car_precision(lattice_graph(c(20, 20, 20)), 0.1),
  "3-D lattice 25^3" = function() car_precision(lattice_graph(c(25, 25, 25)), 0.1),
  "3-D lattice 30^3" = function() car_precision(lattice_graph(c(30, 30, 30)), 0.1),
  "USCounties CAR" = function() car_precision(us_counties_graph(), 0.1),
  "wrld_1deg CAR" = function() car_precision(wrld_1deg, 0.1))
chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen)) problems <- problems[chosen]

# A copy without Matrix's factor cache, so that every call factors afresh.
fresh <- function(Q) {
  Q@factors <- list()
  Q
}

ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"
printed <- list()
rows <- list()
for (name in names(problems)) {
  Q <- as(problems[[name]](), "CsparseMatrix")
  n <- nrow(Q)
  counts <- as.numeric(Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE)@colcount)
  products <- c(simplicial = selinv(Q, super = FALSE)$report$inner_products,
                supernodal = selinv(Q, super = TRUE)$report$inner_products)
  choice <- if (inherits(selinv(Q)$analysis$factor, "dCHMsuper")) "supernodal" else "simplicial"
  # Each repetition times every variant and the limit back to back, so that
  # all see the same load.
  t <- replicate(reps, c(
    limit = limit_once(),
    factor_simplicial = cpu_once(function() Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE)),
    factor_supernodal = cpu_once(function() Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = TRUE)),
    simplicial = cpu_once(function() selinv(fresh(Q), super = FALSE)),
    supernodal = cpu_once(function() selinv(fresh(Q), super = TRUE)),
    default = cpu_once(function() selinv(fresh(Q))),
    prediction = cpu_once(function() Quorvane:::supernodal_pays(fresh(Q), TRUE))))
  m <- apply(t, 1L, median)
  faster <- if (m[["factor_simplicial"]] <= m[["factor_supernodal"]]) "simplicial" else "supernodal"
  floor <- m[[paste0("factor_", faster)]] + products[[faster]] * m[["limit"]] * 1e-9
  printed[[name]] <- data.frame(
    problem = sprintf("%s, n %d", name, n),
    flops_per_entry = round(sum(counts^2) / sum(counts)),
    predicted = round(Quorvane:::predicted_flops_per_entry(fresh(Q), TRUE, 16)),
    chosen = choice, simplicial_s = m[["simplicial"]], supernodal_s = m[["supernodal"]],
    default_s = m[["default"]], prediction_s = m[["prediction"]], floor_s = floor,
    floor_from = faster, limit_ns = m[["limit"]])
  workload <- sprintf("%s, %s chosen", name, choice)
  ratios <- t["default", ] / t[c("simplicial", "supernodal"), , drop = FALSE]
  rows[[name]] <- rbind(
    record_row("selinv end to end", workload, n, products[[choice]], m[["default"]], "s",
               sprintf("floor: %s factorization + products at the limit", faster), floor,
               "ours / comparison", ordering),
    record_row("selinv end to end", workload, n, products[[choice]], m[["default"]], "s",
               "selinv(Q, super = FALSE)", m[["simplicial"]], "ours / comparison", ordering,
               ratio = median(ratios["simplicial", ])),
    record_row("selinv end to end", workload, n, products[[choice]], m[["default"]], "s",
               "selinv(Q, super = TRUE)", m[["supernodal"]], "ours / comparison", ordering,
               ratio = median(ratios["supernodal", ])))
}
cat(sprintf("machine: %s; %s; Matrix %s; ordering: %s; %d repetitions, medians of CPU time; load %s at the start\n",
            bench_machine(), R.version.string, format(packageVersion("Matrix")), ordering, reps,
            format(bench_load)))
options(width = 250)
print(format(do.call(rbind, printed), digits = 3), row.names = FALSE)
record_results("factorization-choice.R", do.call(rbind, rows))
