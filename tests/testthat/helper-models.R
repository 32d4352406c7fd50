# The models that the tests of the R interface share, and their dense
# references; lattices, CARs, random walks and the US counties' graph are
# inst/models.R's (sourced by helper-common.R), and the one hand-written BYM2
# is at the end of this file. The first, a small GMRF precision whose
# coordinates are shuffled and named, makes a slip between the user's
# ordering and the factor's show up as a wrong value or a wrong name.

# First-order k x k lattice precision plus a diagonal shift, coordinates in a
# seeded random order, named "v1", "v2", ... in that order.
api_precision <- function(k = 6, shift = 0.2, seed = 11) {
  Q <- lattice_precision(k, shift, uplo = "U")
  set.seed(seed)
  shuffle <- sample.int(k * k)
  Q <- as(Matrix::forceSymmetric(as(Q[shuffle, shuffle], "CsparseMatrix")), "CsparseMatrix")
  nm <- paste0("v", seq_len(k * k))
  dimnames(Q) <- list(nm, nm)
  Q
}

# The (row, column) pairs, both orders, on which a dsCMatrix stores entries.
api_pairs <- function(S) {
  Tm <- as(S, "TsparseMatrix")
  cbind(c(Tm@i, Tm@j) + 1L, c(Tm@j, Tm@i) + 1L)
}

# Intrinsic CAR (ICAR) precision D - W of a k x k first-order lattice: singular,
# its null space the constant vector.
api_icar <- function(k) lattice_precision(k, shift = 0, uplo = "U")

# Dense covariance of x ~ exp(-x'Qx/2) restricted to A x = e, for proper and
# intrinsic Q alike: with B an orthonormal basis of A's null space,
# x = x0 + B w and w has precision B'QB.
api_constrained_reference <- function(Q, A) {
  A <- as.matrix(A)
  B <- qr.Q(qr(t(A)), complete = TRUE)[, -seq_len(nrow(A)), drop = FALSE]
  B %*% solve(crossprod(B, as.matrix(Q) %*% B), t(B))
}

# Largest error relative to the largest reference value.
api_relative_error <- function(actual, expected) max(abs(actual - expected)) / max(abs(expected))

# A random sparse symmetric positive-definite matrix, B'B + I (unlike
# helper-common.R's random_spd, not diagonally dominant).
crossprod_spd <- function(n = 30, density = 0.08, seed = 5) {
  set.seed(seed)
  B <- Matrix::rsparsematrix(n, n, density)
  as(Matrix::forceSymmetric(Matrix::crossprod(B) + Matrix::Diagonal(n)), "CsparseMatrix")
}

# A proper CAR precision D - rho W on the first m US counties that have a
# neighbour among them, named by county number.
us_car <- function(m = 250, rho = 0.9) {
  W <- us_counties_graph()[1:m, 1:m]
  keep <- Matrix::rowSums(W) > 0
  Q <- car_precision(W[keep, keep], rho = rho)
  nm <- paste0("county", which(keep))
  dimnames(Q) <- list(nm, nm)
  Q
}

# A symmetric matrix with random values on the given (row, column) pairs.
random_symmetric <- function(pairs, n, seed = 1) {
  set.seed(seed)
  lower <- unique(cbind(pmax(pairs[, 1], pairs[, 2]), pmin(pairs[, 1], pairs[, 2])))
  Matrix::sparseMatrix(i = lower[, 1], j = lower[, 2], x = rnorm(nrow(lower)),
                       dims = c(n, n), symmetric = TRUE)
}

# Pairs that the selected inverse of 's' does not hold.
off_pattern_pairs <- function(s) {
  S <- as.matrix(selinv_matrix(s))
  which(S == 0 & row(S) > col(S), arr.ind = TRUE)
}

# The dense constrained covariance of a badly scaled model, computed in the
# coordinates y = D x, D = sqrt(diag(Q)), where Q is well conditioned.
api_scaled_constrained_reference <- function(Q, A) {
  d <- sqrt(diag(Q))
  n <- length(d)
  api_constrained_reference(Q / d / rep(d, each = n), A / rep(d, each = nrow(A))) / d / rep(d, each = n)
}

# -- BYM2, written out block by block ------------------------------------------
# The independent reference for the "bym2" model (its precision, derivatives
# and constraints), written from the model's definition on laplace()'s
# arguments: the tests of lgm() (the lip cancer model of helper-lipcancer.R,
# a small graph with an island and an isolated node), the Laplace and
# constrained-route tests, and tools/bym2-counties-eb.R.
#
# With b = (sqrt(phi) u + sqrt(1 - phi) v) / sqrt(tau), v ~ N(0, I) and u the
# scaled ICAR of precision Q_u, b given u is N(s u, 1 / a), a = tau / (1 - phi),
# s = sqrt(phi / tau): the (b, u) precision is
#   [a I, -a s I; -a s I, Q_u + a s^2 I],
# with a s = sqrt(tau phi) / (1 - phi) and a s^2 = phi / (1 - phi), which does
# not depend on tau.

# The (b, u) block with the given coefficients of its four parts, after
# 'fixed' diagonal entries (the fixed effects' prior precision) if any.
bym2_block <- function(m, bb, bu, uu, Q_u = NULL, fixed = numeric(0)) {
  I <- Matrix::Diagonal(m)
  uu_block <- if (is.null(Q_u)) uu * I else uu * I + Q_u
  B <- rbind(cbind(bb * I, bu * I), cbind(bu * I, uu_block))
  if (length(fixed)) B <- Matrix::bdiag(Matrix::Diagonal(length(fixed), fixed), B)
  Matrix::forceSymmetric(B)
}

