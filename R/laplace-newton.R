# The mode of laplace()'s posterior: the start, Newton's method and its
# steps, the sweeps of nonlinear Jacobi of a cold start, and the failures of
# the iteration said by what is at fault.
#
# Newton's method on f(x) = sum_i l_i(eta_i) - 1/2 (x - mean)' Q (x - mean)
# with H = Q + A' W A, W = -l'' (clamped at zero for steps where a
# likelihood is not log-concave, so that H stays positive definite), on one
# symbolic analysis of H's pattern (laplace-structure.R). A step solves
# H d = g; under constraints it is the unconstrained step conditioned on
# A_c d = 0 through H's factor (d = d_u - Y (A_c Y)^-1 A_c d_u,
# Y = H^-1 A_c', k extra solves), or, where H is only semi-definite, the
# package's constrained route (constrained_mode()). A step is taken with a
# backtracking line search on f. Where a factorization costs more than the
# iterations of conjugate gradients predicted, the middle steps are solved
# that way (laplace-cg.R). From the prior mean, sweeps of nonlinear Jacobi
# come first (jacobi_sweeps()).
#
# Accuracy. The mode is a fixed point of the Newton map whose gradient g is
# evaluated exactly (up to rounding) at each iterate; an error in a step
# only slows convergence, so the converged mode is accurate to the
# rounding of g relative to H's conditioning. Iteration stops only after a
# step with H factored at its iterate that moves by rounding and changes f
# by rounding (control$tol), so the factor of that last step is H at the
# mode to rounding and feeds the selected inverse directly (unless the step,
# small against the largest coordinate, moved W beyond what log det H
# allows: h_stale()); or where
# factored steps wander about the mode by the rounding of g itself, within
# sqrt(tol) of it, at the iterate of the last factor. Every choice between
# the two kinds of step depends on the iterates and the factor's pattern,
# never on a clock: the same problem always takes the same steps and gives
# the same bits.

# ---- The start ----------------------------------------------------------------

laplace_start <- function(model, start, reuse, call) {
  n <- model$n
  x <- if (!is.null(start)) check_vector(start, n, model$names, "start", call = call) else
    if (length(reuse$mode) == n) reuse$mode else model$mean
  onto_constraints(model, x)
}

# The Euclidean projection onto A_c x = e, from A_c's rows normalised to
# length 1 (their Gram matrix is then as well conditioned as the rows are
# independent). A step keeps A_c x = e in exact arithmetic; in floating
# point its correction along the constraints is a difference of terms as
# large as the unconstrained step, so each iterate is projected again.
onto_constraints <- function(model, x) {
  Ac <- model$constraints
  if (is.null(Ac)) return(x)
  pr <- model$projection
  if (is.null(pr)) pr <- constraint_projection(Ac)
  r <- (as.vector(Ac %*% x) - model$e) / pr$norms
  x - as.vector(crossprod(pr$An, solve(pr$gram, r)))
}

# The projection's parts that depend on A_c alone, made once per model
# (laplace_model()): its rows' norms, the rows normalised, their Gram
# matrix.
constraint_projection <- function(Ac) {
  if (is.null(Ac)) return(NULL)
  norms <- sqrt(rowSums(Ac^2))
  An <- Ac / norms
  list(norms = norms, An = An, gram = tcrossprod(An))
}

# ---- Newton's method ----------------------------------------------------------

