# The pieces every test file shares: the native routines' messages, one
# wrapper per native routine, the small factors the routine tests start from,
# the standard models, and the dense references the results are held to.
# tools/differential.R, tools/fuzz.R and tools/memory.R source this file
# before the helper they use.

# The standard models (inst/models.R: lattice_edges(), lattice_graph(),
# lattice_precision(), car_precision(), rw_precision(), us_counties_graph()),
# the one builder of each that the tests, the tools, the benchmarks and the
# demo share; the installed package's copy, which the tests run against.
source(system.file("models.R", package = "Quorvane", mustWork = TRUE), local = TRUE)

# ---------------------------------------------------------------------------
# Messages. Every text a native routine may raise, from the package's own
# table (its caps formatted from selinv_caps()). A test names the message it
# expects: native_messages[["pattern"]].
# ---------------------------------------------------------------------------
native_messages <- Quorvane:::native_messages  # the package's table of native messages, by name

# What R itself says when a routine is called by name: registration with
# forced symbols leaves no routine reachable that way.
unregistered_message <- function(name)
  sprintf("\"%s\" not available for .Call() for package \"Quorvane\"", name)

# ---------------------------------------------------------------------------
# One wrapper per native routine, through its registered symbol.
# ---------------------------------------------------------------------------
native_inverse <- function(col_ptr, row_ind, values)
  .Call(Quorvane:::qv_selected_inverse, col_ptr, row_ind, values)

native_queries <- function(col_ptr, row_ind, values, query_rows, query_cols)
  .Call(Quorvane:::qv_selected_queries, col_ptr, row_ind, values, query_rows, query_cols)

native_contractions <- function(col_ptr, row_ind, values, perm, index, design, curvature)
  .Call(Quorvane:::qv_selected_contractions, col_ptr, row_ind, values, perm, index, design,
        curvature)

# ---------------------------------------------------------------------------
# Factors: lists of 0-based CSC arrays (col_ptr, row_ind, values).
# ---------------------------------------------------------------------------

# L(0,0) = 2, L(1,0) = -1, L(1,1) = 1, L(2,1) = 0.5, L(2,2) = 0.5; every
# intermediate of its inverse is exact in double.
worked_factor <- list(col_ptr = c(0L, 2L, 4L, 5L), row_ind = c(0L, 1L, 1L, 2L, 2L),
                      values = c(2, -1, 1, 0.5, 0.5))

