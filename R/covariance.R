# The covariance that a "selinv" object describes, in the user's coordinates,
# as every accessor reads it:
#
#   Sigma = Sigma_base + U M U'
#
# Sigma_base is the inverse of the factored matrix: its selected inverse is
# stored on the factor's pattern, and products with it come from two
# triangular solves with the factor. Coordinates that are not in the factor
# (position[k] == 0, see constraints.R) have zero rows and columns in it. The
# low-rank part (s$lowrank, a list of U, n x m, and M, m x m symmetric) is
# NULL for an unconstrained model and carries the effect of linear
# constraints otherwise; m is a few times the number of constraints.

# Sigma_base at user pairs (i, j), both 1-based integer vectors of the same
# length; pairs off the factor's pattern are refused by the native lookup.
base_entries <- function(s, i, j) {
  pi <- s$position[i]
  pj <- s$position[j]
  inside <- pi > 0L & pj > 0L
  if (all(inside)) return(native_call(.Call(qv_selected_queries, s$p, s$i, s$x, pi, pj)))
  v <- numeric(length(i))
  if (any(inside))
    v[inside] <- native_call(.Call(qv_selected_queries, s$p, s$i, s$x, pi[inside], pj[inside]))
  v
}

# Sigma at user pairs (i, j).
covariance_entries <- function(s, i, j) {
  v <- base_entries(s, i, j)
  if (!is.null(s$lowrank)) v <- v + lowrank_entries(s$lowrank, i, j)
  v
}

# (U M U')[i, j] for each pair, in chunks so that the rows gathered from U
# stay small whatever the number of pairs.
lowrank_entries <- function(lr, i, j, chunk = 65536L) {
  v <- numeric(length(i))
  if (!length(i)) return(v)
  UM <- lr$U %*% lr$M
  for (start in seq.int(1L, length(i), by = chunk)) {
    k <- start:min(length(i), start + chunk - 1L)
    v[k] <- rowSums(as.matrix(UM[i[k], , drop = FALSE]) * as.matrix(lr$U[j[k], , drop = FALSE]))
  }
  v
}

# diag(Sigma) in user order.
covariance_diagonal <- function(s) {
  v <- numeric(s$dimension)
  inside <- s$position > 0L
  # The diagonal is the first stored entry of each factor column.
  v[inside] <- s$x[s$p[s$position[inside]] + 1L]
  if (!is.null(s$lowrank))
    v <- v + rowSums(as.matrix((s$lowrank$U %*% s$lowrank$M) * s$lowrank$U))
  v
}

# The factor as a lower-triangular Matrix, in the factor's ordering.
factor_matrix <- function(s) {
  m <- length(s$p) - 1L
  new("dtCMatrix", p = s$p, i = s$i, x = s$factor_x, Dim = c(m, m), uplo = "L", diag = "N")
}

# Sigma_base %*% B for dense n x m matrices B in user order: a forward and a
# backward solve with the factor, zero at coordinates outside it. The
# transposed factor is built once per solver, so make one solver for a
# sequence of solves.
base_solver <- function(s) {
  inside <- which(s$position > 0L)
  coord <- integer(length(s$p) - 1L)
  coord[s$position[inside]] <- inside
  L <- factor_matrix(s)
  Lt <- Matrix::t(L)
  n <- length(s$position)
  function(B) {
    B <- as.matrix(B)
    Y <- as.matrix(Matrix::solve(Lt, Matrix::solve(L, B[coord, , drop = FALSE])))
    out <- matrix(0, n, ncol(B))
    out[coord, ] <- Y
    out
  }
}

# Sigma %*% B, by a solver made once for a sequence of products.
covariance_solver <- function(s) {
  base <- base_solver(s)
  lr <- s$lowrank
  if (is.null(lr)) return(base)
  function(B) {
    B <- as.matrix(B)
    base(B) + as.matrix(lr$U %*% (lr$M %*% as.matrix(Matrix::crossprod(lr$U, B))))
  }
}
