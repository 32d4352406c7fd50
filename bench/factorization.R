# The factorization that selinv() chooses (super = NA) against the two it
# chooses between, end to end from a fresh matrix, and against the floor of
# each problem: the faster of CHOLMOD's two factorizations plus the
# recurrence products of that factor at the limit (independent extended
# multiply-adds, bench/limit.c, timed between the repetitions).
#
# Columns: the flops per factor entry of CHOLMOD's analysis (sum(c^2) /
# sum(c) over the column counts) and the package's prediction of it, the
# factorization chosen, CPU seconds (user + system, medians) of
# selinv(Q, super = FALSE) (the default before the choice), of
# selinv(Q, super = TRUE) and of selinv(Q), the floor, and the ratios of the
# default to the floor and to super = FALSE.
#
# Run from the package root, against an installed build:
#   R_LIBS=<lib> Rscript bench/factorization.R [problem ...]
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script)) else "bench"
source(file.path(bench_dir, "common.R"))

# CPU seconds of f(): every step here runs on one thread, and on a shared
# machine the wall clock also counts the time other jobs hold the core.
cpu_time <- function(f) {
  gc(FALSE)
  sum(system.time(f())[c("user.self", "sys.self")])
}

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
# ns per extended multiply-add, CPU time of about 50 ms.
limit_once <- function() {
  passes <- 20000L
  cpu_time(function() .Call("qv_bench_limit", limit_a, limit_b, passes)) / (4096 * passes) * 1e9
}

# A 2-D stencil of 13 points (the square of the 5-point lattice precision),
# as the precision of a second-order field on a mesh has.
stencil13 <- function(k) {
  Q <- car_precision(lattice_graph(c(k, k)), 0.1)
  as(forceSymmetric(crossprod(Q)), "CsparseMatrix")
}
data(USCounties, package = "Matrix", envir = environment())
data(wrld_1deg, package = "Matrix", envir = environment())
problems <- list(
  "2-D lattice 244 x 244" = function() car_precision(lattice_graph(c(244, 244)), 0.1),
  "2-D 13-point stencil 200 x 200" = function() stencil13(200),
  "3-D lattice 20^3" = function() car_precision(lattice_graph(c(20, 20, 20)), 0.1),
  "3-D lattice 25^3" = function() car_precision(lattice_graph(c(25, 25, 25)), 0.1),
  "3-D lattice 30^3" = function() car_precision(lattice_graph(c(30, 30, 30)), 0.1),
  "USCounties CAR" = function() car_precision(USCounties, 0.1),
  "wrld_1deg CAR" = function() car_precision(wrld_1deg, 0.1))
chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen)) problems <- problems[chosen]

fresh <- function(Q) {
  Q@factors <- list()
  Q
}

rows <- list()
for (name in names(problems)) {
  Q <- as(problems[[name]](), "CsparseMatrix")
  Fs <- Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE)
  counts <- as.numeric(Fs@colcount)
  products <- c(simplicial = selinv(Q, super = FALSE)$report$inner_products,
                supernodal = selinv(Q, super = TRUE)$report$inner_products)
  s <- selinv(Q)
  choice <- if (s$report$inner_products == products[["simplicial"]]) "simplicial" else "supernodal"
  t <- replicate(reps, c(
    limit = limit_once(),
    factor_simplicial = cpu_time(function() Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = FALSE)),
    factor_supernodal = cpu_time(function() Cholesky(fresh(Q), perm = TRUE, LDL = FALSE, super = TRUE)),
    simplicial = cpu_time(function() selinv(fresh(Q), super = FALSE)),
    supernodal = cpu_time(function() selinv(fresh(Q), super = TRUE)),
    default = cpu_time(function() selinv(fresh(Q))),
    prediction = cpu_time(function() Quorvane:::supernodal_pays(fresh(Q), TRUE))))
  m <- apply(t, 1L, median)
  faster <- if (m[["factor_simplicial"]] <= m[["factor_supernodal"]]) "simplicial" else "supernodal"
  floor <- m[[paste0("factor_", faster)]] + products[[faster]] * m[["limit"]] * 1e-9
  rows[[name]] <- data.frame(
    problem = sprintf("%s, n %d", name, nrow(Q)),
    flops_per_entry = sprintf("%.0f", sum(counts^2) / sum(counts)),
    predicted = sprintf("%.0f", Quorvane:::predicted_flops_per_entry(fresh(Q), TRUE, 16)),
    chosen = choice, simplicial_s = m[["simplicial"]], supernodal_s = m[["supernodal"]],
    default_s = m[["default"]], prediction_s = m[["prediction"]],
    floor_s = floor, floor_from = faster,
    default_over_floor = m[["default"]] / floor,
    default_over_simplicial = m[["default"]] / m[["simplicial"]],
    limit_ns = m[["limit"]])
}
res <- do.call(rbind, rows)
cpu <- tryCatch(sub("^Model name:\\s*", "", grep("^Model name", system("lscpu", intern = TRUE),
                                                value = TRUE)[1]), error = function(e) NA)
cat(sprintf("machine: %s; %s; Matrix %s; ordering: CHOLMOD's AMD (perm = TRUE); %d repetitions, medians of CPU time\n",
            cpu, R.version.string, format(packageVersion("Matrix")), reps))
print(format(res, digits = 3), row.names = FALSE)
cat(sprintf("\ncommand: R_LIBS=<lib> QUORVANE_BENCH_REPS=%d Rscript bench/factorization.R\n", reps))
