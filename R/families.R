# Observation families for laplace(): per observation, the log-likelihood
# log p(y_i | eta_i) and its first three derivatives in the predictor eta_i,
# and for a family with a parameter of its own (the negative binomial's size,
# the Gaussian's precision) the derivatives in that parameter of the
# log-likelihood and of its first two eta-derivatives, which its gradient
# needs.
#
# A family object ("laplace_family") is data independent: laplace() binds it
# to the observations with bind_family(), which checks them and returns
# closures of eta alone over the observed entries.
#
# The count families keep their digits for counts and trials to 1e15, rates
# from 1e-300 to 1e300 and negative binomial sizes from 1e-8 to the Poisson
# limit: how, and what is left to rounding, is told where they are written
# ("The count families' log-likelihoods" below).

laplace_family <- function(family, size = NULL, precision = NULL, loglik = NULL,
                           derivatives = NULL) {
  call <- sys.call()
  if (!is.null(loglik) || !is.null(derivatives)) {
    if (!is.character(family) || length(family) != 1L || is.na(family))
      raise("family_user_name", call = call)
    if (!is.function(loglik)) raise("family_function", "loglik", call = call)
    if (!is.function(derivatives)) raise("family_function", "derivatives", call = call)
    return(structure(list(name = family, kind = "user", loglik = loglik,
                          derivatives = derivatives, parameter = NULL),
                     class = "laplace_family"))
  }
  kind <- check_choice(family, c("poisson", "binomial", "nbinomial", "gaussian"), "family",
                       call = call)
  parameter <- NULL
  if (kind == "nbinomial") parameter <- c(size = check_positive(size, "size", call))
  if (kind == "gaussian") parameter <- c(precision = check_positive(precision, "precision", call))
  # A parameter the family does not have is named, not ignored.
  own <- switch(kind, nbinomial = "size", gaussian = "precision", character(0))
  given <- c(size = !is.null(size), precision = !is.null(precision))
  extra <- setdiff(names(given)[given], own)
  if (length(extra)) raise("family_no_parameter", extra[[1L]], kind, call = call)
  structure(list(name = kind, kind = kind, parameter = parameter), class = "laplace_family")
}

check_positive <- function(value, arg, call) {
  if (is.null(value)) raise("family_parameter_missing", arg, call = call)
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value <= 0)
    raise("positive_number", arg, call = call)
  as.double(value)
}

print.laplace_family <- function(x, ...) {
  par <- if (is.null(x$parameter)) "" else
    sprintf(" (%s = %s)", names(x$parameter), format(signif(x$parameter, 6)))
  link <- switch(x$kind, poisson = , nbinomial = "log link", binomial = "logit link",
                 gaussian = "identity link", "user's own log-likelihood")
  cat(sprintf("Observation family for laplace(): %s%s, %s\n", x$name, par, link))
  invisible(x)
}

# The family argument of laplace() as a "laplace_family": one, a name, or
# the stats family objects poisson(), binomial(), gaussian() with their
# canonical links and MASS::negative.binomial(theta).
as_laplace_family <- function(family, call) {
  if (inherits(family, "laplace_family")) return(family)
  if (is.character(family) && length(family) == 1L && !is.na(family)) {
    if (family %in% c("nbinomial", "gaussian"))
      raise("family_needs_parameter", family, family,
            if (family == "nbinomial") "size" else "precision", call = call)
    if (!family %in% c("poisson", "binomial")) raise("family_form", call = call)
    return(laplace_family(family))
  }
  if (inherits(family, "family")) {
    name <- family$family
    if (startsWith(name, "Negative Binomial(")) {
      if (family$link != "log") raise("family_link", name, "log", call = call)
      theta <- get0(".Theta", envir = environment(family$aic), inherits = FALSE)
      if (is.null(theta)) theta <- as.numeric(sub("^Negative Binomial\\((.*)\\)$", "\\1", name))
      return(laplace_family("nbinomial", size = theta))
    }
    canonical <- c(poisson = "log", binomial = "logit", gaussian = "identity")
    if (!name %in% names(canonical)) raise("family_form", call = call)
    if (family$link != canonical[[name]]) raise("family_link", name, canonical[[name]], call = call)
    if (name == "gaussian")
      raise("family_needs_parameter", "gaussian", "gaussian", "precision", call = call)
    return(laplace_family(name))
  }
  raise("family_form", call = call)
}

