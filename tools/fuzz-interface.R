# Long differential fuzz run of the R interface: every exported function,
# random problems in random forms with random valid and invalid arguments,
# each call checked against a dense reference (a result within tolerance or
# one of the package's own errors; never a crash, a foreign error, a leaked
# warning or a changed argument).
#
#   Rscript tools/fuzz-interface.R                     # 20000 calls, seed 20261213
#   Rscript tools/fuzz-interface.R --calls 50000 --seed 7
#   Rscript tools/fuzz-interface.R --sizes short       # the suite's lengths
#   Rscript tools/fuzz-interface.R --record run.rds    # keep every outcome
#   Rscript tools/fuzz-interface.R --kind lgm --calls 2000 --seed 20261219
#
# --kind lgm runs lgm() calls instead (fuzz/lgm.R): small data frames,
# formulas of fixed effects and latent() terms, every family, checked at the
# mode of the hyperparameters against a dense model of their own. Its cases
# are drawn by their own generator, so the default kind's case i of a seed
# stays what it is.
# The generator, the families, the references, the operations and the runner
# live in tests/testthat/fuzz/, the exact references they build on
# in tests/testthat/helper-constrained-references.R (the test suite runs a
# seeded few hundred calls from them). By default the random walks and
# seasonal models reach the lengths of the long run (RW1 to 3,000, RW2 to
# 1,000, seasonal to 365); --sizes short keeps the suite's. Case i of a run is built from the seed (seed + i) alone, so
# every failure prints as a reproducer: the seed, the case number and the R
# code of the call. The calls run in child R processes a chunk at a time, so
# that a crash ends only the child; the chunk is then replayed call by call
# to name the case that crashed. Exit status 0 only when nothing failed.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
# The standard models (lattices, random walks) first: the references and the
# generator build on them.
helpers <- c(file.path(root, "inst", "models.R"),
             file.path(root, "tests", "testthat",
                       c("helper-constrained-references.R",
                         paste0("fuzz/", c("families", "generator", "references", "operations", "runner", "lgm"), ".R"))))
sizes <- opt("sizes", "long")
if (!sizes %in% c("long", "short")) stop("--sizes must be long or short")
long <- sizes == "long"
kind <- opt("kind", "interface")
if (!kind %in% c("interface", "lgm")) stop("--kind must be interface or lgm")

if ("--child" %in% args) {
  suppressPackageStartupMessages({ library(methods); library(Quorvane) })
  for (h in helpers) source(h)
  run_child(function(seed, i) fz_run(if (kind == "lgm") fz_lgm_case(seed, i) else fz_case(seed, i, long = long)),
            function(seed, from, to) fz_fuzz(seed, from, to, long = long, kind = kind))
}

calls <- as.integer(opt("calls", "20000"))
seed <- as.numeric(opt("seed", "20261213"))
chunk <- as.integer(opt("chunk", "1000"))
shown <- as.integer(opt("show", "25"))
suppressPackageStartupMessages(library(Matrix))
for (h in helpers) source(h)
cat(sprintf("Quorvane %s, Matrix %s, R %s; %d %s calls from seed %s, %s sizes\n",
            format(packageVersion("Quorvane")), format(packageVersion("Matrix")),
            getRversion(), calls, kind, format(seed, scientific = FALSE), sizes))
started <- proc.time()[["elapsed"]]
tables <- list()
faults <- list()
skipped <- list()
crashes <- run_in_children(calls, chunk, seed, c("--sizes", sizes, "--kind", kind), take = function(run) {
  tables[[length(tables) + 1L]] <<- run$table
  faults <<- c(faults, run$faults)
  skipped <<- c(skipped, run$skipped)
}, progress = function(to, crashes) {
  cat(sprintf("%d / %d calls, %d failures, %d crashes, %.0f s\n", to, calls, length(faults),
              crashes, proc.time()[["elapsed"]] - started))
})
elapsed <- proc.time()[["elapsed"]] - started

tab <- do.call(rbind, tables)
cat("\nOutcomes by operation:\n")
print(addmargins(table(operation = tab$op, outcome = tab$outcome)))
cat("\nOutcomes by family:\n")
print(addmargins(table(family = tab$family, outcome = tab$outcome)))
if (kind == "lgm") {
  # Each call's own time (the check's apart), by the models of its terms.
  cat("\nSeconds per call (median, 90%, largest) by models and family:\n")
  timed <- tab[is.finite(tab$seconds), ]
  q <- t(sapply(split(timed$seconds, timed$family), stats::quantile, probs = c(0.5, 0.9, 1)))
  print(round(q[order(-q[, 3L]), , drop = FALSE], 2))
}
refused <- tab[tab$outcome == "refused", ]
cat("\nRefusals by condition class:\n")
print(sort(table(refused$kind), decreasing = TRUE))

if (length(faults)) {
  what <- vapply(faults, function(f) sub(":.*", "", f$what), "")
  cat("\nFailures by kind:\n")
  print(sort(table(what), decreasing = TRUE))
  cat(sprintf("\nReproducers (%d of %d shown; rebuild any case with fz_run(%s)):\n\n",
              min(shown, length(faults)), length(faults),
              if (kind == "lgm") "fz_lgm_case(seed, i)" else sprintf("fz_case(seed, i, long = %s)", if (long) "TRUE" else "FALSE")))
  for (f in head(faults, shown)) cat(fz_format_fault(f), sep = "\n")
  if (length(faults) > shown) {
    cat("Other failures (seed, case, operation, family, what):\n")
    for (f in faults[-seq_len(shown)])
      cat(sprintf("  %s %d %s %s: %s\n", format(f$seed, scientific = FALSE), f$i, f$op, f$family,
                  substr(f$what, 1L, 160L)))
  }
}
if (length(skipped)) {
  # Cases whose setup (code outside the package) failed: not failures, but
  # a generator that skips often checks less than it claims.
  cat(sprintf("\n%d cases skipped; the first ones:\n", length(skipped)))
  for (f in head(skipped, 5L)) cat(sprintf("  %d %s: %s\n", f$i, f$op, substr(f$what, 1L, 160L)))
}
if (length(crashes)) { cat("\nCrashes:\n"); cat(crashes, sep = "\n") }
cat(sprintf("\n%d %s calls in %.0f s (seed %s, %s sizes, Matrix %s): %d crashes, %d failures, %d skipped\n",
            nrow(tab), kind, elapsed, format(seed, scientific = FALSE), sizes, format(packageVersion("Matrix")),
            length(crashes), length(faults), length(skipped)))
# --record file.rds keeps the whole outcome table and every failure.
record <- opt("record", "")
if (nzchar(record))
  saveRDS(list(seed = seed, calls = calls, kind = kind, sizes = sizes, matrix = format(packageVersion("Matrix")),
               elapsed = elapsed, table = tab, faults = faults, skipped = skipped, crashes = crashes), record)
quit(status = if (length(faults) || length(crashes)) 1L else 0L)
