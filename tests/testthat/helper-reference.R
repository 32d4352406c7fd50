# The plain kernels (reference/plain_kernels.c) and the factors that the
# differential tests run through them and through the package (whose routines
# are called through helper-common.R's wrappers). Also sourced, after
# helper-common.R, by tools/differential.R, which draws many more and larger
# cases from the same generators.

ref_cache <- new.env(parent = emptyenv())

# Builds the plain kernels into a throwaway library under tempdir() and loads
# it, once per session. Returns NULL when there is no C compiler; a compiler
# that fails on the file is an error, not a reason to skip.
ref_kernels <- function(source = testthat::test_path("reference", "plain_kernels.c")) {
  if (!is.null(ref_cache$kernels)) return(ref_cache$kernels)
  r <- file.path(R.home("bin"), "R")
  cc <- suppressWarnings(system2(r, c("CMD", "config", "CC"), stdout = TRUE, stderr = TRUE))
  cc <- strsplit(trimws(paste(cc, collapse = " ")), "[[:space:]]+")[[1]]
  if (!length(cc) || !nzchar(Sys.which(cc[[1]]))) return(NULL)
  dir <- tempfile("plain-kernels-")
  dir.create(dir)
  stopifnot(file.copy(source, dir))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  log <- suppressWarnings(system2(r, c("CMD", "SHLIB", basename(source)),
                                  stdout = TRUE, stderr = TRUE))
  lib <- file.path(dir, paste0(sub("\\.c$", "", basename(source)), .Platform$dynlib.ext))
  if (!is.null(attr(log, "status")) || !file.exists(lib))
    stop("the plain kernels did not build:\n", paste(log, collapse = "\n"))
  dll <- dyn.load(lib)
  ref_cache$kernels <- lapply(c(inverse = "ref_selected_inverse",
                                queries = "ref_selected_queries",
                                contractions = "ref_selected_contractions"),
                              getNativeSymbolInfo, PACKAGE = dll)
  ref_cache$kernels
}

skip_without_reference <- function() {
  if (is.null(ref_kernels()))
    testthat::skip("no C compiler: the plain reference kernels cannot be built")
}

# The results the package's routines must reproduce, whole: the plain
# kernels give the computed values, the work figures are formulas of the
# arguments' sizes.
ref_inverse <- function(f) {
  x <- .Call(ref_kernels()$inverse, f$col_ptr, f$row_ind, f$values)
  below <- diff(f$col_ptr) - 1
  list(x = x, dimension = length(f$col_ptr) - 1L, factor_entries = as.double(length(x)),
       inner_products = sum(as.double(below)^2), value_bytes = length(x) * 8)
}

ref_queries <- function(f, values, rows, cols)
  .Call(ref_kernels()$queries, f$col_ptr, f$row_ind, values, rows, cols)

ref_contractions <- function(f, values, perm, index, design, curvature) {
  out <- .Call(ref_kernels()$contractions, f$col_ptr, f$row_ind, values, perm, index, design,
               curvature)
  n <- length(f$col_ptr) - 1L
  t <- nrow(index); o <- ncol(index); h <- nrow(design)
  list(Q = out[[1]], factor_trace = out[[2]],
       local_queries_upper_bound = as.double(t) * o * o,
       scratch_bytes = as.double((o + h) * o) * 8 + 16384 + as.double(n + o) * 4)
}

# The value of expr, or its error message: two outcomes are identical when
# both succeed with the same bits or both fail with the same message.
ref_outcome <- function(expr)
  tryCatch(list(value = expr), error = function(e) list(error = conditionMessage(e)))

# ---------------------------------------------------------------------------
# Factors. Each is a list(col_ptr, row_ind, values) of 0-based CSC arrays
# with a lower-triangular pattern that holds its own fill.
# ---------------------------------------------------------------------------

# CSC arrays of the lower triangle of a sparse matrix, rows sorted, explicit
# zeros kept (a supernodal factor stores them; cutting the upper triangle
# removes the upper zeros that some Matrix versions store as well).
ref_lower_arrays <- function(L) {
  L <- as(as(L, "CsparseMatrix"), "generalMatrix")
  n <- ncol(L)
  j <- rep.int(seq_len(n) - 1L, diff(L@p))
  keep <- L@i >= j
  i <- L@i[keep]; j <- j[keep]; x <- L@x[keep]
  ord <- order(j, i)
  list(col_ptr = as.integer(c(0L, cumsum(tabulate(j + 1L, n)))), row_ind = as.integer(i[ord]),
       values = x[ord])
}

# The LL' Cholesky factor of A, simplicial or supernodal, with or without the
# fill-reducing ordering. A supernodal factor in column form keeps the zeros
# that fill out its supernodes.
ref_cholesky <- function(A, perm = TRUE, super = FALSE) {
  F <- Matrix::Cholesky(A, perm = perm, LDL = FALSE, super = super)
  ref_lower_arrays(factor_L(F))
}

# Random sparse SPD matrix: a random symmetric pattern, diagonally dominant.
ref_random_precision <- function(n, density) {
  A <- Matrix::rsparsematrix(n, n, density, rand.x = function(k) runif(k, -1, 1))
  A <- A + Matrix::t(A)
  A <- A + Matrix::Diagonal(n, Matrix::rowSums(abs(A)) + runif(n, 0.1, 1))
  as(Matrix::forceSymmetric(A, uplo = "L"), "CsparseMatrix")
}

