# Direct calls of the native routines through their registered symbols, and
# small factor builders shared by the routine tests.

native_inverse <- function(col_ptr, row_ind, values)
  .Call(Quorvane:::qv_selected_inverse, col_ptr, row_ind, values)

native_queries <- function(col_ptr, row_ind, values, query_rows, query_cols)
  .Call(Quorvane:::qv_selected_queries, col_ptr, row_ind, values, query_rows, query_cols)

native_contractions <- function(col_ptr, row_ind, values, perm, index, design, curvature)
  .Call(Quorvane:::qv_selected_contractions, col_ptr, row_ind, values, perm, index, design,
        curvature)

# L(0,0) = 2, L(1,0) = -1, L(1,1) = 1, L(2,1) = 0.5, L(2,2) = 0.5; every
# intermediate of its inverse is exact in double.
worked_factor <- list(col_ptr = c(0L, 2L, 4L, 5L), row_ind = c(0L, 1L, 1L, 2L, 2L),
                      values = c(2, -1, 1, 0.5, 0.5))

# Dense lower triangle of order n as 0-based CSC, identity values.
dense_lower <- function(n) {
  counts <- n:1
  col_ptr <- c(0L, cumsum(counts))
  row_ind <- sequence(counts, from = 0:(n - 1))
  values <- numeric(length(row_ind))
  values[col_ptr[-(n + 1)] + 1] <- 1
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

# 0-based CSC arrays of a lower-triangular dtCMatrix / dgCMatrix, rows sorted.
factor_arrays <- function(L) {
  L <- as(as(as(L, "generalMatrix"), "TsparseMatrix"), "CsparseMatrix")
  list(col_ptr = L@p, row_ind = L@i, values = L@x)
}

# Precision of a first-order 2-D lattice GMRF (k x k), shifted to be SPD.
lattice_precision <- function(k, shift = 0.1) {
  T1 <- Matrix::bandSparse(k, k, k = c(-1, 1), diagonals = list(rep(-1, k - 1), rep(-1, k - 1)))
  I <- Matrix::Diagonal(k)
  Q <- Matrix::kronecker(T1, I) + Matrix::kronecker(I, T1)
  Q <- Q + Matrix::Diagonal(k * k, 4 + shift)
  as(Matrix::forceSymmetric(Q), "CsparseMatrix")
}

# Random sparse SPD matrix: a sparse symmetric pattern made diagonally dominant.
random_spd <- function(n, density, seed) {
  set.seed(seed)
  A <- Matrix::rsparsematrix(n, n, density)
  A <- A + Matrix::t(A)
  A <- A + Matrix::Diagonal(n, Matrix::rowSums(abs(A)) + runif(n, 0.5, 2))
  as(Matrix::forceSymmetric(A), "CsparseMatrix")
}

# The fill-reducing simplicial LL' factor of A, as 0-based CSC arrays.
cholesky_arrays <- function(A) {
  f <- Matrix::Cholesky(A, LDL = FALSE, super = FALSE, perm = TRUE)
  factor_arrays(as(f, "CsparseMatrix"))
}

# Deep copy, so that a test can tell whether a routine wrote into its arguments.
deep_copy <- function(x) unserialize(serialize(x, NULL))