newton_mode <- function(model, structure, x, ctl, call, cold = FALSE) {
  structure <- with_q_values(structure, model)
  fam <- model$family
  at <- model$at
  Q <- model$Q
  mu <- model$mean
  Ac <- model$constraints
  objective <- function(x) {
    eta <- model$shape(predictor(model, x)[at])
    l <- fam$terms(eta)
    d <- x - mu
    Qd <- dense_values(Q %*% d)
    quad <- sum(d * Qd)
    lik <- sum(l)
    list(value = lik - quad / 2, scale = sum(abs(l)) + quad / 2 + 1, eta = eta, Qd = Qd, lik = lik)
  }
  current <- objective(x)
  if (!is.finite(current$value)) not_finite_at_start(model, call)
  if (cold && is.null(Ac) && is.null(model$local) && model$family_spec$kind %in% JACOBI_FAMILIES) {
    swept <- jacobi_sweeps(model, structure, x, current, objective)
    x <- swept$x
    current <- swept$current
  }
  # F: the factor of the latest H factored (or the previous fit's), the
  # preconditioner of iterative steps; F_weights: the curvature weights it
  # factored with this Q (NULL for the previous fit's, whose Q differs).
  F <- structure$factor
  F_weights <- NULL
  budget <- if (is.null(F)) NULL else iteration_budget(F, structure)
  counts <- c(factorizations = 0L, solves = 0L, products = 0L)
  # The convergence rate each preconditioner last showed (NA: not tried
  # since the factor changed).
  rates <- c(factor = NA_real_, diagonal = NA_real_)
  exact_next <- FALSE
  size <- 1
  # The last step where it changed f by rounding only (NULL otherwise):
  # what a stall at the gradient's rounding is told by.
  settled <- NULL
  stall_suspected <- FALSE
  for (it in seq_len(ctl$maxit)) {
    d <- fam$derivs(current$eta)
    if (!derivs_finite(d)) {
      if (it == 1L) not_finite_at_start(model, call)
      newton_overflow(model, call)
    }
    g <- objective_gradient(model, d, current)
    # The curvature itself where H stays positive definite with it (Newton's
    # own step, quadratic convergence); else clamped at zero.
    W <- curvature_weights(model, d, clamp = FALSE)
    H <- h_matrix(structure, W$weights)
    step <- NULL
    if (!exact_next && !W$clamped && is.null(Ac) && !is.null(budget)) {
      forcing <- min(size, MAX_FORCING)
      step <- iterative_step(H, F, g, W$weights, F_weights, model, budget, forcing, rates)
      counts[c("solves", "products")] <- counts[c("solves", "products")] + step$spent
      rates <- step$rates
      step <- if (is.null(step$d)) NULL else list(d = step$d, exact = FALSE)
    }
    clamped_step <- FALSE
    if (is.null(step)) {
      # Under constraints an H made indefinite by the curvature fails in the
      # constrained route, which takes it for a Q whose null directions the
      # constraints leave free; the clamped step tells the two apart (such a
      # Q is refused there).
      step <- if (!W$clamped) checked_newton_step(H, F, g, Ac, model, x, structure, call) else
        tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
                 quorvane_not_positive_definite_error = function(e) NULL,
                 quorvane_null_space_error = function(e) NULL)
      clamped_step <- is.null(step)
      weights <- W$weights
      if (clamped_step) {
        weights <- curvature_weights(model, d, clamp = TRUE)$weights
        H <- h_matrix(structure, weights)
        step <- checked_newton_step(H, F, g, Ac, model, x, structure, call)
      }
      if (step$factored) {
        F <- step$factor
        F_weights <- weights
        rates[["factor"]] <- NA_real_
        if (is.null(budget)) budget <- iteration_budget(F, structure)
        counts[["factorizations"]] <- counts[["factorizations"]] + 1L
      }
      counts[["solves"]] <- counts[["solves"]] + step$solves
    }
    direction <- step$d
    # The line search compares f at points of the constraints only: a
    # conditioned step leaves them by its rounding, and along the
    # constraints' normals f moves with their multipliers, so that near
    # the mode, where f is flat along the constraints, that rounding alone
    # can make the step look downhill and the search shorten every step to
    # a crawl.
    if (!is.null(Ac)) direction <- onto_constraints(model, x + direction) - x
    slope <- sum(g * direction)
    alpha <- 1
    shortest <- SHORTEST_STEP
    reach <- NULL
    repeat {
      trial_x <- x + alpha * direction
      trial <- objective(trial_x)
      tiny <- F_ROUNDING * current$scale
      if (is.finite(trial$value) && trial$value >= current$value + 1e-4 * alpha * slope - tiny) break
      alpha <- alpha / 2
      # A step that would still move a predictor by more than
      # MAX_PREDICTOR_MOVE is shortened to that move at once: where H is
      # nearly singular (a prior far weaker than the observations) a step
      # can be astronomically long, and halving alone would give up, or
      # overflow, long before it reached a sensible length.
      if (is.null(reach)) reach <- max(abs(predictor_change(model, direction)))
      if (alpha * reach > MAX_PREDICTOR_MOVE) {
        alpha <- MAX_PREDICTOR_MOVE / reach
        shortest <- alpha * SHORTEST_STEP
      }
      if (alpha < shortest) line_search_failure(model, structure, F, is.finite(trial$value), call)
    }
    if (!is.null(Ac)) {
      projected <- onto_constraints(model, trial_x)
      if (!identical(projected, trial_x)) {
        trial_x <- projected
        trial <- objective(trial_x)
      }
    }
    moved <- max(abs(trial_x - x))
    change <- abs(trial$value - current$value)
    flat <- change <= ctl$tol * trial$scale
    # Steps that f no longer tells apart (to tol, or to its rounding), each
    # about as long as the last and against it: factored at their
    # iterates, the iteration is at the rounding of the gradient around the
    # mode (towards it Newton's steps shrink quadratically; in a tail where
    # the mode is still far they keep their direction). The gradient's
    # rounding is the family's (1 - p near p = 1, say), so such an iterate
    # is as close to the mode as the family allows: taken where that is
    # within sqrt(tol), at the iterate where H was factored, with its
    # factor; refused where the gradient is lost further from it. Iterative
    # steps may swing so by their own inexactness: once they do, steps are
    # factored, to tell.
    taken <- trial_x - x
    indistinct <- change <= max(ctl$tol, F_ROUNDING) * trial$scale
    if (indistinct && !clamped_step && !is.null(settled) && sum(taken * settled$taken) < 0 &&
        moved > settled$moved / 4) {
      stall_suspected <- TRUE
      if (step$exact && settled$exact) {
        if (moved > sqrt(ctl$tol) * (1 + max(abs(x))))
          raise("laplace_stalled", format(moved / (1 + max(abs(x))), digits = 2),
                class = "quorvane_convergence_error", call = call)
        return(list(x = x, factor = F, iterations = it, counts = counts, H = H,
                    clamped_step = FALSE, structure = structure, derivs = d,
                    constrained = step$constrained, likelihood = current$lik))
      }
    }
    settled <- if (indistinct && !clamped_step) list(taken = taken, moved = moved, exact = step$exact)
    x <- trial_x
    current <- trial
    # A step that the line search cut to rounding (a predictor it cannot
    # move without overflow) moves by nothing while the gradient is still
    # large: it ends the iteration only where the full step promised no
    # gain beyond tol either (g'd, twice the gain of Newton's model, is then
    # the rounding of the gradient, and may be of either sign).
    promised <- alpha == 1 || slope <= ctl$tol * trial$scale
    converged <- promised && moved <= ctl$tol * (1 + max(abs(x))) && flat
    if (converged && step$exact) {
      at_mode <- if (!clamped_step && moved > 0) h_stale(model, W$weights, current, fam)
      return(list(x = x, factor = F, iterations = it, counts = counts, H = H,
                  clamped_step = clamped_step, structure = structure,
                  derivs = if (is.null(at_mode)) d else at_mode, stale = !is.null(at_mode),
                  constrained = step$constrained, likelihood = current$lik))
    }
    # Where the next step is predicted to move by rounding, it is taken
    # with H factored, so that it can end the iteration.
    size <- moved / (1 + max(abs(x)))
    predicted <- (if (step$exact) 0 else forcing) * size + size^2
    exact_next <- converged || stall_suspected || predicted <= CONFIRMING_STEP * ctl$tol
  }
  raise("laplace_no_convergence", ctl$maxit, class = "quorvane_convergence_error", call = call)
}

