## The design over theta: the points at which lgm() integrates the
## hyperparameters out, with their weights.
##
## Around the mode theta^ with covariance Sigma = (-H)^-1 = V Lambda V', a
## point is given in the standardised scale z and mapped to
##
##   theta(z) = theta^ + V Lambda^(1/2) (s(z) * z),
##
## where s(z)_j is the scaling of axis j on z_j's side: the step-out
## measures the log posterior at z = +-2 on each axis, and a side where it
## drops by d instead of the Gaussian's 2 is stretched by s = sqrt(2 / d),
## so that the design follows a skewed posterior (the side of a heavy tail
## is longer).
##
## "grid": the points of the lattice STEP * Z^p (in z) reached from the
## mode through points whose log posterior lies within DROP of the mode's;
## each weighs its posterior density times the volume it stands for.
## "ccd": a central composite design: the centre, the 2^p corners of a
## (fractional, resolution V or more) factorial at radius f sqrt(p) and the
## 2p axial points at the same radius; its weights make the integral of a
## Gaussian and of its second moments exact (the correction of the
## points' spacing):
##
##   vol_0 = (1 - 1/f^2) / phi_p(0),  vol_k = 1 / (N f^2 phi_p(r))  (N points at radius r),
##
## with phi_p the standard normal density in p dimensions.
## "auto": the grid up to GRID_DIMENSION hyperparameters, the CCD above.
##
## In every design the log marginal likelihood is
##   log p(y) = log sum_k vol_k exp(lp_k) + log det(V Lambda^(1/2) S_k),
## lp_k the log posterior (Laplace value plus log prior) at point k.

GRID_DIMENSION <- 2L
# Grid spacing in z and how far it reaches. A step of one sd sums a
# Gaussian's mass and first two moments to about 1e-8 (the error of the
# trapezoidal rule on a smooth, rapidly decaying integrand), so the step
# is no limit; the reach is. Stopping where the log posterior has dropped
# by DROP leaves out the mass beyond sqrt(2 DROP) sd: in two dimensions
# exp(-DROP) of the mass and (DROP + 1) exp(-DROP) of each variance, so a
# drop of 7 keeps each sd to 0.4 % and log p(y) to 0.001.
GRID_STEP <- 1
GRID_DROP <- 7
# The CCD's radius factor: f = 1.1 puts its points just outside one sd
# sqrt(p), where a posterior's curvature is measured but not its tails.
CCD_RADIUS <- 1.1
# The step-out measures each side at this distance in z.
STEP_OUT <- 2
# A design point this close to the mode (in z) where the Laplace
# approximation fails is an error, not a point left out: a Gaussian
# posterior puts over a third of its mass within it.
NEAR_MODE <- 1.5

format_theta <- function(theta, names)
  paste0("c(", paste0("\"", names, "\" = ", format(theta, digits = 6), collapse = ", "), ")")

design_kind <- function(hyper, p) {
  if (hyper != "auto") return(hyper)
  if (p <= GRID_DIMENSION) "grid" else "ccd"
}