# A factor from the rows below each diagonal (0-based, list per column),
# closed by its symbolic fill (helper-common.R), with random values.
ref_closed_factor <- function(rows) {
  f <- closed_pattern(rows)
  f$values <- ref_random_values(f$col_ptr)
  f
}

# Random values for a pattern: diagonals in [1, 2], entries below them of
# both signs and full mantissas, spread over a few binades, and small
# enough against the longest column that L L' stays well conditioned.
ref_random_values <- function(col_ptr) {
  n <- length(col_ptr) - 1L
  nnz <- col_ptr[n + 1L]
  longest <- max(diff(col_ptr))
  values <- runif(nnz, -0.6, 0.6) * 2^-sample.int(4L, nnz, replace = TRUE) / sqrt(longest)
  values[col_ptr[-(n + 1L)] + 1L] <- runif(n, 1, 2)
  values
}

# Bandwidth b: column j holds rows j+1 .. j+b. Consecutive columns do not
# nest (column j+1 holds row j+b+1, which column j lacks), except where the
# band meets the last row.
ref_banded <- function(n, b) {
  rows <- lapply(seq_len(n) - 1L, function(j) if (b > 0 && j < n - 1L)
    (j + 1L):min(n - 1L, j + b) else integer(0))
  ref_closed_factor(rows)
}

# Variable bandwidth (a skyline), closed by its fill.
ref_envelope <- function(n, bmax) {
  b <- sample.int(bmax + 1L, n, replace = TRUE) - 1L
  ref_closed_factor(lapply(seq_len(n) - 1L, function(j)
    if (b[j + 1L] > 0 && j < n - 1L) (j + 1L):min(n - 1L, j + b[j + 1L]) else integer(0)))
}

# Random pattern of the given density, closed by its fill.
ref_sparse_pattern <- function(n, density) {
  ref_closed_factor(lapply(seq_len(n) - 1L, function(j) {
    below <- seq.int(j + 1L, length.out = n - 1L - j)
    below[runif(length(below)) < density]
  }))
}

# A separator: `lead` sparse columns, each joined to a random share of a
# trailing clique of `clique` rows (`share` close to 1 gives columns longer
# than the clique's own), as a nested-dissection ordering leaves them. The
# clique's first columns are long and nest; the leading ones are long, hold
# scattered rows and do not.
ref_separator <- function(lead, clique, density = 0.01, share = c(0.5, 1)) {
  n <- lead + clique
  top <- seq.int(lead, n - 1L)
  rows <- lapply(seq_len(n) - 1L, function(j) {
    if (j >= lead) return(if (j < n - 1L) (j + 1L):(n - 1L) else integer(0))
    near <- seq.int(j + 1L, length.out = lead - 1L - j)
    keep <- runif(1, share[1], share[2])
    c(near[runif(length(near)) < density], top[runif(clique) < keep])
  })
  ref_closed_factor(rows)
}

# Builds the factor that a case describes, from its own seed, so that a case
# printed as a list can be rebuilt anywhere.
ref_case_factor <- function(case) {
  set.seed(case$seed)
  p <- case$args
  switch(case$family,
    # A lattice with random positive edge weights (2-D or 3-D).
    lattice = ref_cholesky(lattice_precision(p$dims, p$shift,
                                             weights = function(m) runif(m, 0.5, 1.5)),
                           p$perm, p$super),
    random = ref_cholesky(ref_random_precision(p$n, p$density), p$perm, p$super),
    banded = ref_banded(p$n, p$b),
    envelope = ref_envelope(p$n, p$b),
    sparse = ref_sparse_pattern(p$n, p$density),
    separator = ref_separator(p$lead, p$clique, p$density, p$share),
    stop("unknown family ", case$family))
}

ref_case <- function(family, seed, ...) list(family = family, seed = seed, args = list(...))

ref_describe <- function(case) paste(deparse(case, width.cutoff = 500L), collapse = " ")

# ---------------------------------------------------------------------------
# Queries and observations on a factor
# ---------------------------------------------------------------------------

# Up to `count` stored positions in random order, each given one way or
# mirrored, with every diagonal's first and last column among them.
ref_query_positions <- function(f, count) {
  n <- length(f$col_ptr) - 1L
  col <- rep.int(seq_len(n), diff(f$col_ptr))
  k <- c(1L, length(col), sample.int(length(col), min(count, length(col)), replace = TRUE))
  up <- runif(length(k)) < 0.5
  list(rows = ifelse(up, col[k], f$row_ind[k] + 1L), cols = ifelse(up, f$row_ind[k] + 1L, col[k]))
}

# A factor with one fault at a random column: "gap" removes one stored entry
# below a diagonal (a later column may need it), "tiny" and "huge" set a
# diagonal to 5e-324 or 1e200 (its column's values overflow, or its diagonal
# rounds to zero). The package's validation accepts all three.
ref_faulty <- function(f, kind) {
  n <- length(f$col_ptr) - 1L
  diagonal <- f$col_ptr[-(n + 1L)] + 1L
  pick <- function(v) v[sample.int(length(v), 1L)]
  if (kind == "gap") {
    below <- setdiff(seq_along(f$row_ind), diagonal)
    if (!length(below)) return(f)
    k <- pick(below)
    col <- findInterval(k - 1L, f$col_ptr)  # 1-based column holding position k
    later <- (col + 1L):(n + 1L)
    f$col_ptr[later] <- f$col_ptr[later] - 1L
    f$row_ind <- f$row_ind[-k]
    f$values <- f$values[-k]
  } else {
    f$values[pick(diagonal)] <- if (kind == "tiny") 5e-324 else 1e200
  }
  f
}
