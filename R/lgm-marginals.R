## The posterior marginals of an lgm() fit: the latent coordinates', the
## linear predictors' and the terms' node effects, each a mixture over the
## design's theta points; and the hyperparameters'.
##
## At one theta point the Gaussian approximation N(x^, S) is corrected for
## the skew of the likelihood ("corrected", the default). Expanding the
## log-likelihood to third order around the mode,
##
##   log p(x | y, theta) = -1/2 (x - x^)' H (x - x^) + 1/6 sum_j l'''_j (a_j'(x - x^))^3 + ...,
##
## gives to first order in l''' a mean shift and a third cumulant of any
## linear combination b'x:
##
##   E b'x - b'x^ = b' S A' c,   c_j = 1/2 l'''_j v_j,   v_j = Var(eta_j),
##   kappa_3(b'x) = sum_j l'''_j (b' S a_j)^3.
##
## The mean shift is one solve with S for all quantities at once (the
## vector z of the gradient). The third cumulant needs the covariances of
## every quantity with every observed predictor, S A' (dense): it is formed
## where it holds at most DENSE_CUMULANT_VALUES numbers; above that only
## each predictor's own observation enters (l'''_j v_j^3, the term that
## dominates where observations are local), and coordinates keep the mean
## shift alone. Each quantity's marginal at the point is then the skew
## normal with that mean, the Gaussian approximation's variance and that
## third cumulant (its skewness clamped to what a skew normal reaches).
## "gaussian" keeps N(x^, S). "laplace" replaces a fixed effect's
## corrected marginal by its Laplace approximation (laplace_moments()), at
## the cost of nine fits with the coordinate fixed, at each point.
##
## Across points the marginal is the mixture with the design's weights:
## mean and variance exactly, quantiles by solving the mixture's CDF,
## densities on a grid.

DENSE_CUMULANT_VALUES <- 4e6
# A skew normal's skewness is below 0.9953 in size; a corrected marginal
# whose first-order skewness passes this is taken at this bound.
SKEW_LIMIT <- 0.99

# ---- The skew normal ---------------------------------------------------------

# Location, scale and shape of the skew normal with the given mean, sd and
# skewness (vectors).
skew_normal_params <- function(mean, sd, skew) {
  g <- pmin(abs(skew), SKEW_LIMIT)
  r <- g^(2 / 3)
  delta <- sign(skew) * sqrt(pi / 2 * r / (r + ((4 - pi) / 2)^(2 / 3)))
  omega <- sd / sqrt(1 - 2 * delta^2 / pi)
  list(xi = mean - omega * delta * sqrt(2 / pi), omega = omega,
       alpha = delta / sqrt(1 - delta^2))
}

skew_normal_density <- function(x, xi, omega, alpha) {
  z <- (x - xi) / omega
  2 / omega * stats::dnorm(z) * stats::pnorm(alpha * z)
}

skew_normal_cdf <- function(x, xi, omega, alpha) {
  z <- (x - xi) / omega
  stats::pnorm(z) - 2 * owen_t(z, alpha)
}

# Owen's T function T(h, a) = 1/(2 pi) int_0^a exp(-h^2 (1 + x^2) / 2) / (1 + x^2) dx
# by 24-point Gauss-Legendre on [0, a]; |a| stays below the shape of a
# skewness of SKEW_LIMIT (about 8), where the integrand is smooth enough
# for that rule to be exact to rounding.
owen_t <- function(h, a) {
  gl <- gauss_legendre_nodes()
  h <- rep_len(h, max(length(h), length(a)))
  a <- rep_len(a, length(h))
  x <- outer(a / 2, gl$x + 1)
  f <- exp(-outer(h^2 / 2, rep(1, length(gl$x))) * (1 + x^2)) / (1 + x^2)
  as.vector(f %*% gl$w) * a / 2 / (2 * pi)
}

GAUSS_LEGENDRE_POINTS <- 24L

gauss_legendre_nodes <- function(k = GAUSS_LEGENDRE_POINTS) {
  b <- seq_len(k - 1L) / sqrt(4 * seq_len(k - 1L)^2 - 1)
  J <- matrix(0, k, k)
  J[cbind(1:(k - 1L), 2:k)] <- b
  J[cbind(2:k, 1:(k - 1L))] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1L, ]^2)
}

# ---- Moments at one theta point ------------------------------------------------

