# Models and references for the laplace() tests: two-dimensional lattice
# precisions (whose factor fills in, unlike a chain's; random walks, ICARs
# and BYM2 come from the shared builders, rw_precision(), car_precision()
# and bym2_precision()), and a dense Laplace approximation computed
# on an orthonormal basis of the constrained space, independent of the
# package's routes.

# A lattice of a x b nodes (lattice_graph(), the first extent fastest): its
# adjacency W, degrees D and size.
lap_lattice <- function(a, b) {
  W <- lattice_graph(c(a, b))
  list(W = W, D = Matrix::Diagonal(x = Matrix::rowSums(W)), n = a * b)
}

# Proper CAR tau (D - rho W).
lap_car <- function(g, tau, rho) tau * car_precision(g$W, rho = rho)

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

# ---- Count log-likelihoods that keep their digits ------------------------------
#
# References for the count families where their closed forms lose digits
# (large counts, sizes near the Poisson limit), written independently of
# the package's forms: Taylor series in the relative distance of the rate
# from the count, Stirling's series summed term by term, exact sums of logs
# where a count or a size is a small whole number, and the negative
# binomial near the Poisson limit as a series in 1 / size. Each is accurate
# to a few units of 1e-16 of its own size in the range it is used in.

# lgamma(x + 1) - (x + 1/2) log x + x - log(2 pi) / 2 for x >= 1: Stirling's
# series term by term from x = 20 (the ninth term below 1e-22 there),
# log(x!) as a sum of logs below (x whole).
ref_stirlerr <- function(x) {
  bern <- c(1 / 6, -1 / 30, 1 / 42, -1 / 30, 5 / 66, -691 / 2730, 7 / 6, -3617 / 510)
  vapply(x, function(xi) {
    if (xi >= 20) return(sum(bern / ((2 * seq_along(bern)) * (2 * seq_along(bern) - 1) *
                                         xi^(2 * seq_along(bern) - 1))))
    stopifnot(xi == round(xi), xi >= 1)
    sum(log(seq_len(xi))) - (xi + 0.5) * log(xi) + xi - 0.5 * log(2 * pi)
  }, numeric(1))
}

# x log(x / M) + M - x for x >= 0, M >= 0, as x (t - log1p(t)) with
# t = (M - x) / x (M - x given where M is not exact): its Taylor series
# sum_j>=2 (-t)^j / j for |t| <= 1/4, the closed form (which loses at most
# a digit) beyond, and for M < x / 2
# x log(x / M) + M - x, whose first term is the larger (by logs where x / M
# overflows).
ref_deviance <- function(x, M, diff = M - x) {
  vapply(seq_along(x), function(i) {
    xi <- x[[i]]
    Mi <- M[[i]]
    if (xi == 0) return(Mi)
    t <- diff[[i]] / xi
    if (abs(t) <= 0.25) return(xi * sum((-t)^(2:60) / (2:60)))
    if (Mi >= xi / 2) return(xi * (t - log1p(t)))
    ratio <- xi / Mi
    xi * (if (ratio < 1e300) log(ratio) else log(xi) - log(Mi)) + Mi - xi
  }, numeric(1))
}

ref_poisson <- function(y, mu) {
  ifelse(y == 0, -mu, -ref_stirlerr(pmax(y, 1)) - 0.5 * log(2 * pi * y) - ref_deviance(y, mu))
}

# 0 < s < m; m p - s = f p - s q, where m p alone keeps no digits of it
# when p is near 1.
ref_binomial <- function(s, m, eta) {
  f <- m - s
  p <- plogis(eta)
  q <- plogis(-eta)
  ref_stirlerr(m) - ref_stirlerr(s) - ref_stirlerr(f) + 0.5 * log(m / (2 * pi * s * f)) -
    ref_deviance(s, m * p, f * p - s * q) - ref_deviance(f, m * q, s * q - f * p)
}

