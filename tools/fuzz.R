# Long fuzz run of the three matrix routines: random malformed and random
# valid arguments, each call checked to end in a correct result or one of the
# package's fixed messages, with its arguments untouched.
#
#   Rscript tools/fuzz.R                       # 100000 calls, seed 20261213
#   Rscript tools/fuzz.R --calls 20000 --seed 7
#
# The calls run in child R processes, a chunk at a time, so that a crash
# ends only the child: the parent then replays that chunk call by call to
# name the case that crashed. Case i of a run uses the seed (seed + i), so
# any case can be rebuilt alone with rob_case(seed, i) from
# tests/testthat/helper-robustness.R, which holds the generator.
# Exit status 0 only when no call crashed or misbehaved.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Quorvane))
  source(file.path(root, "tests", "testthat", "helper-common.R"))
  source(file.path(root, "tests", "testthat", "helper-robustness.R"))
  run_child(function(seed, i) rob_run_case(rob_case(seed, i)), rob_fuzz)
}

calls <- as.integer(opt("calls", "100000"))
seed <- as.numeric(opt("seed", "20261213"))
chunk <- as.integer(opt("chunk", "5000"))

started <- proc.time()[["elapsed"]]
tables <- list()
faults <- character(0)
crashes <- run_in_children(calls, chunk, seed, take = function(run) {
  tables[[length(tables) + 1L]] <<- as.data.frame(run$table, stringsAsFactors = FALSE)
  faults <<- c(faults, run$faults)
}, progress = function(to, crashes) {
  cat(sprintf("%d / %d calls, %d faults, %d crashes\n", to, calls, length(faults), crashes))
})
elapsed <- proc.time()[["elapsed"]] - started

counts <- do.call(rbind, tables)
counts <- aggregate(Freq ~ routine + outcome, data = counts, FUN = sum)
by_routine <- xtabs(Freq ~ routine + (outcome == "ok"), data = counts)
colnames(by_routine) <- c("refused", "result")
cat("\nOutcomes by routine:\n")
print(by_routine)
messages <- aggregate(Freq ~ outcome, data = counts[counts$outcome != "ok", ], FUN = sum)
messages <- messages[order(-messages$Freq), ]
cat(sprintf("\n%d of the package's 31 messages raised:\n", nrow(messages)))
for (k in seq_len(nrow(messages)))
  cat(sprintf("%8d  %s\n", messages$Freq[k], messages$outcome[k]))
if (length(faults)) { cat("\nFaults:\n"); cat(head(faults, 50), sep = "\n") }
if (length(crashes)) { cat("\nCrashes:\n"); cat(crashes, sep = "\n") }
cat(sprintf("\n%d calls in %.0f s (seed %s): %d crashes, %d faults\n", sum(counts$Freq), elapsed,
            format(seed, scientific = FALSE), length(crashes), length(faults)))
quit(status = if (length(faults) || length(crashes)) 1L else 0L)
