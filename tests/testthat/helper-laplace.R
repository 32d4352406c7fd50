# Models and references for the laplace() tests: two-dimensional lattice
# precisions (whose factor fills in, unlike a chain's), random walks, a BYM2
# on a graph of two components, and a dense Laplace approximation computed
# on an orthonormal basis of the constrained space, independent of the
# package's routes.

lap_lattice <- function(a, b) {
  chain <- function(m) Matrix::bandSparse(m, k = 1, diagonals = list(rep(1, m - 1)), symmetric = TRUE)
  W <- kronecker(Matrix::Diagonal(b), chain(a)) + kronecker(chain(b), Matrix::Diagonal(a))
  W <- as(as(W, "generalMatrix"), "CsparseMatrix")
  list(W = W, D = Matrix::Diagonal(x = Matrix::rowSums(W)), n = a * b)
}

# Proper CAR tau (D - rho W) and its derivatives.
lap_car <- function(g, tau, rho) Matrix::forceSymmetric(tau * (g$D - rho * g$W))

# The graph Laplacian (ICAR structure) of a neighbour matrix.
lap_icar <- function(W) Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W)) - W)

# RW2 structure on m points.
lap_rw2 <- function(m) {
  D <- diff(diag(m), differences = 2)
  Matrix::forceSymmetric(as(crossprod(D), "CsparseMatrix"))
}

# BYM2 on the graph W (scaled ICAR R): x = (b, u), eta = b, with
# b = (sqrt(1 - phi) v + sqrt(phi) u) / sqrt(tau); its precision in (b, u).
lap_bym2 <- function(R, tau, phi) {
  m <- nrow(R)
  I <- Matrix::Diagonal(m)
  Q <- rbind(cbind(tau / (1 - phi) * I, -sqrt(phi * tau) / (1 - phi) * I),
             cbind(-sqrt(phi * tau) / (1 - phi) * I, R + phi / (1 - phi) * I))
  Matrix::forceSymmetric(as(Q, "CsparseMatrix"))
}

# Families for the reference: value and the first two derivatives in eta,
# written from the densities' textbook forms.
lap_ref_family <- function(kind, y, par = NULL, trials = NULL) {
  switch(kind,
    poisson = list(value = function(eta) sum(dpois(y, exp(eta), log = TRUE)),
                   d1 = function(eta) y - exp(eta), d2 = function(eta) -exp(eta)),
    binomial = list(value = function(eta) sum(dbinom(y, trials, plogis(eta), log = TRUE)),
                    d1 = function(eta) y - trials * plogis(eta),
                    d2 = function(eta) -trials * plogis(eta) * (1 - plogis(eta))),
    nbinomial = list(value = function(eta) sum(dnbinom(y, size = par, mu = exp(eta), log = TRUE)),
                     d1 = function(eta) par * (y - exp(eta)) / (par + exp(eta)),
                     d2 = function(eta) -(y + par) * par * exp(eta) / (par + exp(eta))^2),
    gaussian = list(value = function(eta) sum(dnorm(y, eta, 1 / sqrt(par), log = TRUE)),
                    d1 = function(eta) par * (y - eta), d2 = function(eta) rep(-par, length(eta))))
}

# The dense Laplace approximation: Newton on u with x = x0 + B u, B an
# orthonormal basis of the constraints' null space; both densities on that
# space (log det(B'QB), log det(B'HB)), the prior centred at its mean
# conditioned on the constraints. Returns the mode and the value.
# 'start' (without constraints) starts plain Newton near the mode of a
# likelihood that is not log-concave, where it would not converge from 0.
lap_dense <- function(Q, fam, A = NULL, offset = 0, Ac = NULL, e = NULL, mu = NULL, start = NULL) {
  Q <- as.matrix(Q)
  n <- nrow(Q)
  A <- if (is.null(A)) diag(n) else as.matrix(A)
  mu <- if (is.null(mu)) numeric(n) else mu
  k <- if (is.null(Ac)) 0L else nrow(Ac)
  B <- if (k == 0L) diag(n) else qr.Q(qr(t(Ac)), complete = TRUE)[, -seq_len(k), drop = FALSE]
  x0 <- if (k == 0L) numeric(n) else as.vector(t(Ac) %*% solve(tcrossprod(Ac), e))
  u <- if (is.null(start)) numeric(ncol(B)) else as.vector(crossprod(B, start - x0))
  for (it in 1:200) {
    x <- as.vector(x0 + B %*% u)
    eta <- as.vector(A %*% x) + offset
    g <- crossprod(B, crossprod(A, fam$d1(eta)) - Q %*% (x - mu))
    H <- crossprod(B, (Q + lap_curvature_term(A, fam$d2(eta))) %*% B)
    du <- as.vector(solve(H, g))
    u <- u + du
    if (max(abs(du)) < 1e-15 * max(1, max(abs(u)))) break
  }
  x <- as.vector(x0 + B %*% u)
  eta <- as.vector(A %*% x) + offset
  BQB <- crossprod(B, Q %*% B)
  m0 <- if (k == 0L) mu else as.vector(x0 + B %*% solve(BQB, crossprod(B, Q %*% (mu - x0))))
  H <- crossprod(B, (Q + lap_curvature_term(A, fam$d2(eta))) %*% B)
  value <- fam$value(eta) + as.numeric(determinant(BQB)$modulus) / 2 -
    sum((x - m0) * (Q %*% (x - m0))) / 2 - as.numeric(determinant(H)$modulus) / 2
  list(mode = x, value = value)
}

# A'(-l'')A for l'' given per predictor (a vector) or as the whole matrix
# of second derivatives in the predictors (predictors with several per
# observation).
lap_curvature_term <- function(A, d2) {
  if (is.matrix(d2)) crossprod(A, -d2 %*% A) else crossprod(A, -d2 * A)
}

# Fourth-order central difference of f at 0 with step h.
lap_fd <- function(f, h = 1e-3) (-f(2 * h) + 8 * f(h) - 8 * f(-h) + f(-2 * h)) / (12 * h)
