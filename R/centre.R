# The centre of draws and densities: the model's mean or the mode of its
# canonical form, moved under constraints A x = e to the conditional mean,
# with the pieces of the constrained route (constraints.R) that draws and
# densities reuse.

# The conditioning pieces of a constrained object, with N and V taken from
# its low-rank part.
conditioning_parts <- function(s) {
  k <- nrow(s$constraints)
  U <- s$lowrank$U
  c(s$conditioning, list(N = U[, seq_len(k), drop = FALSE], V = U[, k + seq_len(k), drop = FALSE]))
}

# The mode (the mean) of the density proportional to exp(-x'Qx/2 + b'x) on
# A x = c, for the columns of b (n x m) and c (k x m). With z = z0 - G y,
# z0 = (A N)^-1 c, the exponent is a quadratic in y with precision
# Q_FF + G'S G and linear term r = b_F - G'N'b + G'S z0, so the mode has
# y = Sigma_y r and x = y + N (z0 - G y).
constrained_mode <- function(s, b, c) {
  cond <- conditioning_parts(s)
  z0 <- solve(cond$AN, c / cond$row_norms)
  Nb <- crossprod(cond$N, b)
  b[s$pinned, ] <- 0
  r <- b - crossprod(cond$G, Nb) + crossprod(cond$G, cond$S %*% z0)
  y <- sigma_y_times(s, cond, r)
  y + cond$N %*% (z0 - cond$G %*% y)
}

# Sigma_y r = Sigma_FF r - V W V'r, W = S K, for r zero on the pins.
sigma_y_times <- function(s, cond, r)
  base_solver(s)(r) - cond$V %*% (cond$S %*% cond$K %*% crossprod(cond$V, r))

# A symmetric positive semi-definite k x k matrix's square root.
psd_sqrt <- function(S) {
  e <- eigen(S, symmetric = TRUE)
  e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
}

# The model's centre for draws and densities: 'mean' (or Q^-1 b in the
# canonical form, or 0), moved under constraints to the conditional mean
# E[x | A x = e], with each coordinate the constraints fix given its exact
# value (fixed_values()); and the size the centre's rounding is relative
# to, |mu| + |centre| per coordinate: the centre is mu plus a correction
# that may cancel it (a coordinate that A x = 0 fixes at 0 comes out as
# mu_j - mu_j to rounding).
model_centre <- function(s, mean, b, e, call) {
  n <- s$dimension
  if (!is.null(mean) && !is.null(b)) raise("mean_and_b", call = call)
  # A fit of laplace() is the Gaussian N(mode, H^-1) on A x = e: its draws
  # and densities are centred on its own mode, under its own constraint
  # values, unless the caller gives a centre.
  if (is.null(mean) && is.null(b) && !is.null(s$mode)) {
    mean <- s$mode
    if (is.null(e)) e <- s$args$e
  }
  mu <- if (is.null(mean)) numeric(n) else check_vector(mean, n, s$names, "mean", call = call)
  b <- if (is.null(b)) NULL else check_vector(b, n, s$names, "b", call = call)
  if (is.null(s$constraints)) {
    if (!is.null(e)) raise("e_without_constraints", call = call)
    centre <- if (is.null(b)) mu else as.vector(base_solver(s)(b))
    return(list(centre = centre, size = abs(mu) + abs(centre)))
  }
  k <- nrow(s$constraints)
  e <- if (is.null(e)) numeric(k) else check_vector(e, k, NULL, "e", call = call)
  centre <- if (is.null(b)) mu + as.vector(constrained_mode(s, matrix(0, n, 1L), e - s$constraints %*% mu))
            else as.vector(constrained_mode(s, matrix(b), matrix(e)))
  fixed <- fixed_values(s, e)
  centre[fixed$at] <- fixed$value
  list(centre = centre, size = abs(mu) + abs(centre), e = e)
}

# The coordinates the constraints fix (the pins whose row of G is zero, so
# that every draw's deviation there is an exact zero) and their values in
# A x = e: e_i / A_ij when row i of A acts on x_j alone (exact to one
# rounding, and 0 when e_i = 0), else c'e for A'c = e_j (0 when e = 0).
fixed_values <- function(s, e) {
  A <- s$constraints
  at <- s$pinned[rowSums(s$conditioning$G != 0) == 0L]
  alone <- rowSums(A != 0) == 1L
  rows <- NULL
  value <- vapply(at, function(j) {
    own <- which(A[, j] != 0 & alone)
    if (length(own)) return(e[own[1L]] / A[own[1L], j])
    if (is.null(rows)) rows <<- qr(t(A))
    unit <- numeric(ncol(A))
    unit[j] <- 1
    sum(qr.coef(rows, unit) * e)
  }, numeric(1))
  list(at = at, value = value)
}