# ---- Binding a family to the observations ------------------------------------
#
# bind_family() returns, for the observed entries (not NA), functions of the
# predictor eta (length t_obs):
#   value(eta)        sum_i log p(y_i | eta_i)  (NA when not finite)
#   terms(eta)        the per-observation log-likelihoods
#   derivs(eta)       list(d1, d2, d3) in eta
#   param(eta)        for a family with a parameter: list(d0, d1, d2), the
#                     psi-derivatives of the log-likelihood, of d1 and of d2
# and 'observed' (logical, length t) and 'count' (number of observations).

bind_family <- function(fam, y, weights, t, call, h = 1L) {
  kind <- fam$kind
  if (kind == "binomial") {
    r <- binomial_response(y, weights, t, call)
    s <- r$s
    m <- r$m
    w <- r$w[r$observed]
    observed <- r$observed
  } else {
    if (is.matrix(y) && ncol(y) != 1L) raise("response_matrix", call = call)
    if (!is.numeric(y) && !(is.logical(y) && all(is.na(y)))) raise("response_numeric", call = call)
    y <- as.vector(y, "double")
    if (length(y) != t) raise("length_mismatch", "y", length(y), t, call = call)
    observed <- !is.na(y)
    if (any(!is.finite(y[observed]))) raise("not_finite_obs", "y", call = call)
    w <- check_weights(weights, t, call)
    if (kind %in% c("poisson", "nbinomial")) {
      yo <- y[observed]
      if (any(yo < 0 | yo != round(yo))) raise("counts", "y", call = call)
    }
    yo <- y[observed]
    w <- w[observed]
  }
  if (!any(observed)) raise("no_observations", call = call)
  f <- switch(kind,
    poisson = poisson_terms(yo, w),
    binomial = binomial_terms(s[observed], m[observed], w),
    nbinomial = nbinomial_terms(yo, w, fam$parameter[["size"]]),
    gaussian = gaussian_terms(yo, w, fam$parameter[["precision"]]),
    user_terms(fam, yo, w, h, call))
  f$observed <- observed
  f$count <- sum(observed)
  f$response <- if (kind == "binomial") cbind(successes = s, trials = m) else y
  f
}

check_weights <- function(weights, t, call) {
  if (is.null(weights)) return(rep(1, t))
  if (!is.numeric(weights) || !is.null(dim(weights)) && length(dim(weights)) > 1L)
    raise("weights_form", call = call)
  if (length(weights) != t) raise("length_mismatch", "weights", length(weights), t, call = call)
  if (!all(is.finite(weights)) || any(weights < 0)) raise("weights_values", call = call)
  as.vector(weights, "double")
}

# Successes, trials and prior weights w as glm() takes a binomial response:
# a two-column matrix cbind(successes, failures), whose 'weights' multiply
# each observation's log-likelihood; or proportions with the trials as
# 'weights' (1 each without), or 0/1 outcomes, both with w = 1.
binomial_response <- function(y, weights, t, call) {
  if (is.matrix(y) && ncol(y) == 2L) {
    if (!is.numeric(y)) raise("response_numeric", call = call)
    if (nrow(y) != t) raise("length_mismatch", "y", nrow(y), t, call = call)
    observed <- !is.na(y[, 1L]) & !is.na(y[, 2L])
    s <- as.double(y[, 1L])
    f <- as.double(y[, 2L])
    if (any(!is.finite(s[observed]) | !is.finite(f[observed])))
      raise("not_finite_obs", "y", call = call)
    if (any(s[observed] < 0 | f[observed] < 0 | s[observed] != round(s[observed]) |
            f[observed] != round(f[observed])))
      raise("counts", "y", call = call)
    return(list(s = s, m = s + f, w = check_weights(weights, t, call), observed = observed))
  }
  if (is.matrix(y) && ncol(y) != 1L) raise("response_matrix", call = call)
  if (is.logical(y)) y <- as.double(y)
  if (!is.numeric(y)) raise("response_numeric", call = call)
  y <- as.vector(y, "double")
  if (length(y) != t) raise("length_mismatch", "y", length(y), t, call = call)
  observed <- !is.na(y)
  m <- check_weights(weights, t, call)
  if (any(!is.finite(y[observed]))) raise("not_finite_obs", "y", call = call)
  if (any(y[observed] < 0 | y[observed] > 1)) raise("proportions", call = call)
  s <- y * m
  # Successes that are not whole numbers of the trials.
  if (any(abs(s[observed] - round(s[observed])) > 1e-7 * pmax(1, m[observed])) ||
      any(m[observed] != round(m[observed])))
    raise("successes_trials", call = call)
  list(s = round(s), m = m, w = rep(1, t), observed = observed)
}

