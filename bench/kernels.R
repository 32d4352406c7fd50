# Benchmarks of the three matrix routines, each beside its reference measured
# in the same run:
#   - the selected inverse, as time per recurrence product, against the limit
#     (independent extended multiply-adds in four register chains, bench/limit.c,
#     timed between the repetitions of each workload so that both see the same
#     load),
#     against the Takahashi kernel of the CRAN package sparseinv on the same
#     factor, and against the dense chol2inv where that fits;
#   - queries, as positions per second, against Matrix's own indexing;
#   - contractions at the work cap, as time per product, against the limit
#     (timed between their repetitions too).
# Figures are medians of several repetitions; ratios compare figures of this run.
#
# Run from the package root:  make bench
#   or, against an installed build:  R_LIBS=<lib> Rscript bench/kernels.R
# sparseinv is installed for the benchmark only, into QUORVANE_BENCH_LIB
# (default: a cache folder of the user), never as a dependency of the package.
# The figures go to the record of the latest run, bench/latest.csv (common.R).
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

# -- helpers -------------------------------------------------------------------

# The 2-D and 3-D lattice precisions, from the standard models (inst/models.R).
lattice2 <- function(k, shift = 0.1) lattice_precision(c(k, k), shift)
lattice3 <- function(k, shift = 0.1) lattice_precision(c(k, k, k), shift)

# The factor of a band matrix given directly: bandwidth b, unit diagonal and
# every entry below it 0.5 / b. Consecutive columns share all rows but one,
# and no column's rows nest in the next one's.
banded_factor <- function(n, b) {
  counts <- pmin(b + 1L, n - seq_len(n) + 1L)
  col_ptr <- c(0L, cumsum(counts))
  row_ind <- sequence(counts, from = seq_len(n) - 1L)
  values <- rep(0.5 / b, length(row_ind))
  values[col_ptr[-(n + 1L)] + 1L] <- 1
  sparseMatrix(i = row_ind, p = col_ptr, x = values, index1 = FALSE, triangular = TRUE)
}

# A proper CAR precision on the neighbour graph of a symmetric matrix:
# D - 0.9 W plus a small shift, W the absolute off-diagonal weights.
car_of_graph <- function(M) {
  W <- abs(as(M, "CsparseMatrix"))
  diag(W) <- 0
  car_precision(drop0(W), shift = 0.01, rho = 0.9)
}

# The lower Cholesky factor of P Q P' with Matrix's fill-reducing ordering.
factor_of <- function(Q) {
  ch <- Cholesky(as(Q, "CsparseMatrix"), LDL = FALSE, super = FALSE)
  # expand1() where Matrix has it: the coercion of a factor is deprecated.
  expand1 <- get0("expand1", envir = asNamespace("Matrix"), mode = "function", inherits = FALSE)
  list(L = if (is.null(expand1)) as(ch, "CsparseMatrix") else expand1(ch, "L"), perm = ch@perm)
}

selected_inverse <- function(L) .Call(Quorvane:::qv_selected_inverse, L@p, L@i, L@x)

# -- the limit -------------------------------------------------------------------

limit_dir <- tempfile("qvlimit")
dir.create(limit_dir)
invisible(file.copy(file.path(bench_dir, "limit.c"), limit_dir))
old_wd <- setwd(limit_dir)
status <- system(paste(shQuote(file.path(R.home("bin"), "R")), "CMD SHLIB limit.c"),
                 ignore.stdout = TRUE, ignore.stderr = TRUE)
setwd(old_wd)
if (status != 0) stop("could not compile bench/limit.c")
dyn.load(file.path(limit_dir, paste0("limit", .Platform$dynlib.ext)))
limit_a <- runif(4096); limit_b <- runif(4096)

# -- sparseinv, for the benchmark only -------------------------------------------

have_sparseinv <- use_peer("sparseinv")

