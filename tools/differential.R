# Long differential run: the package's selected inverse, queries and
# contractions against the plain kernels (tests/testthat/reference/
# plain_kernels.c), bit for bit, on random factors of every family that
# tests/testthat/test-differential.R samples, drawn larger and many more.
#
#   Rscript tools/differential.R                      # 1000 cases, seed 20261213
#   Rscript tools/differential.R --cases 300 --seed 7
#   Rscript tools/differential.R --seed 7 --case 42   # rebuild and rerun one case
#
# Case i of a run with seed s is drawn from set.seed(s + i), so the line
# printed for a mismatch reruns it alone. Each case compares, with
# identical(): the whole result of qv_selected_inverse; up to 5000 queries on
# the plain inverse; one contraction call; and the outcome (value or message)
# of the inverse on a copy of the factor with one injected fault.
# Run it against the installed package (R_LIBS); exit status 0 only when
# every comparison agrees.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
cases <- as.integer(opt("cases", 1000))
seed <- as.numeric(opt("seed", 20261213))
only <- as.integer(opt("case", NA))

suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(root, "tests", "testthat", "helper-common.R"))
source(file.path(root, "tests", "testthat", "helper-reference.R"))
if (is.null(ref_kernels(file.path(root, "tests", "testthat", "reference", "plain_kernels.c"))))
  stop("no C compiler: the plain kernels cannot be built")

# Recurrence products a case may cost; a draw above it is drawn again.
budget <- 2.5e9

# The description of case i: a family and its arguments, weighted towards the
# shapes the kernels treat differently.
draw_case <- function(i) {
  set.seed(seed + i)
  repeat {
    family <- sample(c("lattice2", "lattice3", "random", "banded", "dense", "envelope",
                       "sparse", "separator"), 1L,
                     prob = c(0.15, 0.12, 0.13, 0.18, 0.05, 0.1, 0.12, 0.15))
    super <- runif(1) < 0.4
    case <- switch(family,
      lattice2 = ref_case("lattice", seed + i, dims = sample(3:120, 2, replace = TRUE),
                          shift = 10^runif(1, -4, 0), perm = runif(1) < 0.8, super = super),
      lattice3 = ref_case("lattice", seed + i,
                          dims = if (runif(1) < 0.1) sample(22:26, 3, replace = TRUE)
                                 else sample(2:18, 3, replace = TRUE),
                          shift = 10^runif(1, -4, 0), perm = runif(1) < 0.85, super = super),
      random = {
        n <- sample(20:2500, 1L)
        ref_case("random", seed + i, n = n, density = runif(1, 1, 6) / n,
                 perm = runif(1) < 0.75, super = super)
      },
      banded = {
        b <- if (runif(1) < 0.15) sample(1000:1400, 1L) else round(2^runif(1, 0, 9))
        ref_case("banded", seed + i, n = b + sample(1:1500, 1L), b = b)
      },
      dense = {
        n <- if (runif(1) < 0.5) sample(1026:1300, 1L) else sample(1:1025, 1L)
        ref_case("banded", seed + i, n = n, b = n - 1L)
      },
      envelope = ref_case("envelope", seed + i, n = sample(2:2000, 1L),
                          b = round(2^runif(1, 0, 8.5))),
      sparse = ref_case("sparse", seed + i, n = sample(2:400, 1L), density = 10^runif(1, -2.6, -0.5)),
      separator = {
        long <- runif(1) < 0.5
        ref_case("separator", seed + i, lead = sample(0:400, 1L),
                 clique = if (long) sample(1025:1250, 1L) else sample(1:500, 1L),
                 density = 10^runif(1, -3, -1.5),
                 share = if (long) c(0.95, 1) else sort(runif(2)))
      })
    f <- ref_case_factor(case)
    if (sum(as.double(diff(f$col_ptr) - 1)^2) <= budget)
      return(list(family = family, case = case, factor = f))
  }
}

# The comparisons of one case: NULL when all agree, else the name of the
# first that differs.
run_case <- function(drawn) {
  f <- drawn$factor
  want <- ref_inverse(f)
  if (!identical(ref_outcome(native_inverse(f$col_ptr, f$row_ind, f$values)), list(value = want)))
    return("inverse")
  x <- want$x
  q <- ref_query_positions(f, 5000L)
  if (!identical(ref_outcome(native_queries(f$col_ptr, f$row_ind, x, q$rows, q$cols)),
                 ref_outcome(ref_queries(f, x, q$rows, q$cols)))) return("queries")
  o <- sample.int(if (runif(1) < 0.1) 128L else 16L, 1L)
  a <- clique_observations(f, t = sample.int(min(400L, 1e8 %/% (o * o)), 1L), o = o,
                        h = sample.int(8L, 1L))
  if (!identical(ref_outcome(native_contractions(f$col_ptr, f$row_ind, x, a$perm, a$index,
                                                 a$design, a$curvature)),
                 ref_outcome(ref_contractions(f, x, a$perm, a$index, a$design, a$curvature))))
    return("contractions")
  g <- ref_faulty(f, sample(c("gap", "tiny", "huge"), 1L))
  if (!identical(ref_outcome(native_inverse(g$col_ptr, g$row_ind, g$values)),
                 ref_outcome(ref_inverse(g)))) return("fault")
  NULL
}

reproducer <- function(i, case, what) {
  cat(sprintf("MISMATCH in %s, case %d: %s\n", what, i, ref_describe(case)))
  cat(sprintf("  rerun: Rscript tools/differential.R --seed %s --case %d\n",
              format(seed, scientific = FALSE), i))
}

if (!is.na(only)) {
  drawn <- draw_case(only)
  cat(ref_describe(drawn$case), "\n")
  what <- run_case(drawn)
  if (is.null(what)) cat("all comparisons agree\n") else reproducer(only, drawn$case, what)
  quit(status = if (is.null(what)) 0L else 1L)
}

started <- Sys.time()
mismatches <- 0L
families <- character(0)
products <- 0
longest <- 0L
long_cases <- 0L
for (i in seq_len(cases)) {
  drawn <- draw_case(i)
  what <- tryCatch(run_case(drawn), error = function(e) paste("error:", conditionMessage(e)))
  m <- max(diff(drawn$factor$col_ptr)) - 1L
  families <- c(families, drawn$family)
  products <- products + sum(as.double(diff(drawn$factor$col_ptr) - 1)^2)
  longest <- max(longest, m)
  long_cases <- long_cases + (m > 1024L)
  if (!is.null(what)) {
    mismatches <- mismatches + 1L
    reproducer(i, drawn$case, what)
  }
  if (i %% 50L == 0L)
    cat(sprintf("%d cases, %d mismatches, %.0f s\n", i, mismatches,
                as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("%d cases in %.0f s (seed %s): %d mismatches\n", cases, elapsed,
            format(seed, scientific = FALSE), mismatches))
cat(sprintf("recurrence products %.3g; longest column %d rows below its diagonal; %d cases with columns past 1024\n",
            products, longest, long_cases))
print(table(families))
quit(status = if (mismatches == 0L) 0L else 1L)