# The BYM2 precision of (b, u) at tau and phi, Q_u the (scaled) ICAR.
bym2_precision <- function(Q_u, tau, phi)
  bym2_block(nrow(Q_u), tau / (1 - phi), -sqrt(phi * tau) / (1 - phi), phi / (1 - phi), Q_u)

# The scaled ICAR of adjacency W as the package documents it (scale_precision():
# each connected component scaled, a node without neighbours given unit
# precision) and its constraints: one sum to zero per component of two or
# more nodes, none on an isolated node, whose u is N(0, 1).
bym2_structure <- function(W) {
  Q_u <- scale_precision(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - W))
  A_u <- component_constraints(Q_u)
  list(Q_u = Q_u, constraints = A_u[Matrix::rowSums(A_u) > 1, , drop = FALSE])
}

# A BYM2 model on laplace()'s arguments: z = (beta, b, u), beta the fixed
# effects of design X with prior precision fixed_precision, eta = X beta + b;
# theta = (log tau, logit phi). precision(theta) and derivatives(theta) (in
# log tau and logit phi, with dphi/dlogit phi = phi (1 - phi):
# d a = a (1, phi), d(a s) = a s (1/2, (1 + phi)/2), d(a s^2) = (0, phi / (1 - phi))).
bym2_model <- function(W, X, fixed_precision) {
  X <- as.matrix(X)
  m <- nrow(W)
  p <- ncol(X)
  icar <- bym2_structure(W)
  terms <- function(theta) {
    tau <- exp(theta[1]); phi <- plogis(theta[2])
    list(phi = phi, a = tau / (1 - phi), as = sqrt(tau * phi) / (1 - phi), as2 = phi / (1 - phi))
  }
  list(
    m = m, p = p, Q_u = icar$Q_u, constraints_u = icar$constraints,
    A = cbind(Matrix::Matrix(X, sparse = TRUE), Matrix::Diagonal(m), Matrix::Matrix(0, m, m)),
    constraints = cbind(Matrix::Matrix(0, nrow(icar$constraints), m + p), icar$constraints),
    precision = function(theta) {
      t <- terms(theta)
      bym2_block(m, t$a, -t$as, t$as2, icar$Q_u, rep(fixed_precision, p))
    },
    derivatives = function(theta) {
      t <- terms(theta)
      list(log_tau = bym2_block(m, t$a, -t$as / 2, 0, fixed = numeric(p)),
           logit_phi = bym2_block(m, t$a * t$phi, -t$as * (1 + t$phi) / 2, t$as2, fixed = numeric(p)))
    })
}

# The BYM2 model's Laplace approximation from laplace() at theta, its value
# and gradient in theta: for the "gaussian" family theta[3] is the
# observations' log precision (laplace() differentiates in the precision).
bym2_laplace <- function(model, y, family, theta, offset = NULL) {
  gaussian <- identical(family, "gaussian")
  fam <- if (gaussian) laplace_family("gaussian", precision = exp(theta[3])) else family
  fit <- laplace(model$precision(theta), y, fam, A = model$A, offset = offset,
                 constraints = model$constraints, derivatives = model$derivatives(theta))
  g <- unname(fit$gradient)
  if (gaussian) g[3] <- g[3] * exp(theta[3])
  list(value = as.numeric(logLik(fit)), gradient = g, fit = fit)
}

# The empirical-Bayes fit of the BYM2 model by hand: theta maximising the
# Laplace value plus log_prior(theta) (a list of value and gradient; none by
# default, a flat prior), by BFGS and then Newton steps on a central-difference
# Hessian of the exact gradient until a step is below 1e-10. Returns theta,
# the Laplace value there and its fit.
bym2_eb_reference <- function(model, y, family, start, offset = NULL, log_prior = NULL) {
  cache <- NULL
  at <- function(theta) {
    if (!is.null(cache) && identical(cache$theta, theta)) return(cache)
    # A theta where laplace() refuses (a precision overflowed by a long
    # first step) is one BFGS backs off from.
    e <- tryCatch(bym2_laplace(model, y, family, theta, offset),
                  quorvane_error = function(err) list(value = -Inf, gradient = rep(NA_real_, length(theta))))
    e$posterior <- e$value
    e$slope <- e$gradient
    if (!is.null(log_prior)) {
      pr <- log_prior(theta)
      e$posterior <- e$posterior + pr$value
      e$slope <- e$slope + pr$gradient
    }
    e$theta <- theta
    cache <<- e
    e
  }
  theta <- stats::optim(start, function(t) -at(t)$posterior, function(t) -at(t)$slope,
                        method = "BFGS", control = list(maxit = 500, reltol = 1e-14))$par
  h <- 1e-4
  for (it in 1:10) {
    H <- vapply(seq_along(theta), function(j) {
      step <- replace(numeric(length(theta)), j, h)
      (at(theta + step)$slope - at(theta - step)$slope) / (2 * h)
    }, numeric(length(theta)))
    step <- -solve((H + t(H)) / 2, at(theta)$slope)
    theta <- theta + step
    if (max(abs(step)) < 1e-10) break
  }
  e <- at(theta)
  list(theta = theta, value = e$value, gradient = e$slope, fit = e$fit)
}
