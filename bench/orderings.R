# What the fill-reducing ordering of the installed Matrix does to the heavy
# cases: for the 30^3 and 25^3 lattices and the 244 x 244 lattice, the
# ordering CHOLMOD chose inside selinv(Q) (Matrix 1.7's CHOLMOD may choose a
# nested dissection where earlier releases chose AMD), the factor's entries
# and recurrence products from selinv()'s report, and selinv()'s CPU time end to
# end. Two checksums of the marginal variances tell whether two runs (two R
# or Matrix versions) gave the same bits: one with CHOLMOD's own choice, one
# with a fixed ordering that this script computes itself, so that the
# Matrix versions are compared on the same permutation.
#
# Run from the package root on each R to compare; its table goes to
# bench/records.md by hand (it is not part of the record of the latest run):
#   R_LIBS=<lib> Rscript bench/orderings.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

problems <- list(
  "3-D lattice 30^3" = c(30, 30, 30),
  "3-D lattice 25^3" = c(25, 25, 25),
  "2-D lattice 244 x 244" = c(244, 244)
)

# CHOLMOD's ordering codes (cholmod.h): the factor states the one it used, in
# the slot 'ordering' from Matrix 1.6 on, as the first element of 'type' before.
cholmod_orderings <- c("natural", "given", "AMD", "METIS", "nested dissection (NESDIS)",
                       "COLAMD", "postordered")
ordering_of <- function(F) {
  code <- if ("ordering" %in% methods::slotNames(F)) F@ordering else F@type[[1]]
  if (is.character(code)) code else cholmod_orderings[as.integer(code) + 1L]
}

# A nested dissection by coordinates, in plain R: the lattice is cut across
# its longest side, the two halves are ordered first and the cut plane last.
# It depends on nothing in Matrix, so every Matrix version factors the same
# permutation.
coordinate_dissection <- function(dims) {
  xyz <- arrayInd(seq_len(prod(dims)), dims)
  dissect <- function(ids) {
    if (length(ids) <= 64L) return(ids)
    sub <- xyz[ids, , drop = FALSE]
    extent <- apply(sub, 2L, function(x) diff(range(x)))
    axis <- which.max(extent)
    cut <- floor((min(sub[, axis]) + max(sub[, axis])) / 2)
    c(dissect(ids[sub[, axis] < cut]), dissect(ids[sub[, axis] > cut]), ids[sub[, axis] == cut])
  }
  dissect(seq_len(prod(dims)))
}

# md5 of the doubles' bytes: equal checksums, equal bits.
bits <- function(v) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.double(v), f)
  substr(unname(tools::md5sum(f)), 1L, 12L)
}

fresh <- function(Q) {
  Q@factors <- list()
  Q
}

rows <- list()
for (name in names(problems)) {
  Q <- car_precision(lattice_graph(problems[[name]]), 0.1)
  s <- selinv(fresh(Q))
  F <- s$analysis$factor
  # CPU time: the machine is shared, and selinv() runs on one thread.
  seconds <- median_time(function() selinv(fresh(Q)), clock = "cpu")
  p <- coordinate_dissection(problems[[name]])
  s_fixed <- selinv(fresh(Q), perm = p)
  rows[[name]] <- data.frame(
    workload = name, n = nrow(Q), ordering = ordering_of(F),
    factorization = if (methods::is(F, "CHMsuper")) "supernodal" else "simplicial",
    factor_entries = s$report$factor_entries, products = s$report$inner_products,
    selinv_s = signif(seconds, 3), variances_md5 = bits(marginal_variances(s)),
    fixed_products = s_fixed$report$inner_products,
    fixed_variances_md5 = bits(marginal_variances(s_fixed)),
    stringsAsFactors = FALSE)
  cat(name, "done\n")
}
res <- do.call(rbind, rows)
cat(sprintf("\nmachine: %s; %s; Matrix %s; medians of %d repetitions (CPU time); load %s at the start\n\n",
            bench_machine(), R.version.string, packageVersion("Matrix"), reps, format(bench_load)))
number <- function(x) trimws(formatC(x, format = "fg", big.mark = ",", digits = 15))
cat("| R, Matrix | workload | ordering chosen | factorization | factor entries | products | selinv(Q) CPU s | variances md5 | fixed ordering: products | fixed ordering: variances md5 |\n")
cat("| --- | --- | --- | --- | ---: | ---: | ---: | --- | ---: | --- |\n")
cat(sprintf("| %s, %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
            paste(R.version$major, R.version$minor, sep = "."), packageVersion("Matrix"),
            res$workload, res$ordering, res$factorization, number(res$factor_entries),
            number(res$products), format(res$selinv_s), res$variances_md5,
            number(res$fixed_products), res$fixed_variances_md5), sep = "")