# Whether H, factored at the iterate before the last step, is too far from
# H at the mode for the value's log det H. The step is small against the
# largest coordinate (the convergence test), but a coordinate of much
# smaller posterior spread can still move by many of its own roundings, and
# log det H, unlike the objective, is not stationary in the mode: it moves
# by sum_i Var(eta_i) dW_i to first order. With every weight positive (or
# unchanged), Var(eta_i) <= 1 / W_i, under constraints too, so half the
# sum of |dW_i| / W_i bounds what the value loses; H is formed again at the
# mode where that bound passes a tenth of the value's stated accuracy
# (1e-10 of its terms, of which the objective's are a part). Seed 16000000,
# case 19564: weights of 1e4 on probit outcomes of a badly scaled model,
# a last step of 8e-7 against a largest coordinate of 3e4, the value 1.7e-6
# off. A local model's weights are entries of H, not W: its H is always
# formed again after a step that moved. Returns the family's derivatives at
# the mode where H must be formed again (they form it), NULL where the
# factored H serves.
H_STALE <- 1e-11

h_stale <- function(model, W_step, current, fam) {
  d <- fam$derivs(current$eta)
  if (!derivs_finite(d)) return(NULL)
  if (!is.null(model$local)) return(d)
  W <- curvature_weights(model, d, clamp = FALSE)$weights
  drift <- abs(W - W_step)
  if (any(drift > 0 & W_step <= 0)) return(d)
  moved <- drift > 0
  if (isTRUE(0.5 * sum(drift[moved] / W_step[moved]) <= H_STALE * current$scale)) NULL else d
}