# Means, sds and skewnesses at one point of the quantities B x + offset (B
# one row per quantity): 'mean' includes the skew's mean shift unless the
# marginals are "gaussian". Where S A' is too large to hold, only a
# predictor's own observation gives it a skew: B is then the data's
# predictors (one row per row of the data) or gets none.
point_moments <- function(fit, model, problem, B, offset, kind, theta) {
  mean <- as.vector(B %*% fit$mode) + offset
  sd <- sqrt(pmax(0, as.vector(combination_variances(fit, B))))
  skew <- numeric(length(mean))
  if (kind == "gaussian") return(list(mean = mean, sd = sd, skew = skew))
  cum <- point_cumulants(fit, model, problem, theta)
  mean <- mean + as.vector(B %*% cum$shift)
  if (!is.null(cum$C)) {
    k3 <- as.vector(as.matrix(B %*% cum$C)^3 %*% cum$d3)
  } else {
    k3 <- numeric(length(mean))
    if (identical(B, model$field$A)) k3[model$field$observed] <- cum$d3 * cum$v^3
  }
  list(mean = mean, sd = sd, skew = ifelse(sd > 0, k3 / sd^3, 0))
}

# The mean shift S A' c (n) at the fit's mode, and S A' itself (n x
# t_obs) where it is small enough to hold.
point_cumulants <- function(fit, model, problem, theta) {
  field <- model$field
  Aobs <- field$A[field$observed, , drop = FALSE]
  eta <- as.vector(Aobs %*% fit$mode) + model$offset[field$observed]
  d3 <- problem$third_derivative(theta, eta)
  v <- pmax(0, as.vector(combination_variances(fit, Aobs)))
  solve_s <- covariance_solver(fit)
  shift <- as.vector(solve_s(as.vector(Matrix::crossprod(Aobs, d3 * v / 2))))
  C <- if (as.double(field$n) * nrow(Aobs) <= DENSE_CUMULANT_VALUES)
    solve_s(as.matrix(Matrix::t(Aobs)))
  list(shift = shift, C = C, d3 = d3, v = v)
}

# The moments at one point of a fixed effect's marginal by the Laplace
# approximation ("laplace"): log pi(v) = log p~(y | theta, beta_j = v) +
# log N(v; 0, 1/precision) at LAPLACE_NODES (in sd of the corrected
# marginal about its mean), interpolated by a natural spline in v and
# integrated on a fine grid. The spline's linear ends continue the log
# density beyond the nodes as exponential tails.
LAPLACE_NODES <- seq(-3, 3, by = 0.75)
LAPLACE_REACH <- 5

laplace_moments <- function(problem, fit, theta, j, centre, spread, precision) {
  v <- centre + spread * LAPLACE_NODES
  lp <- vapply(v, function(vv) problem$fixed_coordinate_value(theta, fit, j, vv), 0) +
    stats::dnorm(v, 0, 1 / sqrt(precision), log = TRUE)
  f <- stats::splinefun(v, lp - max(lp), method = "natural")
  x <- seq(centre - LAPLACE_REACH * spread, centre + LAPLACE_REACH * spread, length.out = 801L)
  w <- exp(f(x))
  w <- w / sum(w)
  m <- sum(w * x)
  s <- sqrt(sum(w * (x - m)^2))
  c(mean = m, sd = s, skew = sum(w * (x - m)^3) / s^3)
}

# ---- Mixtures over the design ----------------------------------------------------

# Summaries (mean, sd, quantiles) of the mixtures sum_k w_k SN(params_kq)
# of many quantities q at once; mean, sd and skew are K x q matrices.
mixture_summary <- function(mean, sd, skew, w, probs, names) {
  m <- as.vector(crossprod(w, mean))
  v <- as.vector(crossprod(w, sd^2 + mean^2)) - m^2
  s <- sqrt(pmax(0, v))
  q <- mixture_quantiles(mean, sd, skew, w, probs, m, s)
  out <- data.frame(mean = m, sd = s, check.names = FALSE)
  colnames(q) <- names(stats::quantile(0, probs))
  out <- cbind(out, as.data.frame(q, optional = TRUE))
  row.names(out) <- names
  out
}

# Quantiles of the mixtures by bisection of their CDF on a bracket of 10
# mixture sds around the mean (60 halvings: to rounding).
mixture_quantiles <- function(mean, sd, skew, w, probs, m, s) {
  K <- nrow(mean)
  nq <- ncol(mean)
  par <- skew_normal_params(mean, sd, skew)
  cdf <- function(x) {
    X <- matrix(x, K, nq, byrow = TRUE)
    p <- ifelse(par$omega > 0, skew_normal_cdf(X, par$xi, par$omega, par$alpha), as.numeric(X >= mean))
    as.vector(crossprod(w, matrix(p, K, nq)))
  }
  out <- matrix(NA_real_, nq, length(probs))
  for (k in seq_along(probs)) {
    lo <- m - 10 * s - 1e-300
    hi <- m + 10 * s + 1e-300
    for (it in 1:60) {
      mid <- (lo + hi) / 2
      below <- cdf(mid) < probs[k]
      lo <- ifelse(below, mid, lo)
      hi <- ifelse(below, hi, mid)
    }
    out[, k] <- (lo + hi) / 2
  }
  out
}

