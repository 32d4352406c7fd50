## CLASS: "lgm_prior": its one constructor, validator, argument checks, format() and print().
#
# A prior is a density of a hyperparameter on its internal scale (log
# precision, logit mixing, ...), Jacobian included, with its exact gradient.
# Densities whose constants depend on the model (pc_phi() on the graph,
# pc_matern() on the domain's dimension) read them from a context that the
# component supplies when the density is evaluated; 'needs' names the fields
# they read, so that lgm() can check a component offers them before a fit.

# The internal scales a prior can be a density on; "any" fits every one.
PRIOR_KINDS <- c("log_precision", "logit_mixing", "ar1_correlation", "matern", "any")

# The context fields a prior may need.
PRIOR_NEEDS <- c("icar", "lattice")

new_prior <- function(name, arguments, dimension = 1L, kind, log_density, gradient,
                      needs = character()) {
  p <- structure(list(name = name, arguments = arguments, dimension = as.integer(dimension),
                      kind = kind, log_density = log_density, gradient = gradient,
                      needs = needs),
                 class = "lgm_prior")
  validate_prior(p)
}

# The invariants lgm() relies on; a fault here is the package's own.
validate_prior <- function(p) {
  two_arguments <- function(f) is.function(f) && length(formals(f)) >= 2L
  stopifnot(
    is.list(p), inherits(p, "lgm_prior"),
    is.character(p$name), length(p$name) == 1L, !is.na(p$name), nzchar(p$name),
    is.list(p$arguments), length(p$arguments) == 0L || !is.null(names(p$arguments)),
    is.integer(p$dimension), length(p$dimension) == 1L, !is.na(p$dimension), p$dimension >= 1L,
    is.character(p$kind), length(p$kind) == 1L, p$kind %in% PRIOR_KINDS,
    two_arguments(p$log_density), two_arguments(p$gradient),
    is.character(p$needs), all(p$needs %in% PRIOR_NEEDS), !anyDuplicated(p$needs))
  p
}

# ---- Argument checks of the constructors ----------------------------------------
# Each takes the value, the user's name for it, what the constructor does with
# it (completing the message, so that it says what to give) and the
# constructor's call.

is_number <- function(value)
  is.numeric(value) && length(value) == 1L && is.null(dim(value)) && !is.na(value)

check_prior_positive <- function(value, arg, meaning, call = sys.call(-1)) {
  if (!is_number(value) || !is.finite(value) || value <= 0)
    raise("prior_positive", arg, meaning, call = call)
  as.double(value)
}

check_prior_probability <- function(value, arg, meaning, call = sys.call(-1)) {
  if (!is_number(value) || value <= 0 || value >= 1)
    raise("prior_probability", arg, meaning, call = call)
  as.double(value)
}

check_prior_finite <- function(value, arg, meaning, call = sys.call(-1)) {
  if (!is_number(value) || !is.finite(value)) raise("prior_finite", arg, meaning, call = call)
  as.double(value)
}

# A context field that a prior needs, fetched where the density is evaluated.
prior_context <- function(context, field, prior) {
  f <- context[[field]]
  if (!is.function(f)) raise("prior_context", prior, field)
  f()
}

# ---- print() ------------------------------------------------------------------

print.lgm_prior <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# One line: what the prior is on, and what its arguments state.
format.lgm_prior <- function(x, ...) {
  p <- x
  a <- p$arguments
  n <- function(v) format(signif(v, 4))
  switch(p$name,
    pc_prec = sprintf("PC prior on a precision: P(sigma > %s) = %s", n(a$u), n(a$alpha)),
    pc_phi = sprintf("PC prior on a BYM2 mixing parameter: P(phi < %s) = %s", n(a$u), n(a$alpha)),
    pc_cor0 = sprintf("PC prior on a correlation (base model rho = 0): P(|rho| > %s) = %s",
                      n(a$u), n(a$alpha)),
    pc_matern = sprintf("PC prior on a Matern field: P(range < %s) = %s, P(sd > %s) = %s",
                        n(a$range), n(a$alpha_range), n(a$sd), n(a$alpha_sd)),
    loggamma = sprintf("Log-gamma prior on a log precision: precision ~ Gamma(shape = %s, rate = %s)",
                       n(a$shape), n(a$rate)),
    logitbeta = sprintf("Logit-beta prior on a logit mixing parameter: phi ~ Beta(%s, %s)",
                        n(a$a), n(a$b)),
    normal_prior = sprintf("Normal prior on the internal scale: N(mean = %s, sd = %s)",
                           n(a$mean), n(a$sd)),
    user_prior = sprintf("User prior on the internal scale, gradient %s",
                         if (is.null(a$gradient)) "by central differences" else "given"),
    sprintf("Prior \"%s\" of dimension %d on the %s scale", p$name, p$dimension, p$kind))
}