derivs_finite <- function(d) all(is.finite(d$d1)) && all(is.finite(d$d2)) && all(is.finite(d$d3))

# The rounding of f relative to its scale (the sum of its terms' sizes):
# a change below it is not one the line search or a stall test can see.
F_ROUNDING <- 1e-13

# The line search halves a step at most this many times relative to its
# first length (or to the length MAX_PREDICTOR_MOVE gave it) before it gives up.
SHORTEST_STEP <- 1e-10

# The largest move of a predictor that a step may try: the log-scale
# families' means change by a factor exp(64) (about 6e27), past any
# count a step could be heading for, yet it stays far from the overflow
# of exp() at 709.
MAX_PREDICTOR_MOVE <- 64

# A x for a step x (without the offset).
predictor_change <- function(model, d) if (is.null(model$A)) d else as.vector(model$A %*% d)

# ---- Failures, said by what is at fault -----------------------------------------
#
# A value that is not finite at the start is bad input (an offset, a start
# or a family that cannot be evaluated there). Met during the iteration it
# is a failure of the iteration at these hyperparameters, classed as one so
# that an optimiser backs off. Where the iteration fails for want of
# curvature, Q itself is factored to tell an indefinite Q (the prior's
# fault) from a posterior too ill-conditioned for double precision; and a
# built-in family, whose derivatives are exact, is never blamed for them.

not_finite_at_start <- function(model, call) {
  if (model$family_spec$kind == "user")
    raise("laplace_user_not_finite", model$family_spec$name, call = call)
  raise("laplace_overflow", call = call)
}

newton_overflow <- function(model, call) {
  if (model$family_spec$kind == "user")
    raise("laplace_user_not_finite_iteration", model$family_spec$name,
          class = "quorvane_convergence_error", call = call)
  raise("laplace_overflow_iteration", class = "quorvane_convergence_error", call = call)
}

line_search_failure <- function(model, structure, F, finite, call) {
  if (!finite) newton_overflow(model, call)
  check_q_definite(model, structure, F, call)
  if (model$family_spec$kind == "user")
    raise("laplace_line_search", class = "quorvane_convergence_error", call = call)
  raise("laplace_line_search_exact", class = "quorvane_convergence_error", call = call)
}

# A Newton step whose H (curvature clamped at zero) is not positive
# definite: Q's fault where Q is not, else the rounding's.
checked_newton_step <- function(H, F, g, Ac, model, x, structure, call) {
  if (!is.null(Ac))
    return(tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
                    quorvane_null_space_error = function(e) h_lost_to_rounding(model, call)))
  tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
           quorvane_not_positive_definite_error = function(e) {
             check_q_definite(model, structure, F, call)
             raise("laplace_h_singular", class = "quorvane_convergence_error", call = call)
           })
}