# log(1 + exp(x)) without overflow or loss of digits.
log1pexp <- function(x) ifelse(x > 0, x + log1p(exp(-x)), log1p(exp(x)))

# ---- The count families' log-likelihoods -------------------------------------
#
# Written as y eta - exp(eta) - lgamma(y + 1), a Poisson log-likelihood of
# order one is the difference of terms of order y log y: at y = 1e9 nine of
# its sixteen digits are gone before anything is summed. So each count
# family is written as its density's saddle-point form, whose parts are
# each of the order of the result or smaller:
#
#   Poisson   -stirlerr(y) - 1/2 log(2 pi y) - bd0(y, mu)
#   binomial  stirlerr(m) - stirlerr(s) - stirlerr(m - s)
#               + 1/2 log(m / (2 pi s (m - s))) - bd0(s, m p) - bd0(m - s, m q)
#   negative  -stirlerr(y) - 1/2 log(2 pi y) - bd0(y, n q)
#   binomial    - [stirlerr(k) - stirlerr(n) + 1/2 log1p(y / k) + bd0(k, n p)]
#
# with mu = exp(eta), n = y + k, p = k / (k + mu), q = mu / (k + mu) for the
# negative binomial of size k (for the binomial p = plogis(eta), q =
# plogis(-eta)); a zero count or a full or empty binomial is a single term
# (-mu, k log p, m log q, m log p). stirlerr(x) = lgamma(x + 1) -
# (x + 1/2) log x + x - 1/2 log(2 pi) is Stirling's remainder, of order
# 1 / (12 x), and bd0(x, M) = x log(x / M) + M - x >= 0 the deviance term,
# which near x = M (where it is of order (x - M)^2 / x) is a series in
# v = (x - M) / (x + M) led by v (x - M) >= 0, given x - M itself
# accurately: for the binomial s - m p = s q - f p = -(f - m q), and for
# the negative binomial both differences are +-delta with
# delta = (y - mu) p, so the bracket, which vanishes as k grows, is formed
# from quantities of its own order and the value tends to the Poisson one
# smoothly, from k = 1e-8 to sizes far beyond any count.
#
# What is left is the rounding of mu = exp(eta) (relative 1.1e-16, whose
# effect on the value is (y - mu) times that: nothing at the mode) and of
# a few terms of the order of the result: the value of each observation to
# about 1e-15 of its own size, over counts and trials to 1e15 and rates from
# 1e-300 to 1e300.
#
# The derivatives in eta are differences by nature at the mode (y - mu);
# they are written so that nothing else cancels: s q - f p for the
# binomial's first (s - m p keeps m times p's rounding, which with p near 1
# outweighs the failures), and the negative binomial's from its shares p
# and q taken each on its own (nb_shares()), never one as 1 minus the other.
#
# The negative binomial's derivative in its size is, with c = (y - mu) / (k + mu),
#
#   [psi(y + k) - psi(k) - log1p(y / k)] + [log1p(c) - c],
#
# two terms of order y / k^2 where the closed form adds terms of order
# y / k: the first is y / (2 k (y + k)) plus the difference of psi's
# asymptotic remainders for k >= PSI_SERIES_FROM, the second a series in
# u = c / (2 + c) like bd0's. The size derivatives of d1 and d2 are the
# closed forms (y - mu) q / (k + mu) and q / (k + mu) (p (y - 2 mu) - q y),
# which have no difference of large terms.

