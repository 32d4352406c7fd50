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