# Under constraints the route given H reports pivots of H_FF lost to
# rounding as null directions of Q that the constraints leave free. With a
# curvature that is not negative H has no null direction that Q lacks, so
# Q's own route under the same constraints tells which it is: where it fails
# that is the user's fault and its refusal stands; where it holds, the
# observations' curvature swamps the prior's in some direction beyond
# working precision (weights of 1e4 on counts of 1e9 against a precision of
# 0.5), which the unconstrained fit refuses as singular too.
h_lost_to_rounding <- function(model, call) {
  constrained_selinv(model$Q, model$constraints, names = NULL, source = "matrix",
                     analysis = list(), call = call, arg = "Q")
  raise("laplace_h_singular", class = "quorvane_convergence_error", call = call)
}

# Refuses Q where it is not positive definite (without constraints, where
# it must be): factored on H's pattern, in F's analysis where there is one.
check_q_definite <- function(model, structure, F, call) {
  if (!is.null(model$constraints)) return(invisible())
  Qh <- structure$template
  Qh@x <- structure$base
  tryCatch(if (is.null(F)) factorize(Qh, TRUE, NA, arg = "Q", call = call) else
             refactor(F, Qh, arg = "Q", call = call),
           quorvane_not_positive_definite_error = function(e)
             raise("laplace_q_not_pd", class = "quorvane_not_positive_definite_error",
                   call = call))
  invisible()
}

# The gradient of f at the iterate whose objective() is 'current', from the
# family's derivatives d there.
objective_gradient <- function(model, d, current)
  at_observed_gradient(model, as.vector(d$d1)) - current$Qd

# A' d1 over the observed predictors, in the latent coordinates.
at_observed_gradient <- function(model, v) {
  if (is.null(model$A)) {
    out <- numeric(model$n)
    out[model$observed] <- v
    return(out)
  }
  dense_values(Matrix::crossprod(model$Aobs, v))
}

# The Newton step from H and the gradient g: H's factor in the analysis
# of F (afresh when F is NULL); under constraints conditioned on A_c d = 0
# (the iterate already satisfies A_c x = e); through the constrained route
# when H is only semi-definite.
newton_step <- function(H, F, g, Ac, model, x, structure, call) {
  Hf <- tryCatch(
    if (is.null(F)) factorize(H, TRUE, NA, arg = "Q", call = call) else
      refactor(F, H, arg = "Q", call = call),
    quorvane_not_positive_definite_error = function(e) if (is.null(Ac)) stop(e) else NULL)
  if (is.null(Hf)) {
    s <- constrained_step_object(H, model, structure, call)
    d <- as.vector(constrained_mode(s, matrix(g), matrix(model$e - as.vector(Ac %*% x))))
    return(list(d = d, factor = F, factored = FALSE, exact = TRUE, solves = 0L, constrained = s))
  }
  if (!is.null(Ac) && singular_to_rounding(Hf, H, call)) {
    # H positive definite only by rounding (an intrinsic Q whose null space
    # the observations do not reach): its solves would be noise along that
    # direction, so the step takes the constrained route.
    s <- constrained_step_object(H, model, structure, call)
    d <- as.vector(constrained_mode(s, matrix(g), matrix(model$e - as.vector(Ac %*% x))))
    return(list(d = d, factor = Hf, factored = TRUE, exact = TRUE, solves = 0L, constrained = s))
  }
  du <- solve_factor(Hf, g)
  if (is.null(Ac)) return(list(d = du, factor = Hf, factored = TRUE, exact = TRUE, solves = 1L))
  Y <- solve_factor(Hf, base::t(Ac))
  r <- as.vector(Ac %*% du) + as.vector(Ac %*% x) - model$e
  d <- du - as.vector(Y %*% solve(Ac %*% Y, r))
  # The conditioned step keeps A_c d = 0 to H's conditioning: where H is
  # positive definite but ill-conditioned along a direction the constraints
  # take away (an intrinsic Q whose null space an observation of tiny
  # weight reaches), the step leaves the constraints by more than rounding
  # and its other coordinates are as far off; it is then taken by the
  # constrained route, which never solves along that direction.
  off <- max(abs(as.vector(Ac %*% (x + d)) - model$e))
  if (off > STEP_CONSTRAINT_LIMIT * max(abs(Ac)) * (max(abs(x)) + max(abs(d)))) {
    s <- constrained_step_object(H, model, structure, call)
    d <- as.vector(constrained_mode(s, matrix(g), matrix(model$e - as.vector(Ac %*% x))))
    return(list(d = d, factor = Hf, factored = TRUE, exact = TRUE, solves = 1L + nrow(Ac),
                constrained = s))
  }
  list(d = d, factor = Hf, factored = TRUE, exact = TRUE, solves = 1L + nrow(Ac))
}

