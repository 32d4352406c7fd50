# Installs the named packages that are missing (from CRAN, into the first
# writable library), so that `make test` works on a machine that has R with
# its recommended packages only: testthat is not one of them.
#
#   Rscript tools/deps.R testthat [more packages]
wanted <- commandArgs(trailingOnly = TRUE)
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos[["CRAN"]]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  lib <- Filter(function(d) file.access(d, 2) == 0, .libPaths())
  if (!length(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  }
  message("installing ", paste(missing, collapse = ", "), " into ", lib[1L])
  install.packages(missing, lib = lib[1L], repos = repos)
}
