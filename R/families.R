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

poisson_terms <- function(y, w) {
  constant <- -w * lgamma(y + 1)
  list(
    terms = function(eta) w * (y * eta - exp(eta)) + constant,
    derivs = function(eta) {
      mu <- w * exp(eta)
      list(d1 = w * y - mu, d2 = -mu, d3 = -mu)
    },
    param = NULL)
}

binomial_terms <- function(s, m, w) {
  constant <- lchoose(m, s)
  list(
    terms = function(eta) w * (s * eta - m * log1pexp(eta) + constant),
    derivs = function(eta) {
      p <- stats::plogis(eta)
      q <- stats::plogis(-eta)
      v <- w * m * p * q
      list(d1 = w * (s - m * p), d2 = -v, d3 = -v * (q - p))
    },
    param = NULL)
}

nbinomial_terms <- function(y, w, size) {
  constant <- w * (lgamma(y + size) - lgamma(size) - lgamma(y + 1) + size * log(size))
  list(
    terms = function(eta) w * (y * eta - (y + size) * log_size_plus_mu(size, eta)) + constant,
    derivs = function(eta) {
      q <- nb_share(size, eta)
      v <- w * (y + size) * q * (1 - q)
      list(d1 = w * (y - (y + size) * q), d2 = -v, d3 = -v * (1 - 2 * q))
    },
    param = function(eta) {
      q <- nb_share(size, eta)
      u <- q * (1 - q) / size
      list(d0 = w * (digamma(y + size) - digamma(size) + log(size) + 1 -
                       log_size_plus_mu(size, eta) - (y + size) * (1 - q) / size),
           d1 = w * (-q + (y + size) * u),
           d2 = w * (-q * (1 - q) + (y + size) * (1 - 2 * q) * u))
    })
}

# log(size + exp(eta)) and mu / (size + mu), without overflow.
log_size_plus_mu <- function(size, eta) log(size) + log1pexp(eta - log(size))
nb_share <- function(size, eta) stats::plogis(eta - log(size))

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
      w * as.double(v)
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
        v * w
      })
      if (!all(is.finite(unlist(d, use.names = FALSE))))
        raise("user_family_finite", fam$name, call = call)
      d
    },
    param = NULL)
}
