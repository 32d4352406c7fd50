# The worst entry-wise error of every constrained-covariance accuracy case
# (the table in tests/testthat/helper-constrained-references.R, which
# tests/testthat/test-constrained-accuracy.R holds to its tolerances), for
# quoting figures:
#
#   Rscript tools/constrained-accuracy.R                    # every case
#   Rscript tools/constrained-accuracy.R --cases "RW2|ICAR"  # names matching a regex
#   Rscript tools/constrained-accuracy.R --verify           # also cross-check the references
#
# Per case: the entries checked (diagonal from marginal_variances(), stored
# pairs from selinv_matrix() and selinv_entries()), the worst |got - ref| /
# |ref| and where, the worst error relative to sqrt(var_i var_j), the
# smallest checked |ref| on that scale (an entry of relative size r needs an
# error below tol * r of the scale to pass), negative variances, and whether
# the fixed coordinates came out exactly 0. Run it against the build under
# test (R_LIBS=...). Exit status 0 when every case meets its tolerance.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
pattern <- opt("cases", "")
verify <- "--verify" %in% args

suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(root, "inst", "models.R"))
source(file.path(root, "tests", "testthat", "helper-constrained-references.R"))

cases <- cr_accuracy_cases()
if (nzchar(pattern)) cases <- Filter(function(case) grepl(pattern, case$name), cases)

fmt <- function(x) if (is.na(x)) "" else if (x == 0) "0" else formatC(x, format = "e", digits = 2)
cat(sprintf("%-66s %7s %8s %10s %10s %9s %4s %5s %6s %7s\n", "case", "n", "entries", "worst",
            "scaled", "smallest", "neg", "fixed", "result", "seconds"))
failed <- 0L
notes <- character(0)
for (case in cases) {
  start <- proc.time()[["elapsed"]]
  r <- tryCatch(cr_check_case(case), error = function(e) e)
  seconds <- proc.time()[["elapsed"]] - start
  if (inherits(r, "error")) {
    failed <- failed + 1L
    cat(sprintf("%-66s %7s %8s %10s %10s %9s %4s %5s %6s %7.1f\n", case$name, "", "", "", "", "", "",
                "", "ERROR", seconds))
    notes <- c(notes, sprintf("%s: %s", case$name, conditionMessage(r)))
    next
  }
  pass <- r$worst <= case$tol && r$negative == 0L && r$fixed_exact
  if (!pass) failed <- failed + 1L
  cat(sprintf("%-66s %7d %8d %10s %10s %9s %4d %5s %6s %7.1f\n", r$name, r$n, r$entries, fmt(r$worst),
              fmt(r$worst_scaled), fmt(r$smallest), r$negative, if (r$fixed_exact) "yes" else "NO",
              if (pass) "pass" else "FAIL", seconds))
  notes <- c(notes, sprintf("%s: worst at %s", r$name, r$where))
}
cat("\n", paste0(notes, collapse = "\n"), "\n", sep = "")
cat(sprintf("\n%d of %d cases meet their tolerance\n", length(cases) - failed, length(cases)))

# Cross-checks of the references themselves, too slow for the test suite:
# the RW2 closed form against the refined bordered solve at n = 1000 on a
# few columns (and against the plain dense double answer, to show what it
# loses), and the lattice's grounded refined columns against its cosine sums
# at 244 x 244.
if (verify) {
  cat("\nReferences:\n")
  n <- 1000
  f <- cr_rw2_null_space(n)
  start <- proc.time()[["elapsed"]]
  S <- cr_constrained_dense(cr_rw2_precision(n), rbind(1, seq_len(n)))
  ij <- as.matrix(expand.grid(i = seq_len(n), j = c(1, 2, 250, 500, 999, 1000)))
  closed <- f(ij[, 1], ij[, 2])
  cat(sprintf("RW2 n = 1000: closed form against the refined bordered solve: worst relative gap %s over %d entries (refinement: %d rounds, last correction %s; %.0f s)\n",
              fmt(max(abs(closed - S[ij]) / abs(closed))), nrow(ij), attr(S, "rounds"),
              fmt(attr(S, "correction")), proc.time()[["elapsed"]] - start))
  # What a dense double reference would have given instead.
  start <- proc.time()[["elapsed"]]
  plain <- cr_null_space(cr_rw2_precision(n), rbind(1, seq_len(n)))
  cat(sprintf("RW2 n = 1000: dense double B (B'QB)^-1 B' against the closed form: worst relative gap %s, relative to the largest entry %s (%.0f s)\n",
              fmt(max(abs(plain[ij] - closed) / abs(closed))),
              fmt(max(abs(plain[ij] - closed)) / max(abs(closed))), proc.time()[["elapsed"]] - start))
  k <- 244
  L <- cr_lattice_precision(k)
  set.seed(1)
  cols <- sample.int(k * k, 6)
  start <- proc.time()[["elapsed"]]
  G <- cr_laplacian_columns(L, cols)
  rows <- c(sapply(cols, function(j) c(j, sample.int(k * k, 4))))
  at <- cbind(rows, rep(cols, each = 5))
  cosine <- cr_lattice_cosine(k, k, at[, 1], at[, 2])
  cat(sprintf("ICAR 244 x 244: grounded refined columns against the cosine sums: worst gap %s (cosine bound %s), worst relative gap %s over %d entries (last correction %s; %.0f s)\n",
              fmt(max(abs(G[cbind(at[, 1], match(at[, 2], cols))] - cosine))),
              fmt(attr(cosine, "bound")),
              fmt(max(abs(G[cbind(at[, 1], match(at[, 2], cols))] - cosine) / abs(cosine))),
              nrow(at), fmt(attr(G, "correction")), proc.time()[["elapsed"]] - start))
}
quit(status = if (failed > 0L) 1L else 0L)
