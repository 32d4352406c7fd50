# Options and paths shared by the long-run scripts in tools/: '--name value'
# options, the script's own path (to rerun itself as a child) and the
# package root. Sourced by each script first.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
root <- dirname(dirname(script))
rscript <- file.path(R.home("bin"), "Rscript")

# The child side of a chunked run (--child): cases --from to --to of --seed.
# With --trace, one at a time, each case number written first so that a
# crash names its case; otherwise the whole range, its summary saved to
# --out. Either way the child then exits.
run_child <- function(run_case, run_range) {
  seed <- as.numeric(opt("seed", NA))
  from <- as.integer(opt("from", NA))
  to <- as.integer(opt("to", NA))
  trace <- opt("trace", "")
  if (nzchar(trace)) {
    for (i in from:to) {
      cat(i, "\n", file = trace)
      run_case(seed, i)
    }
  } else {
    saveRDS(run_range(seed, from, to), opt("out", NA))
  }
  quit(status = 0)
}
