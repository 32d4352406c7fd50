# Options and paths shared by the long-run scripts in tools/: '--name value'
# options, the script's own path (to rerun itself as a child) and the
# package root; and the one driver of the fuzz scripts, which runs cases in
# child processes. Sourced by each script first.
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

# The parent side of a chunked run: cases 1..calls of 'seed' in child R
# processes (this script rerun with --child and 'child_args'), 'chunk' at a
# time, so that a crash ends only the child; a chunk whose child does not
# finish is replayed one case at a time to name the case that crashed. Each
# finished chunk's summary goes to take(); progress(to, crashes) reports
# after each chunk. Returns the descriptions of the crashes.
run_in_children <- function(calls, chunk, seed, child_args = character(0), take, progress) {
  tmp <- tempfile("fuzz")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  log <- file.path(tmp, "child.log")
  child <- function(...)
    system2(rscript, c(shQuote(script), "--child", "--seed", format(seed, scientific = FALSE),
                       child_args, ...), stdout = log, stderr = log)
  crashes <- character(0)
  for (from in seq.int(1L, calls, by = chunk)) {
    to <- min(calls, from + chunk - 1L)
    rds <- file.path(tmp, sprintf("chunk-%d.rds", from))
    status <- child("--from", from, "--to", to, "--out", rds)
    if (status == 0 && file.exists(rds)) {
      take(readRDS(rds))
    } else {
      trace <- file.path(tmp, "trace")
      status <- child("--from", from, "--to", to, "--trace", trace)
      last <- if (file.exists(trace)) trimws(readLines(trace, warn = FALSE)) else "?"
      crashes <- c(crashes, sprintf("chunk %d..%d: child exited with status %s; replay %s at case %s",
                                    from, to, status,
                                    if (status == 0) "passed (not reproducible)" else "crashed",
                                    last))
      cat(readLines(log, warn = FALSE), sep = "\n")
    }
    progress(to, length(crashes))
  }
  crashes
}