# |v| below which bd0() and log1pmx() take their series: eight terms of
# sum_j v^(2j) / (2j + 3) leave less than 2e-17 of the sum, and beyond it
# the closed forms lose at most a digit to cancellation.
SERIES_BELOW <- 0.1

# sum_{j >= 0} z^j / (2j + 3) for z = v^2 < SERIES_BELOW^2, by Horner's rule.
odd_series <- function(z) {
  s <- 1 / 17
  for (j in 6:0) s <- 1 / (2 * j + 3) + z * s
  s
}

# bd0(x, M) = x log(x / M) + M - x for x >= 0, M >= 0, given d = x - M
# computed without cancellation. Where the ratio x / M leaves the normal
# range, log(x) - log_M is used, so log_M (log M, which the caller can form
# without the overflow or underflow M suffered) is evaluated only then.
bd0 <- function(x, M, d, log_M) {
  v <- d / (x + M)
  out <- numeric(length(x))
  # (x = 0, or an overflowed M, leaves v at -1 or NaN: the closed form.)
  is_near <- abs(v) < SERIES_BELOW
  if (anyNA(is_near)) is_near[is.na(is_near)] <- FALSE
  near <- which(is_near)
  if (length(near)) {
    # v d = (x - M)^2 / (x + M), and the series adds terms of v's sign
    # smaller than it by 2 |v| / 3 at most.
    vn <- v[near]
    z <- vn * vn
    out[near] <- vn * d[near] + 2 * x[near] * (z * vn) * odd_series(z)
  }
  far <- which(!is_near)
  if (length(far)) {
    xf <- x[far]
    ratio <- xf / M[far]
    lr <- log(ratio)
    abnormal <- which(!(ratio > 1e-300 & ratio < 1e300))
    if (length(abnormal)) lr[abnormal] <- log(xf[abnormal]) - log_M[far][abnormal]
    res <- xf * lr - d[far]
    zero <- which(xf == 0)
    res[zero] <- M[far][zero]
    out[far] <- res
  }
  out
}

# log1p(c) - c for c > -1 given also ratio = 1 + c, formed by the caller
# without cancellation (near c = -1, 1 + c from c itself would be): the
# series in u = c / (2 + c), for which log1p(c) = 2 atanh(u) and
# 2 u - c = -c u, near c = 0.
log1pmx <- function(c, ratio) {
  u <- c / (2 + c)
  near <- which(abs(u) < SERIES_BELOW)
  out <- log(ratio) - c
  un <- u[near]
  z <- un * un
  out[near] <- -un * c[near] + 2 * (z * un) * odd_series(z)
  out
}

# Stirling's remainder lgamma(x + 1) - (x + 1/2) log x + x - log(2 pi) / 2
# for x > 0: from STIRLING_SERIES_FROM its asymptotic series (the first
# term left out is below 4e-15 of the remainder there), below it the
# closed form, whose terms are at most 25 there, so that its absolute
# error stays near 1e-14 while the count families' values are of order one.
STIRLING_SERIES_FROM <- 10
# B_2j / (2j (2j - 1)), j = 1..7.
STIRLING_COEF <- c(1 / 12, -1 / 360, 1 / 1260, -1 / 1680, 1 / 1188, -691 / 360360, 1 / 156)

stirlerr <- function(x) {
  out <- numeric(length(x))
  big <- x >= STIRLING_SERIES_FROM
  xb <- x[big]
  z <- 1 / xb^2
  s <- STIRLING_COEF[[7L]]
  for (j in 6:1) s <- STIRLING_COEF[[j]] + z * s
  out[big] <- s / xb
  xs <- x[!big]
  out[!big] <- lgamma(xs + 1) - (xs + 0.5) * log(xs) + xs - 0.5 * log(2 * pi)
  out
}

# psi(y + k) - psi(k) - log1p(y / k) for y >= 0, k > 0: of order y / k^2
# where psi(y + k) - psi(k) is of order y / k. From PSI_SERIES_FROM, with
# psi(x) = log(x) - 1 / (2x) - r(x) and r(x) = sum_j B_2j / (2j x^2j), it is
# y / (2 k (y + k)) + r(k) - r(y + k) (seven terms of r: the first left out
# is below 5e-17 there); below it digamma() itself, the terms then of the
# order of the result or of log(y) at most.
PSI_SERIES_FROM <- 10
# B_2j / (2j), j = 1..7.
PSI_COEF <- c(1 / 12, -1 / 120, 1 / 252, -1 / 240, 1 / 132, -691 / 32760, 1 / 12)

