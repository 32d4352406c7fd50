## The standard priors: loggamma(), logitbeta(), normal_prior() and user_prior().
#
# Densities of the internal parameter with their Jacobians, in closed form;
# logitbeta() takes log(phi) and log(1 - phi) from plogis(log.p = TRUE), which
# neither underflow nor cancel as theta -> -Inf or +Inf.

# tau ~ Gamma(shape, rate) on theta = log tau: rate^shape / Gamma(shape)
# exp(shape theta - rate exp(theta)).
loggamma <- function(shape = 1, rate = 5e-05) {
  call <- sys.call()
  meaning <- "loggamma(shape, rate) puts a Gamma(shape, rate) prior on the precision"
  shape <- check_prior_positive(shape, "shape", meaning, call)
  rate <- check_prior_positive(rate, "rate", meaning, call)
  constant <- shape * log(rate) - lgamma(shape)
  new_prior("loggamma", list(shape = shape, rate = rate), kind = "log_precision",
            log_density = function(theta, context) constant + shape * theta - rate * exp(theta),
            gradient = function(theta, context) shape - rate * exp(theta))
}

# phi ~ Beta(a, b) on theta = logit phi: phi^a (1 - phi)^b / B(a, b).
logitbeta <- function(a = 1, b = 1) {
  call <- sys.call()
  meaning <- "logitbeta(a, b) puts a Beta(a, b) prior on the mixing parameter"
  a <- check_prior_positive(a, "a", meaning, call)
  b <- check_prior_positive(b, "b", meaning, call)
  constant <- -lbeta(a, b)
  new_prior("logitbeta", list(a = a, b = b), kind = "logit_mixing",
            log_density = function(theta, context)
              constant + a * stats::plogis(theta, log.p = TRUE) +
                b * stats::plogis(-theta, log.p = TRUE),
            gradient = function(theta, context) a * stats::plogis(-theta) - b * stats::plogis(theta))
}

# A normal density of the internal value itself, on any scale.
normal_prior <- function(mean = 0, sd = 1) {
  call <- sys.call()
  meaning <- "normal_prior(mean, sd) is a normal density of the internal value"
  mean <- check_prior_finite(mean, "mean", meaning, call)
  sd <- check_prior_positive(sd, "sd", meaning, call)
  new_prior("normal_prior", list(mean = mean, sd = sd), kind = "any",
            log_density = function(theta, context) stats::dnorm(theta, mean, sd, log = TRUE),
            gradient = function(theta, context) -(theta - mean) / sd^2)
}

# The central differences' step, relative to max(1, |theta|): the cube root
# of the machine epsilon balances their truncation error (of order h^2) with
# the rounding of the two values (of order epsilon / h), for a relative error
# of about 1e-10 on a smooth density.
USER_PRIOR_STEP <- .Machine$double.eps^(1 / 3)

user_prior <- function(log_density, gradient = NULL) {
  call <- sys.call()
  meaning <- paste("user_prior(log_density, gradient) takes functions of the internal value",
                   "theta: its log density and, or NULL for central differences, its derivative")
  if (missing(log_density)) raise("missing", "log_density", meaning, call = call)
  if (!is.function(log_density)) raise("prior_function", "log_density", meaning, call = call)
  if (!is.null(gradient) && !is.function(gradient))
    raise("prior_function", "gradient", meaning, call = call)
  value_at <- function(theta)
    user_prior_value(log_density(theta), theta, "log_density", "a single number (not NaN or +Inf) at every theta", finite = FALSE)
  slope_at <- if (!is.null(gradient)) {
    function(theta) user_prior_value(gradient(theta), theta, "gradient", "a single finite number at every theta")
  } else {
    function(theta) {
      h <- USER_PRIOR_STEP * max(1, abs(theta))
      user_prior_value((value_at(theta + h) - value_at(theta - h)) / (2 * h), theta,
                       "log_density", paste(
                         "finite values a small step either side of theta, for central",
                         "differences (or pass its derivative as 'gradient')"))
    }
  }
  new_prior("user_prior", list(log_density = log_density, gradient = gradient), kind = "any",
            log_density = function(theta, context) value_at(theta),
            gradient = function(theta, context) slope_at(theta))
}

# A user's function's value, refused where no optimiser could use it: a
# log density may be -Inf (a support narrower than the real line), never
# NaN or +Inf; a gradient must be finite.
user_prior_value <- function(value, theta, fun, what, finite = TRUE) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    (if (finite) is.finite(value) else value < Inf)
  if (!ok) raise("user_prior_value", fun, what, format(theta, digits = 6),
                 if (is.numeric(value) && length(value) == 1L) format(value) else
                   sprintf("an object of length %d", length(value)))
  as.double(value)
}
