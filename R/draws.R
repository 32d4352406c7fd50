# Draws from the model a "selinv" object describes: simulate(), with a mean
# or the canonical form's b, and under constraints A x = e.
#
# Without constraints x = mu + P'L^-T z, z standard normal: one triangular
# solve per draw. Under constraints the route of constraints.R gives
# x = P y with y of precision Q_FF + C'C, C = S^1/2 G; y is drawn by
# conditioning an unconstrained draw y0 ~ N(0, Sigma_FF) on C y + u = 0,
# u ~ N(0, I_k):
#
#   y = y0 - V S^1/2 (I + S^1/2 H S^1/2)^-1 (S^1/2 G y0 + u),
#
# exact for intrinsic models (S singular) as for proper ones, and
# A x = A_F y - (A N) G y = 0 to rounding. The constraint values e and a
# mean move the draws by the conditional mean E[x | A x = e] (constrained_mode()).
#
# Draws are made in blocks of at most WORK_BLOCK / n, so that the working
# matrices hold at most WORK_BLOCK doubles (8 MiB) beside the result.

simulate.selinv <- function(object, nsim = 1, seed = NULL, mean = NULL, b = NULL, e = NULL, ...) {
  call <- sys.call()
  call[[1L]] <- quote(simulate)
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  check_selinv(object, "object", call = call)
  # A finite count too large to hold is a cap; Inf is no count at all.
  if (is.numeric(nsim) && length(nsim) == 1L && isTRUE(nsim >= 1) && is.finite(nsim))
    check_draws_fit(nsim, object$dimension, call)
  nsim <- check_count(nsim, "nsim", call = call)
  check_seed(seed, "seed", call = call)
  # A coordinate the constraints fix gets its exact value: its deviation in
  # every draw is an exact zero.
  centre <- model_centre(object, mean, b, e, call)$centre
  # The seed as stats' methods handle it: the state before the draws is kept
  # in attribute "seed", and a given seed leaves the caller's stream as it was.
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  n <- object$dimension
  draws <- matrix(0, n, nsim)
  draw <- zero_mean_drawer(object)
  block <- max(1L, floor(WORK_BLOCK / n))
  for (start in seq.int(1L, nsim, by = block)) {
    cols <- start:min(nsim, start + block - 1L)
    draws[, cols] <- draw(length(cols)) + centre
  }
  out <- as.data.frame(draws)
  names(out) <- paste0("sim_", seq_len(nsim))
  # Row names must be unique in a data frame: names that repeat stay out.
  if (!is.null(object$names) && !anyDuplicated(object$names)) row.names(out) <- object$names
  attr(out, "seed") <- state
  out
}

# A function of 'count' that draws count times from the zero-mean model
# (n x count); what all blocks share is made once.
zero_mean_drawer <- function(s) {
  coord <- factor_order(s$position)
  Lt <- Matrix::t(factor_matrix(s))
  n <- s$dimension
  if (!is.null(s$constraints)) {
    cond <- conditioning_parts(s)
    root <- psd_sqrt(cond$S)
    inner <- diag(nrow(root)) + root %*% cond$H %*% root
  }
  function(count) {
    z <- matrix(stats::rnorm(length(coord) * count), length(coord))
    y <- matrix(0, n, count)
    y[coord, ] <- as.matrix(Matrix::solve(Lt, z))
    if (is.null(s$constraints)) return(y)
    u <- matrix(stats::rnorm(nrow(root) * count), nrow(root))
    y <- y - cond$V %*% (root %*% solve(inner, root %*% (cond$G %*% y) + u))
    y - cond$N %*% (cond$G %*% y)
  }
}


# The most values one result of simulate() may hold: 2^31 - 1 doubles are
# 16 GiB, more than the memory of the machines this runs on, and R's
# matrices index their columns by integers beyond it.
MAX_DRAW_VALUES <- 2^31 - 1

# Draws that would not fit are refused before anything is allocated.
check_draws_fit <- function(nsim, n, call) {
  if (as.double(nsim) * n > MAX_DRAW_VALUES)
    cap_error("draws_too_many", "nsim", fmt_count(nsim), fmt_count(n), fmt_count(as.double(nsim) * n),
              fmt_count(MAX_DRAW_VALUES), call = call)
}