psi_remainder <- function(x) {
  z <- 1 / x^2
  s <- PSI_COEF[[7L]]
  for (j in 6:1) s <- PSI_COEF[[j]] + z * s
  z * s
}

digamma_step <- function(y, k) {
  if (k >= PSI_SERIES_FROM)
    return(y / (y + k) / (2 * k) + (psi_remainder(k) - psi_remainder(y + k)))
  digamma(y + k) - digamma(k) - log1p(y / k)
}

# w v for each observation's weight w and value v (a vector, or an array
# whose first dimension is the observations'), exactly 0 where w is: an
# observation of weight 0 contributes nothing at any predictor, even where
# its own terms overflow (a predictor that only the prior holds, far from
# its count, where exp(eta) is Inf and 0 * Inf would be NaN).
weighted <- function(w, v) {
  v <- w * v
  v[rep_len(w == 0, length(v))] <- 0
  v
}

poisson_terms <- function(y, w) {
  pos <- y > 0
  # The part of the value that is y's alone.
  own <- numeric(length(y))
  own[pos] <- -stirlerr(y[pos]) - 0.5 * log(2 * pi * y[pos])
  list(
    terms = function(eta) {
      mu <- exp(eta)
      weighted(w, own - bd0(y, mu, y - mu, eta))
    },
    derivs = function(eta) {
      mu <- weighted(w, exp(eta))
      list(d1 = w * y - mu, d2 = -mu, d3 = -mu)
    },
    param = NULL)
}

binomial_terms <- function(s, m, w) {
  f <- m - s
  inner <- s > 0 & f > 0
  own <- numeric(length(s))
  own[inner] <- stirlerr(m[inner]) - stirlerr(s[inner]) - stirlerr(f[inner]) +
    0.5 * log(m[inner] / (2 * pi * s[inner] * f[inner]))
  full <- which(f == 0 & s > 0)
  empty <- which(s == 0)
  inner <- which(inner)
  list(
    terms = function(eta) {
      l <- own
      l[empty] <- -m[empty] * log1pexp(eta[empty])
      l[full] <- -m[full] * log1pexp(-eta[full])
      e <- eta[inner]
      mi <- m[inner]
      p <- stats::plogis(e)
      q <- stats::plogis(-e)
      si <- s[inner]
      fi <- f[inner]
      # s - m p = s q - f p = -(f - m q), each side's difference from both
      # shares, which keep their digits where the other is near 1.
      d <- si * q - fi * p
      l[inner] <- l[inner] - bd0(si, mi * p, d, log(mi) - log1pexp(-e)) -
        bd0(fi, mi * q, -d, log(mi) - log1pexp(e))
      weighted(w, l)
    },
    derivs = function(eta) {
      p <- stats::plogis(eta)
      q <- stats::plogis(-eta)
      v <- w * m * p * q
      # s q - f p, not s - m p: with p near 1 the latter is left with m
      # times p's rounding, which at 1e15 trials outweighs the failures.
      list(d1 = w * (s * q - f * p), d2 = -v, d3 = -v * (q - p))
    },
    param = NULL)
}