# The mixture density of one quantity on a grid of 'points' values.
mixture_density <- function(mean, sd, skew, w, points = 101L) {
  par <- skew_normal_params(mean, sd, skew)
  m <- sum(w * mean)
  s <- sqrt(max(0, sum(w * (sd^2 + mean^2)) - m^2))
  x <- seq(min(mean - 5 * sd), max(mean + 5 * sd), length.out = points)
  dens <- vapply(x, function(xx) sum(w * skew_normal_density(xx, par$xi, par$omega, par$alpha)), 0)
  data.frame(x = x, density = dens)
}

# ---- The hyperparameters -----------------------------------------------------------

# Each hyperparameter's marginal on the internal scale from the design:
# the grid's points as a weighted measure, each point's weight spread by a
# Gaussian kernel as wide as its cell is along that hyperparameter (cells
# grow in a heavy tail), the CCD's through the split normal the design was
# shaped by (draws with a fixed seed, the caller's random stream kept as
# it was).
hyper_marginals_of <- function(design, theta, names, points = 201L) {
  p <- length(names)
  lapply(stats::setNames(seq_len(p), names), function(j) {
    if (design$kind == "grid") {
      x <- design$theta[, j]
      w <- design$weight
      h <- design$spread[, j]
      lo <- min(x - 4 * h)
      hi <- max(x + 4 * h)
      grid <- seq(lo, hi, length.out = points)
      dens <- vapply(grid, function(g) sum(w * stats::dnorm(g, x, h)), 0)
      list(x = grid, density = dens, draws = NULL, centres = x, weights = w, bandwidth = h)
    } else {
      draws <- split_normal_draws(design, theta)[, j]
      d <- stats::density(draws, n = points)
      list(x = d$x, density = d$y, draws = draws)
    }
  })
}

SPLIT_NORMAL_DRAWS <- 20000L

split_normal_draws <- function(design, theta) {
  p <- length(theta)
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  } else {
    on.exit(rm(".Random.seed", envir = globalenv()))
  }
  set.seed(20261214L)
  z <- matrix(stats::rnorm(SPLIT_NORMAL_DRAWS * p), ncol = p)
  s <- ifelse(z > 0, rep(design$scale[, "plus"], each = nrow(z)), rep(design$scale[, "minus"], each = nrow(z)))
  sweep((z * s) %*% t(design$root), 2L, theta, `+`)
}

# Summary rows of the hyperparameters, internal and user scale.
hyper_summary <- function(design, theta, hyper, probs) {
  marg <- hyper_marginals_of(design, theta, hyper$names)
  internal <- t(vapply(seq_along(marg), function(j) marginal_row(marg[[j]], design, j, identity, probs),
                       numeric(2L + length(probs))))
  user <- t(vapply(seq_along(marg), function(j)
    marginal_row(marg[[j]], design, j, hyper$user[[j]]$from_internal, probs), numeric(2L + length(probs))))
  qn <- names(stats::quantile(0, probs))
  internal <- as.data.frame(internal, optional = TRUE)
  user <- as.data.frame(user, optional = TRUE)
  names(internal) <- names(user) <- c("mean", "sd", qn)
  row.names(internal) <- hyper$names
  row.names(user) <- paste0(sub(":.*$", ":", hyper$names), vapply(hyper$user, `[[`, "", "name"))
  list(internal = internal, user = user, marginals = marg)
}

# Mean, sd and quantiles of f(theta_j) under its marginal: from the
# weighted points with their kernels (grid) or the draws (CCD).
marginal_row <- function(mg, design, j, f, probs) {
  if (is.null(mg$draws)) {
    # Mean and sd from the points themselves (the grid's sums are exact to
    # its rule); quantiles from the kernels, by bisection of their CDF.
    fv <- f(mg$centres)
    m <- sum(mg$weights * fv)
    s <- sqrt(max(0, sum(mg$weights * (fv - m)^2)))
    cdf <- function(q) sum(mg$weights * stats::pnorm(q, mg$centres, mg$bandwidth))
    lo <- min(mg$centres - 8 * mg$bandwidth)
    hi <- max(mg$centres + 8 * mg$bandwidth)
    qs <- vapply(probs, function(p) stats::uniroot(function(q) cdf(q) - p, c(lo, hi),
                                                   tol = 1e-12)$root, 0)
    return(c(m, s, f(qs)))
  }
  fv <- f(mg$draws)
  c(mean(fv), stats::sd(fv), f(stats::quantile(mg$draws, probs, names = FALSE, type = 8)))
}
