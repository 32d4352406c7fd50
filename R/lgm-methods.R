## METHODS FOR GENERICS: print, summary, logLik, nobs, coef, simulate,
## plot (class "lgm"). The posterior summaries of latent quantities
## (latent_summary(), fitted(), predict(), the marginals) are in
## lgm-results.R.

print.lgm <- function(x, ...) {
  cat(sprintf("Latent Gaussian model: %s observations (%s), %s latent variables, %d %s\n",
              fmt_count(x$laplace$nobs), x$family, fmt_count(x$model$field$n),
              length(x$theta), plural(length(x$theta), "hyperparameter")))
  cat(sprintf("  %s\n", deparse1(x$formula)))
  cat("Fixed effects:\n")
  print(x$fixed, digits = 4)
  if (length(x$theta)) {
    cat("Hyperparameters (internal scale):\n")
    print(x$hyper, digits = 4)
  }
  cat(sprintf("Log marginal likelihood: %s (%s, %d %s)\n", format(x$loglik, digits = 10),
              design_label(x$hyper_kind), nrow(x$design$theta), plural(nrow(x$design$theta), "point")))
  invisible(x)
}

design_label <- function(kind) switch(kind, eb = "empirical Bayes: the mode of theta",
                                      grid = "a grid over theta", ccd = "a central composite design over theta")

summary.lgm <- function(object, ...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  structure(list(call = object$call, formula = object$formula, family = object$family,
                 fixed = object$fixed, hyper = object$hyper, hyper_user = object$hyper_user,
                 loglik = object$loglik, nobs = object$laplace$nobs, latent = object$model$field$n,
                 design = object$hyper_kind, points = nrow(object$design$theta),
                 skipped = object$design$skipped, skipped_weight = object$design$skipped_weight,
                 latent_kind = object$latent,
                 evaluations = object$evaluations, seconds = object$seconds),
            class = "summary.lgm")
}

print.summary.lgm <- function(x, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n%s observations (%s family), %s latent variables\n", fmt_count(x$nobs), x$family,
              fmt_count(x$latent)))
  cat("\nFixed effects:\n")
  print(x$fixed, digits = 4)
  if (nrow(x$hyper)) {
    cat("\nHyperparameters, internal scale:\n")
    print(x$hyper, digits = 4)
    cat("\nHyperparameters, user scale:\n")
    print(x$hyper_user, digits = 4)
  }
  cat(sprintf("\nDesign: %s, %d %s%s; latent marginals %s; %d Laplace %s in %.2f s\n",
              design_label(x$design), x$points, plural(x$points, "point"),
              if (x$skipped) sprintf(" (%d skipped in its tail, where a Gaussian posterior has %.2g of its weight)",
                                     x$skipped, x$skipped_weight) else "",
              if (x$latent_kind == "corrected") "skewness-corrected" else "Gaussian",
              x$evaluations, plural(x$evaluations, "evaluation"), x$seconds))
  cat(sprintf("Log marginal likelihood: %s\n", format(x$loglik, digits = 10)))
  invisible(x)
}

# The hyperparameters on the user scale under a Gaussian posterior of
# theta: quantiles through each parameter's monotone map, the mean and sd
# from Gauss-Hermite quadrature of the map over theta's marginal.
gaussian_user_scale <- function(h, hyper) {
  if (!nrow(h)) return(h)
  user <- hyper$user
  qcols <- setdiff(names(h), c("mean", "sd"))
  rows <- lapply(seq_len(nrow(h)), function(j) {
    f <- user[[j]]$from_internal
    m <- gauss_hermite_moments(f, h$mean[j], h$sd[j])
    c(mean = m[["mean"]], sd = m[["sd"]], stats::setNames(f(unlist(h[j, qcols])), qcols))
  })
  out <- as.data.frame(do.call(rbind, rows), optional = TRUE)
  names(out) <- c("mean", "sd", qcols)
  row.names(out) <- paste0(sub(":.*$", ":", row.names(h)),
                           vapply(user, `[[`, "", "name"))
  out
}

# E f(Z) and sd f(Z) for Z ~ N(mean, sd^2), by 40-point Gauss-Hermite
# quadrature: exact to rounding for the smooth maps used here (exp,
# plogis) over the few sd that carry the mass.
gauss_hermite_moments <- function(f, mean, sd) {
  gh <- gauss_hermite_nodes()
  v <- f(mean + sd * gh$x)
  m <- sum(gh$w * v)
  c(mean = m, sd = sqrt(max(0, sum(gh$w * (v - m)^2))))
}

GAUSS_HERMITE_POINTS <- 40L

# Nodes and weights for E g(Z), Z standard normal (probabilists' form), from
# the Golub-Welsch eigenproblem of the Hermite recurrence.
gauss_hermite_nodes <- function(k = GAUSS_HERMITE_POINTS) {
  J <- matrix(0, k, k)
  off <- sqrt(seq_len(k - 1L))
  J[cbind(1:(k - 1L), 2:k)] <- off
  J[cbind(2:k, 1:(k - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = e$vectors[1L, ]^2)
}

logLik.lgm <- function(object, ...) {
  structure(object$loglik, df = length(object$theta), nobs = object$laplace$nobs, class = "logLik")
}

nobs.lgm <- function(object, ...) object$laplace$nobs

coef.lgm <- function(object, ...) stats::setNames(object$fixed$mean, row.names(object$fixed))


# Joint draws: theta drawn from the design by its weights, the latent field
# given theta from that point's Gaussian approximation (centred on its
# mode). Columns sim_1, ...; attribute "theta" holds each draw's theta.
simulate.lgm <- function(object, nsim = 1, seed = NULL, ...) {
  call <- sys.call()
  call[[1L]] <- quote(simulate)
  refuse_dots(match.call(expand.dots = FALSE)$..., "", call = call)
  nsim <- check_count(nsim, "nsim", call = call)
  check_seed(seed, "seed", call = call)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (!is.null(seed)) {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
  }
  design <- object$design
  K <- length(design$weight)
  point <- if (K == 1L) rep(1L, nsim) else sample.int(K, nsim, replace = TRUE, prob = design$weight)
  n <- object$model$field$n
  draws <- matrix(0, n, nsim)
  for (k in unique(point)) {
    cols <- which(point == k)
    draws[, cols] <- as.matrix(simulate(design$evaluations[[k]]$fit, nsim = length(cols)))
  }
  out <- as.data.frame(draws)
  names(out) <- paste0("sim_", seq_len(nsim))
  if (!anyDuplicated(object$model$field$names)) row.names(out) <- object$model$field$names
  attr(out, "theta") <- design$theta[point, , drop = FALSE]
  out
}

# The hyperparameters' posterior densities (internal scale) with their
# priors' densities, one panel each.
plot.lgm <- function(x, ...) {
  marg <- hyper_marginals(x)
  names <- unique(marg$hyperparameter)
  if (!length(names)) return(invisible(x))
  old <- graphics::par(mfrow = c(1L, length(names)))
  on.exit(graphics::par(old))
  for (nm in names) {
    m <- marg[marg$hyperparameter == nm, ]
    top <- max(c(m$density, m$prior), na.rm = TRUE)
    graphics::plot(m$x, m$density, type = "l", lwd = 2, ylim = c(0, top * 1.05),
                   xlab = sprintf("%s (internal scale)", nm), ylab = "density", main = nm, ...)
    if (any(is.finite(m$prior))) graphics::lines(m$x, m$prior, lty = 2, col = "grey40")
  }
  graphics::legend("topright", c("posterior", "prior"), lty = c(1, 2), col = c("black", "grey40"),
                   bty = "n")
  invisible(x)
}