# The negative binomial near the Poisson limit: the Poisson value plus
# D = sum_j (-1)^(j+1) k^-j [S_j / j - y mu^j / j + mu^(j+1) / (j + 1)],
# S_j = sum_{i<y} i^j (from lgamma(y + k) - lgamma(k) - y log k =
# sum_i log1p(i / k), and -(k + y) log1p(mu / k) + mu), and its derivative
# in k. For y, mu below 100 and k from 1e5, eight terms leave below 1e-22.
ref_nb_limit <- function(y, mu, k, terms = 8) {
  vapply(seq_along(y), function(i) {
    yi <- y[[i]]
    mi <- mu[[i]]
    j <- seq_len(terms)
    S <- vapply(j, function(p) sum(as.double(seq_len(yi) - 1)^p), numeric(1))
    bracket <- (-1)^(j + 1) * (S / j - yi * mi^j / j + mi^(j + 1) / (j + 1))
    c(value = sum(bracket / k^j), d_size = sum(-j * bracket / k^(j + 1)))
  }, c(value = 0, d_size = 0))
}

# The negative binomial of a small whole size k and any count: lgamma(y + k)
# - lgamma(y + 1) as a sum of k - 1 logs; of any size and a small count:
# lgamma(y + k) - lgamma(k) as a sum of y logs.
ref_nbinomial <- function(y, mu, k) {
  vapply(seq_along(y), function(i) {
    yi <- y[[i]]
    mi <- mu[[i]]
    tail <- -k * log1p(mi / k) - yi * log1p(k / mi)
    if (k == round(k) && k <= 50) return(sum(log(yi + seq_len(k - 1))) - lgamma(k) + tail)
    stopifnot(yi <= 200)
    sum(log(k + (seq_len(yi) - 1))) - sum(log(seq_len(yi))) + tail
  }, numeric(1))
}

# The size derivative of ref_nbinomial(), for counts below 200:
# psi(y + k) - psi(k) as a sum of y reciprocals.
ref_nbinomial_d_size <- function(y, mu, k) {
  vapply(seq_along(y), function(i) {
    sum(1 / (k + (seq_len(y[[i]]) - 1))) - log1p(mu[[i]] / k) + (mu[[i]] - y[[i]]) / (k + mu[[i]])
  }, numeric(1))
}

# lap_ref_family()'s families with their values from the references above,
# for the dense approximation where R's densities lose digits: "poisson",
# "binomial" (0 < successes < trials), "nbinomial" near the Poisson limit
# (size from 1e5, counts below 100).
lap_ref_exact <- function(kind, y, par = NULL, trials = NULL) {
  fam <- lap_ref_family(kind, y, par = par, trials = trials)
  # s q - f p and m p q with q = plogis(-eta), not 1 - p: with many trials
  # and p near 1 neither s - m p nor 1 - p keeps its digits.
  if (kind == "binomial") {
    fam$d1 <- function(eta) y * plogis(-eta) - (trials - y) * plogis(eta)
    fam$d2 <- function(eta) -trials * plogis(eta) * plogis(-eta)
  }
  fam$value <- switch(kind,
    poisson = function(eta) sum(ref_poisson(y, exp(eta))),
    binomial = function(eta) sum(ref_binomial(y, trials, eta)),
    nbinomial = function(eta) {
      mu <- exp(eta)
      sum(ref_poisson(y, mu) + ref_nb_limit(y, mu, par)["value", ])
    })
  fam
}

# Student-t observations (3 degrees of freedom, scale 1/2) as a user's
# family: not log-concave, so the curvature changes sign between iterates.
lap_student_t <- function() {
  laplace_family("student-t", loglik = function(y, eta) dt((y - eta) / 0.5, df = 3, log = TRUE) - log(0.5),
                 derivatives = function(y, eta) {
                   r <- (y - eta) / 0.5
                   u <- 3 + r^2
                   list(d1 = 4 * r / u / 0.5, d2 = -4 * (3 - r^2) / u^2 / 0.5^2,
                        d3 = -8 * r * (9 - r^2) / u^3 / 0.5^3)
                 })
}