# The design's points in theta, their log posteriors and normalised
# weights, and log p(y). 'evaluate(theta)' returns the log posterior at
# theta (value) and the evaluation itself, or NULL where the Laplace
# approximation fails.
theta_design <- function(kind, mode, evaluate_all, call) {
  theta0 <- mode$theta
  p <- length(theta0)
  lp0 <- mode$evaluation$value
  Sigma <- solve(-mode$hessian)
  eig <- eigen((Sigma + t(Sigma)) / 2, symmetric = TRUE)
  root <- eig$vectors %*% diag(sqrt(eig$values), p)
  to_theta <- function(z, s) as.vector(theta0 + root %*% (z * s))
  # The step-out: each axis, each side.
  axes <- rbind(diag(STEP_OUT, p), diag(-STEP_OUT, p))
  out <- evaluate_all(lapply(seq_len(2L * p), function(k) to_theta(axes[k, ], rep(1, p))))
  drop <- lp0 - vapply(out, function(e) if (is.null(e)) -Inf else e$value, 0)
  scale <- matrix(sqrt(STEP_OUT^2 / 2 / pmax(drop, STEP_OUT^2 / 2 / 25)), p, 2L,
                  dimnames = list(names(theta0), c("plus", "minus")))
  # A side that does not drop at all is not a posterior's tail: the
  # posterior is flat or improper along it.
  flat <- which(!is.finite(drop) | drop <= 0)
  if (length(flat)) {
    j <- ((flat[1L] - 1L) %% p) + 1L
    lean <- names(theta0)[which.max(abs(eig$vectors[, j]))]
    quorvane_error(message_text("lgm_flat_posterior", lean), class = "quorvane_convergence_error",
                   call = call)
  }
  side_scale <- function(z) ifelse(z > 0, scale[, "plus"], ifelse(z < 0, scale[, "minus"],
                                                                  (scale[, "plus"] + scale[, "minus"]) / 2))
  pts <- if (kind == "grid") grid_points(p, to_theta, side_scale, lp0, evaluate_all)
         else ccd_points(p, to_theta, side_scale, evaluate_all)
  keep <- !vapply(pts$evaluations, is.null, NA)
  # A point where the Laplace approximation fails is skipped where it lies
  # in the design's tail, with the share of the weight a Gaussian posterior
  # would give it; near the mode it would carry too much to leave out.
  failed <- which(!keep)
  radius <- sqrt(rowSums(pts$z^2))
  gauss <- exp(pts$log_volume - radius^2 / 2)
  if (length(failed) && min(radius[failed]) <= NEAR_MODE) {
    k <- failed[which.min(radius[failed])]
    quorvane_error(message_text("lgm_design_failed", format_theta(to_theta(pts$z[k, ], side_scale(pts$z[k, ])),
                                                                  names(theta0))),
                   class = "quorvane_convergence_error", call = call)
  }
  skipped_weight <- sum(gauss[failed]) / sum(gauss)
  lp <- vapply(pts$evaluations[keep], `[[`, 0, "value")
  logvol <- pts$log_volume[keep] + sum(log(eig$values)) / 2 +
    apply(pts$z[keep, , drop = FALSE], 1L, function(z) sum(log(side_scale(z))))
  a <- lp + logvol
  top <- max(a)
  w <- exp(a - top)
  log_ml <- top + log(sum(w))
  skipped <- sum(!keep)
  thetas <- t(vapply(pts$evaluations[keep], function(e) e$theta, theta0))
  if (p == 1L) thetas <- matrix(thetas, ncol = 1L)
  colnames(thetas) <- names(theta0)
  # Each grid point's cell, projected on each hyperparameter: the sd of
  # the cell's extent there (a uniform spread over the cell), which a
  # hyperparameter's marginal takes as its kernel's.
  spread <- NULL
  if (!is.null(pts$width)) {
    zk <- pts$z[keep, , drop = FALSE]
    wk <- pts$width[keep, , drop = FALSE]
    spread <- t(vapply(seq_len(nrow(zk)), function(i) {
      cell <- root %*% diag(side_scale(zk[i, ]) * wk[i, ], p)
      sqrt(rowSums(cell^2) / 12)
    }, numeric(p)))
    if (p == 1L) spread <- matrix(spread, ncol = 1L)
  }
  list(kind = kind, theta = thetas, z = pts$z[keep, , drop = FALSE], log_posterior = lp,
       weight = w / sum(w), log_volume = logvol, log_ml = log_ml, spread = spread,
       evaluations = pts$evaluations[keep], scale = scale, root = root, skipped = skipped,
       skipped_weight = skipped_weight)
}

# Grid points: a breadth-first search of a lattice of indices from the
# origin, keeping every point within GRID_DROP of the mode's log posterior
# and searching on from those only. Index k of an axis stands at z(k) = k
# within GRID_BODY of the mode and at steps growing by GRID_GROWTH beyond,
# so that a heavy tail (a mixing parameter's, whose log posterior falls by
# a few units over tens of sd) is followed to its drop in a few points
# instead of one per sd; each point stands for the volume between its
# neighbours' midpoints.
GRID_BODY <- 3
GRID_GROWTH <- 1.5