# Dense lower triangle of order n, identity values.
dense_lower <- function(n) {
  counts <- n:1
  col_ptr <- c(0L, cumsum(counts))
  row_ind <- sequence(counts, from = 0:(n - 1))
  values <- numeric(length(row_ind))
  values[col_ptr[-(n + 1)] + 1] <- 1
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

# The triangular factor L of an LL' CHMfactor as a sparse Matrix: expand1()
# where Matrix has it (from 1.6-2; the coercion of a CHMfactor to
# "CsparseMatrix" is deprecated in its sources, to warn in a later release),
# the coercion before. A supernodal factor keeps the zeros of its blocks.
factor_L <- function(F) {
  expand1 <- get0("expand1", envir = asNamespace("Matrix"), mode = "function", inherits = FALSE)
  if (is.null(expand1)) as(F, "CsparseMatrix") else expand1(F, "L")
}

# 0-based CSC arrays of a lower-triangular dtCMatrix / dgCMatrix, rows sorted.
factor_arrays <- function(L) {
  L <- as(as(as(L, "generalMatrix"), "TsparseMatrix"), "CsparseMatrix")
  list(col_ptr = L@p, row_ind = L@i, values = L@x)
}

# The fill-reducing simplicial LL' factor of A, as 0-based CSC arrays.
cholesky_arrays <- function(A) {
  f <- Matrix::Cholesky(A, LDL = FALSE, super = FALSE, perm = TRUE)
  factor_arrays(factor_L(f))
}

# The pattern a factor needs from the rows below each diagonal (0-based, a
# list per column), closed by its symbolic fill: each column's rows, less
# the first, join the column of that first row (its parent), taken in
# increasing column order. Returns col_ptr and row_ind.
closed_pattern <- function(rows) {
  n <- length(rows)
  for (j in seq_len(n)) {
    r <- sort(unique(as.integer(rows[[j]])))
    rows[[j]] <- r
    if (length(r) > 1L) rows[[r[1] + 1L]] <- c(rows[[r[1] + 1L]], r[-1])
  }
  counts <- 1L + lengths(rows)
  row_ind <- unlist(lapply(seq_len(n), function(j) c(j - 1L, rows[[j]])), use.names = FALSE)
  list(col_ptr = as.integer(c(0L, cumsum(counts))), row_ind = as.integer(row_ind))
}

# Contraction arguments whose observations read only stored entries: each
# observation draws its o coordinates (repeats allowed) from the clique of one
# random column (its diagonal and the rows below it), through a random
# permutation of the coordinates.
clique_observations <- function(f, t, o, h) {
  n <- length(f$col_ptr) - 1L
  perm <- sample.int(n)             # perm[k]: factor position of coordinate k
  coord <- order(perm)              # coord[p]: coordinate at factor position p
  index <- matrix(0L, t, o)
  for (i in seq_len(t)) {
    j <- sample.int(n, 1L)
    clique <- f$row_ind[(f$col_ptr[j] + 1L):f$col_ptr[j + 1L]] + 1L
    index[i, ] <- coord[clique[sample.int(length(clique), o, replace = TRUE)]]
  }
  design <- matrix(rnorm(h * o), h, o)
  curvature <- rnorm(t * h * h)
  list(perm = as.integer(perm), index = index, design = design, curvature = curvature)
}

# ---------------------------------------------------------------------------
# Precisions
# ---------------------------------------------------------------------------

# Random sparse SPD matrix: a sparse symmetric pattern made diagonally dominant.
random_spd <- function(n, density, seed) {
  set.seed(seed)
  A <- Matrix::rsparsematrix(n, n, density)
  A <- A + Matrix::t(A)
  A <- A + Matrix::Diagonal(n, Matrix::rowSums(abs(A)) + runif(n, 0.5, 2))
  as(Matrix::forceSymmetric(A), "CsparseMatrix")
}

# ---------------------------------------------------------------------------
# Dense references
# ---------------------------------------------------------------------------

# The local contractions from a dense covariance Sigma in the coordinates that
# index uses: for each observation i, Q_i = design Sigma_i design' and
# factor_trace = sum_i C_i design Sigma_i, with Sigma_i the block of Sigma at
# index[i, ] and C_i = curvature[i, , ] (an array t x h x h, or its vector).
# Q comes as an array t x h x h (the routine's layout once flattened). The
# bounds are the same sums taken in absolute values: each entry's rounding
# error is a small multiple of eps times its bound.
dense_contractions <- function(Sigma, index, design, curvature) {
  t <- nrow(index); h <- nrow(design); o <- ncol(design)
  Q <- Qabs <- array(0, c(t, h, h))
  Ft <- Fabs <- matrix(0, h, o)
  C <- array(curvature, c(t, h, h))
  for (i in seq_len(t)) {
    S <- Sigma[index[i, ], index[i, ], drop = FALSE]
    W <- design %*% S
    Wabs <- abs(design) %*% abs(S)
    Q[i, , ] <- W %*% t(design)
    Qabs[i, , ] <- Wabs %*% t(abs(design))
    Ci <- matrix(C[i, , ], h, h)
    Ft <- Ft + Ci %*% W
    Fabs <- Fabs + abs(Ci) %*% Wabs
  }
  list(Q = Q, Q_bound = Qabs, factor_trace = Ft, trace_bound = Fabs)
}

# The selected inverse a factor's arrays describe: (L L')^-1 from the dense
# L, read on L's pattern in the factor's entry order.
dense_selected_inverse <- function(f) {
  n <- length(f$col_ptr) - 1L
  cols <- rep.int(seq_len(n), diff(f$col_ptr))
  L <- matrix(0, n, n)
  L[cbind(f$row_ind + 1L, cols)] <- f$values
  chol2inv(t(L))[cbind(f$row_ind + 1L, cols)]
}

# Deep copy, so that a test can tell whether a routine wrote into its
# arguments: serialized for small objects, and for large vectors R's own
# duplication, forced by an assignment.
deep_copy <- function(x) {
  if (is.atomic(x) && length(x) > 1e5) {
    x[1L] <- x[1L]
    return(x)
  }
  unserialize(serialize(x, NULL))
}