# The inputs sparseinv's Takahashi_Davis prepares from a factor; only its
# kernel call is timed.
sparseinv_kernel <- function(L) {
  n <- ncol(L)
  d <- diag(L)
  Lu <- tril(L %*% Diagonal(x = 1 / d), -1)
  dp <- diff(Lu@p)
  jj <- rep(seq_along(dp), dp)
  Zpattern <- sparseMatrix(c(Lu@i + 1, jj, 1:n), c(jj, Lu@i + 1, 1:n))
  wrapper <- get(".sparseinv_wrapper", envir = asNamespace("sparseinv"))
  function() wrapper(Lu, d^2, Lu, Zpattern)
}

rows <- list()
add_row <- function(...) rows[[length(rows) + 1]] <<- record_row(...)
ordering <- "Matrix::Cholesky(perm = TRUE), CHOLMOD's fill-reducing ordering"

# The limit in one short timing, for interleaving with the repetitions of a workload.
limit_once <- function() {
  passes <- 20000L  # about 50 ms: long enough for the millisecond clock
  median_time(function() .Call("qv_bench_limit", limit_a, limit_b, passes), times = 1) /
    (4096 * passes) * 1e9
}

# Median seconds per call of f and median ns of the limit, timed alternately.
median_time_and_limit <- function(f, times = reps) {
  t <- l <- numeric(times)
  for (k in seq_len(times)) {
    l[k] <- limit_once()
    t[k] <- median_time(f, times = 1)
  }
  c(seconds = median(t), limit = median(l))
}


# -- selected inverse -------------------------------------------------------------

data(KNex, package = "Matrix", envir = environment())
data(wrld_1deg, package = "Matrix", envir = environment())
workloads <- list(
  "2-D lattice 244 x 244" = function() lattice2(244),
  "3-D lattice 20^3" = function() lattice3(20),
  "3-D lattice 30^3" = function() lattice3(30),
  "3-D lattice 35^3" = function() lattice3(35),
  "banded factor, bandwidth 249" = function() banded_factor(60000L, 249L),
  "USCounties CAR" = function() car_of_graph(us_counties_graph()),
  "wrld_1deg CAR" = function() car_of_graph(wrld_1deg),
  "KNex crossprod" = function() {
    Q <- crossprod(KNex$mm)
    forceSymmetric(Q + Diagonal(nrow(Q), 1e-6 * mean(diag(Q))), uplo = "L")
  },
  "2-D lattice 40 x 40" = function() lattice2(40),
  "2-D lattice 60 x 60" = function() lattice2(60)
)
dense_limit <- 4000  # dense chol2inv only where the matrix is this small
peer_limit <- 1e9   # sparseinv only where its run stays short (~8 ns per product)

for (name in names(workloads)) {
  Q <- workloads[[name]]()
  fac <- if (is(Q, "triangularMatrix")) list(L = Q) else factor_of(Q)
  L <- fac$L
  res <- selected_inverse(L)
  products <- res$inner_products
  # Every workload's timings alternate with the limit's, fast ones too: the
  # load of a shared machine changes within a run, and a limit timed once at
  # the start made ratios below 1 for workloads timed under a lighter load.
  # The heaviest workloads take seconds a call: three timings.
  timed <- median_time_and_limit(function() selected_inverse(L),
                                 times = if (products > 1e9) min(reps, 3L) else reps)
  ours <- timed[["seconds"]] / products * 1e9
  how <- if (is(Q, "triangularMatrix")) "none: the factor is given" else ordering
  row <- function(comparison, figure, ratio_of)
    add_row("inverse", name, ncol(L), products, ours, "ns/product", comparison, figure, ratio_of, how)
  row("limit", timed[["limit"]], "ours / comparison")
  if (have_sparseinv && products <= peer_limit) {
    kern <- sparseinv_kernel(L)
    Z <- kern()
    # Same factor, so the diagonals must agree to rounding.
    agree <- max(abs(diag(Z) - res$x[L@p[-length(L@p)] + 1]) / diag(Z))
    theirs <- median_time(kern) / products * 1e9
    if (agree > 1e-8) warning(sprintf("%s: sparseinv's diagonal differs by %.1e", name, agree))
    row("sparseinv kernel", theirs, "comparison / ours")
  }
  if (ncol(L) <= dense_limit && !is(Q, "triangularMatrix")) {
    R <- chol(as.matrix(Q))
    dense <- median_time(function() chol2inv(R), times = 3) / products * 1e9
    row("dense chol2inv", dense, "comparison / ours")
  }
}