grid_node <- function(k) {
  a <- abs(k)
  ifelse(a <= GRID_BODY, k,
         sign(k) * (GRID_BODY + (GRID_GROWTH^(a - GRID_BODY) - 1) / (GRID_GROWTH - 1))) * GRID_STEP
}

grid_points <- function(p, to_theta, side_scale, lp0, evaluate_all) {
  key <- function(k) paste(k, collapse = ",")
  seen <- new.env(parent = emptyenv())
  front <- list(integer(p))
  assign(key(integer(p)), TRUE, envir = seen)
  ks <- list()
  evs <- list()
  while (length(front)) {
    thetas <- lapply(front, function(k) {
      z <- grid_node(k)
      to_theta(z, side_scale(z))
    })
    ev <- evaluate_all(thetas)
    failed <- vapply(ev, is.null, NA)
    # A point far from the mode may not converge from the mode's fit:
    # once more from the nearest point kept so far (in index), which the
    # search's order alone decides.
    if (any(failed) && length(ks)) {
      K0 <- do.call(rbind, ks)
      near <- lapply(front[failed], function(k) {
        i <- which.min(colSums((t(K0) - k)^2))
        if (is.null(evs[[i]])) NULL else evs[[i]]$fit
      })
      ev[failed] <- evaluate_all(thetas[failed], near)
      failed <- vapply(ev, is.null, NA)
    }
    # A point is in where its density, or the mass its cell stands for, is
    # within GRID_DROP of the mode's: a heavy tail's cells widen faster
    # than its density falls, until the density's fall takes over.
    cell <- vapply(front, function(k) sum(log((grid_node(k + 1L) - grid_node(k - 1L)) / 2)), 0)
    inside <- !failed & vapply(seq_along(ev), function(i) {
      e <- ev[[i]]
      !is.null(e) && (lp0 - e$value < GRID_DROP || lp0 - e$value - cell[i] < GRID_DROP)
    }, NA)
    ks <- c(ks, front[inside | failed])
    evs <- c(evs, ev[inside | failed])
    nxt <- list()
    for (k in front[inside]) for (j in seq_len(p)) for (sgn in c(-1L, 1L)) {
      kn <- k
      kn[j] <- kn[j] + sgn
      if (!exists(key(kn), envir = seen, inherits = FALSE)) {
        assign(key(kn), TRUE, envir = seen)
        nxt[[length(nxt) + 1L]] <- kn
      }
    }
    front <- nxt
  }
  K <- do.call(rbind, ks)
  z <- grid_node(K)
  dim(z) <- dim(K)
  width <- (grid_node(K + 1L) - grid_node(K - 1L)) / 2
  dim(width) <- dim(K)
  list(z = z, evaluations = evs, log_volume = rowSums(log(width)), width = width)
}

# CCD points: the centre, a two-level factorial (full up to five
# dimensions, the half fraction with the last factor the product of the
# others above: resolution p, at least V) at radius f sqrt(p), and the
# axial points at the same radius.
ccd_points <- function(p, to_theta, side_scale, evaluate_all) {
  full <- as.matrix(expand.grid(rep(list(c(-1, 1)), if (p <= 5L) p else p - 1L)))
  if (p > 5L) full <- cbind(full, apply(full, 1L, prod))
  r <- CCD_RADIUS * sqrt(p)
  corners <- full * CCD_RADIUS
  axial <- rbind(diag(r, p), diag(-r, p))
  z <- rbind(numeric(p), unname(corners), axial)
  n_out <- nrow(z) - 1L
  log_phi <- function(rr) -p / 2 * log(2 * pi) - rr^2 / 2
  log_volume <- c(log(1 - 1 / CCD_RADIUS^2) - log_phi(0),
                  rep(-log(n_out * CCD_RADIUS^2) - log_phi(r), n_out))
  ev <- evaluate_all(lapply(seq_len(nrow(z)), function(k) to_theta(z[k, ], side_scale(z[k, ]))))
  list(z = z, evaluations = ev, log_volume = log_volume)
}