nbinomial_terms <- function(y, w, size) {
  pos <- y > 0
  n <- y + size
  own <- numeric(length(y))
  yp <- y[pos]
  own[pos] <- -stirlerr(yp) - 0.5 * log(2 * pi * yp) -
    (stirlerr(size) - stirlerr(n[pos]) + 0.5 * log1p(yp / size))
  # The size derivative's part that is y's alone.
  step <- numeric(length(y))
  step[pos] <- digamma_step(yp, size)
  zero <- which(!pos)
  pos <- which(pos)
  list(
    terms = function(eta) {
      mu <- exp(eta)
      s <- nb_shares(mu, size)
      l <- own
      l[zero] <- -size * log1p(mu[zero] / size)
      p <- s$p[pos]
      q <- s$q[pos]
      ny <- n[pos]
      delta <- (y[pos] - mu[pos]) * p
      # bd0() evaluates its log_M (log n q, log n p) only where it needs it.
      log_p <- -log1p(mu[pos] / size)
      l[pos] <- own[pos] - bd0(y[pos], ny * q, delta, log(ny) + eta[pos] - log(size) + log_p) -
        bd0(rep(size, length(pos)), ny * p, -delta, log(ny) + log_p)
      weighted(w, l)
    },
    derivs = function(eta) {
      s <- nb_shares(exp(eta), size)
      v <- w * (y + size) * s$p * s$q
      list(d1 = w * (y * s$p - size * s$q), d2 = -v, d3 = -v * (s$p - s$q))
    },
    param = function(eta) {
      mu <- exp(eta)
      s <- nb_shares(mu, size)
      k_mu <- size + mu
      list(d0 = weighted(w, step + log1pmx((y - mu) / k_mu, (y + size) / k_mu)),
           d1 = weighted(w, (y - mu) * s$q / k_mu),
           d2 = weighted(w, s$q / k_mu * (s$p * (y - 2 * mu) - s$q * y)))
    })
}

# The shares p = k / (k + mu) and q = mu / (k + mu) of the negative binomial
# of size k, each to a few units of rounding: neither is taken as one minus
# the other, which keeps no digits of the smaller one, nor from
# plogis(eta - log(k)), whose argument carries the rounding of log(k) (690
# times 1.1e-16 at k = 1e300).
nb_shares <- function(mu, size) list(p = 1 / (1 + mu / size), q = 1 / (1 + size / mu))

gaussian_terms <- function(y, w, precision) {
  keep <- w > 0
  constant <- sum(0.5 * (log(w[keep] * precision) - log(2 * pi)))
  list(
    terms = function(eta) -0.5 * w * precision * (y - eta)^2 +
      ifelse(keep, 0.5 * (log(pmax(w, 1e-300) * precision) - log(2 * pi)), 0),
    derivs = function(eta) {
      list(d1 = w * precision * (y - eta), d2 = -w * precision + 0 * eta, d3 = 0 * eta)
    },
    param = function(eta) {
      list(d0 = ifelse(keep, 0.5 / precision, 0) - 0.5 * w * (y - eta)^2,
           d1 = w * (y - eta), d2 = -w + 0 * eta)
    })
}

# A user's family: its functions are called with the observed y and eta and
# their answers checked, so that a fault in them is named, not propagated.
# Weights multiply each observation's log-likelihood, and so its
# derivatives, as for the built-in families.
user_terms <- function(fam, y, w, h, call) {
  t <- length(y)
  # The shapes of d1, d2, d3: t, t x h x h, t x h x h x h (vectors for h = 1).
  shapes <- list(d1 = c(t, h), d2 = c(t, h, h), d3 = c(t, h, h, h))
  well_shaped <- function(v, k) is.numeric(v) && length(v) == prod(shapes[[k]]) &&
    (h == 1L || identical(as.integer(dim(v)), as.integer(shapes[[k]])))
  list(
    terms = function(eta) {
      v <- fam$loglik(y, eta)
      if (!is.numeric(v) || length(v) != t)
        raise("user_family_shape", "loglik", fam$name, t, call = call)
      weighted(w, as.double(v))
    },
    derivs = function(eta) {
      d <- fam$derivatives(y, eta)
      if (!is.list(d) || !all(c("d1", "d2", "d3") %in% names(d)) ||
          !all(vapply(c("d1", "d2", "d3"), function(k) well_shaped(d[[k]], k), NA)))
        if (h == 1L) raise("user_family_shape", "derivatives", fam$name, t, call = call)
        else raise("user_family_shape_local", "derivatives", fam$name, t, h, call = call)
      # The first dimension is the observations', so w recycles along it.
      d <- lapply(d[c("d1", "d2", "d3")], function(v) {
        storage.mode(v) <- "double"
        weighted(w, v)
      })
      if (!all(is.finite(unlist(d, use.names = FALSE))))
        raise("user_family_finite", fam$name, call = call)
      d
    },
    param = NULL)
}