# -- queries ------------------------------------------------------------------------

fac <- factor_of(lattice2(244))
L <- fac$L
S_x <- selected_inverse(L)$x
n <- ncol(L)
set.seed(1)
m <- 8e6
k <- sample.int(length(L@i), m, replace = TRUE)
col <- rep.int(seq_len(n), diff(L@p))
flip <- runif(m) < 0.5
qrow <- ifelse(flip, col[k], L@i[k] + 1L)
qcol <- ifelse(flip, L@i[k] + 1L, col[k])
queries <- function() .Call(Quorvane:::qv_selected_queries, L@p, L@i, S_x, qrow, qcol)
S <- new("dsCMatrix", Dim = c(n, n), p = L@p, i = L@i, x = S_x, uplo = "L")
ij <- cbind(qrow, qcol)
stopifnot(identical(queries(), S[ij]))
ours <- m / median_time(queries) / 1e6
theirs <- m / median_time(function() S[ij], times = 3) / 1e6
add_row("queries", "2-D lattice 244 x 244", n, NA, ours, "M/s", "Matrix S[cbind(i, j)]", theirs,
        "ours / comparison", ordering)

# -- contractions ---------------------------------------------------------------------

t_obs <- 6103L; o <- 128L
pv <- fac$perm + 1L  # model coordinate of each factor position
perm <- invPerm(pv)
cols <- which(diff(L@p) >= o) - 1L
index <- matrix(0L, t_obs, o)
for (i in seq_len(t_obs)) {
  j <- cols[sample.int(length(cols), 1)]
  index[i, ] <- pv[sample(L@i[(L@p[j + 1] + 1):L@p[j + 2]], o) + 1L]
}
contractions <- function(h) {
  design <- matrix(rnorm(h * o), h, o)
  curvature <- rnorm(t_obs * h * h)
  function() .Call(Quorvane:::qv_selected_contractions, L@p, L@i, S_x, perm, index, design, curvature)
}
timed8 <- median_time_and_limit(contractions(8L))
t8 <- timed8[["seconds"]]
t1 <- median_time(contractions(1L))
products <- t_obs * (8 * o * o + 8 * 8 * o + o * 8 * 8)
ours <- t8 / products * 1e9
add_row("contractions", "2-D lattice 244 x 244, work cap", n, products, ours, "ns/product", "limit",
        timed8[["limit"]], "ours / comparison", ordering)
# The same observations with h = 1: the gather plus kernels an eighth the size,
# an upper bound of the gather's share at h = 8.
add_row("contractions", "2-D lattice 244 x 244, h = 1 (gather bound)", n, NA, t1 * 1e3, "ms",
        "h = 8 at the work cap", t8 * 1e3, "ours / comparison", ordering)

# -- report ---------------------------------------------------------------------------

table <- do.call(rbind, rows)
cat(sprintf("\nmachine: %s; %s; Matrix %s; %d repetitions, medians; load %s at the start\n",
            bench_machine(), R.version.string, packageVersion("Matrix"), reps, format(bench_load)))
cat(sprintf("the contractions: t %d observations of o %d coordinates, h 8 latent dimensions\n", t_obs, o))
options(width = 250)
print(table[c("routine", "workload", "n", "products", "figure", "unit", "comparison",
              "comparison_figure", "ratio", "ratio_of")], right = FALSE, row.names = FALSE)
record_results("kernels.R", table)
