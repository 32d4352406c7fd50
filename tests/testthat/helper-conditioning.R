# A model whose conditioning, not its structure, limits the digits: a
# vague coordinate (test-accuracy-estimate.R, tools/conditioning-figures.R).

# A proper CAR (D - 0.75 W on a k x k lattice: its row sums 0.25 D are exact,
# so the closed form below inverts what is stored) centred on an intercept of
# prior precision delta: u | beta ~ N(beta 1, Q_v^-1), beta ~ N(0, 1 / delta). Its
# covariance is known in closed form: Sigma_uu = 1 / delta + Q_v^-1,
# Sigma_u,beta = Sigma_beta,beta = 1 / delta. 'first' puts beta first.
vague_intercept <- function(delta, k = 10, first = FALSE) {
  W <- lattice_graph(c(k, k))
  Qv <- as.matrix(Matrix::Diagonal(x = Matrix::rowSums(W)) - 0.75 * W)
  n <- k * k
  col <- -rowSums(Qv)
  Q <- rbind(cbind(Qv, col), c(col, sum(Qv) + delta))
  S <- rbind(cbind(1 / delta + solve(Qv), 1 / delta), rep(1 / delta, n + 1))
  order <- if (first) c(n + 1, seq_len(n)) else seq_len(n + 1)
  list(Q = cr_symmetric(Matrix::Matrix(Q[order, order], sparse = TRUE)), S = S[order, order])
}

# Worst error of the object's stored entries, each relative to its own size.
worst_entry_error <- function(s, S) {
  Tm <- as(selinv_matrix(s), "TsparseMatrix")
  ref <- S[cbind(Tm@i + 1L, Tm@j + 1L)]
  max(abs(Tm@x - ref) / abs(ref))
}