# How far a conditioned step may leave the constraints, relative to the
# sizes of A_c, the iterate and the step: a few hundred roundings of a
# well-conditioned solve are far below it, a loss of half the digits is
# above it.
STEP_CONSTRAINT_LIMIT <- 1e-9

# The constrained route's object for H, built as laplace_object() builds
# the fit's (names, analysis): where the step that ends the iteration takes
# this route, its object is the fit's, and H's free part is not factored
# again at the same iterate.
constrained_step_object <- function(H, model, structure, call)
  constrained_selinv(H, model$constraints, names = model$names, source = "matrix",
                     options = list(perm = TRUE, super = FALSE),
                     analysis = list(p = structure$p, i = structure$i, added = NULL),
                     call = call, arg = "Q")

# Whether a factor of H has a pivot lost to rounding (rounding_pivots()),
# at each Newton step: a packed simplicial factor's columns are read as they
# are, with H's diagonal in the factor's order (row k of the factored
# matrix is coordinate perm[k] + 1), as chm_factor_parts() would give them.
singular_to_rounding <- function(Hf, H, call) {
  L <- packed_simplicial(Hf)
  if (is.null(L)) {
    parts <- chm_factor_parts(Hf, diagonal = h_diagonal(H), call = call)
    return(rounding_pivots(parts, factored_diagonal(parts)) > 0L)
  }
  diagonal <- h_diagonal(H)
  perm <- Hf@perm
  rounding_pivots(L, if (length(perm) == length(diagonal)) diagonal[perm + 1L] else diagonal) > 0L
}

# ---- A cold start ----------------------------------------------------------------

# From the prior mean, the first Newton steps of a count model move the
# predictors by a good part of their range, and H changes too much between
# them for a factor of one to precondition the next. Sweeps of nonlinear
# Jacobi, x <- x + g / diag(H), cost a product with Q each and bring most
# coordinates near the mode first (the 244 x 244 lattice: 8 Newton steps
# from the mean, 4 after the sweeps). A sweep is kept only where it
# increases f, so they stop where they would diverge (a precision far from
# diagonal dominance); they are taken for the built-in families whose
# log-likelihood is concave and not quadratic (a Gaussian's mode is one
# Newton step away), where the mode is unique and so is the fit, wherever
# the iteration starts.
JACOBI_FAMILIES <- c("poisson", "binomial", "nbinomial")
JACOBI_SWEEPS <- 10L

jacobi_sweeps <- function(model, structure, x, current, objective) {
  fam <- model$family
  for (s in seq_len(JACOBI_SWEEPS)) {
    d <- fam$derivs(current$eta)
    if (!all(is.finite(d$d1)) || !all(is.finite(d$d2))) break
    g <- objective_gradient(model, d, current)
    step <- g / h_diagonal(h_matrix(structure, curvature_weights(model, d, clamp = FALSE)$weights))
    # A coordinate far below its counts overshoots (a Newton step on exp):
    # the sweep is halved up to three times before the sweeps stop.
    better <- FALSE
    for (alpha in 2^-(0:3)) {
      trial_x <- x + alpha * step
      trial <- objective(trial_x)
      better <- is.finite(trial$value) && trial$value > current$value
      if (better) break
    }
    if (!better) break
    x <- trial_x
    current <- trial
  }
  list(x = x, current = current)
}
