# The mode of laplace()'s posterior: H's pattern and its one symbolic
# analysis, the start, and Newton's method.
#
# Newton's method on f(x) = sum_i l_i(eta_i) - 1/2 (x - mean)' Q (x - mean)
# with H = Q + A' W A, W = -l'' (clamped at zero for steps where a
# likelihood is not log-concave, so that H stays positive definite), on one
# symbolic analysis of H's pattern. A step solves H d = g; under
# constraints it is the unconstrained step conditioned on A_c d = 0 through
# H's factor (d = d_u - Y (A_c Y)^-1 A_c d_u, Y = H^-1 A_c', k extra
# solves), or, where H is only semi-definite, the package's constrained
# route (constrained_mode()). A step is taken with a backtracking line
# search on f.
#
# A step need not factor H afresh. Between neighbouring iterates H changes
# little, and a factor of an earlier H is a preconditioner under which
# conjugate gradients solve H d = g in a few iterations, each a pair of
# triangular solves and a product with H; where H is well conditioned, its
# diagonal alone does (an iteration then costs a product with H). Where a
# factorization costs more than the iterations predicted (a 2-D lattice:
# about ten with the factor, eighty with the diagonal), the middle steps of
# the iteration and the first steps from a neighbouring fit's mode are
# taken that way (iterative_step()). The solve need only be as accurate as
# the step is close to the mode (a forcing term): an inexact step slows
# convergence, never moves its fixed point. From the prior mean, sweeps of
# nonlinear Jacobi come first (jacobi_sweeps()).
#
# Accuracy. The mode is a fixed point of the Newton map whose gradient g is
# evaluated exactly (up to rounding) at each iterate; an error in a step
# only slows convergence, so the converged mode is accurate to the
# rounding of g relative to H's conditioning. Iteration stops only after a
# step with H factored at its iterate that moves by rounding and changes f
# by rounding (control$tol), so the factor of that last step is H at the
# mode to rounding and feeds the selected inverse directly. Every choice
# between the two kinds of step depends on the iterates and the factor's
# pattern, never on a clock: the same problem always takes the same steps
# and gives the same bits.

# ---- The pattern of H and its symbolic analysis --------------------------------

# H = Q + A' W A on a fixed lower pattern: H@x = base + C W, where C (one row
# per stored entry of H, one column per observed predictor) holds the
# products a_ij a_ik of each observation's coefficients.
laplace_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  obs <- which(model$observed)
  if (!is.null(model$local)) return(local_structure(model))
  # Without A, H = Q + diag(W) has Q's own pattern when Q stores its
  # diagonal (the first entry of each lower column).
  if (is.null(model$A) && all(diff(Ql@p) > 0L) &&
      all(Ql@i[Ql@p[-(n + 1L)] + 1L] == seq_len(n) - 1L))
    return(structure_parts(Ql@p, Ql@i, seq_along(Ql@i), Ql@x,
                           Matrix::sparseMatrix(i = Ql@p[obs] + 1L, j = seq_along(obs), x = 1,
                                                dims = c(length(Ql@i), length(obs))),
                           model))
  Tq <- as(Ql, "TsparseMatrix")
  if (is.null(model$A)) {
    r <- obs
    c <- obs
    o <- seq_along(obs)
    w <- rep(1, length(obs))
  } else {
    Ta <- as(model$Aobs, "TsparseMatrix")
    keep <- Ta@x != 0
    ai <- Ta@i[keep] + 1L
    aj <- Ta@j[keep] + 1L
    ax <- Ta@x[keep]
    ord <- order(ai, aj)
    ai <- ai[ord]
    aj <- aj[ord]
    ax <- ax[ord]
    # Each observation's pairs of coefficients (j, k), j >= k.
    counts <- tabulate(ai, length(obs))
    first <- c(0L, cumsum(counts))[ai]
    reps <- counts[ai]
    left <- rep(seq_along(ai), reps)
    right <- first[left] + sequence(reps)
    keep <- aj[left] >= aj[right]
    left <- left[keep]
    right <- right[keep]
    r <- aj[left]
    c <- aj[right]
    o <- ai[left]
    # Each pair j > k once, as the lower triangle stores it.
    w <- ax[left] * ax[right]
  }
  keys_q <- (Tq@j) * as.double(n) + Tq@i
  keys_a <- (c - 1) * as.double(n) + (r - 1)
  keys_d <- (seq_len(n) - 1) * as.double(n) + (seq_len(n) - 1)
  keys <- sort(unique(c(keys_q, keys_a, keys_d)))
  col <- floor(keys / n)
  row <- keys - col * n
  p <- c(0L, cumsum(tabulate(col + 1, n)))
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Tq@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = o, x = w,
                            dims = c(length(keys), length(obs)))
  structure_parts(as.integer(p), as.integer(row), q_at, base, C, model)
}

structure_parts <- function(p, i, q_at, base, C, model) {
  n <- model$n
  # Where each observed predictor touches one entry of H of its own (one
  # coordinate each, as without A), C W is a scatter that needs no product.
  single <- if (all(diff(C@p) == 1L) && !anyDuplicated(C@i)) list(at = C@i + 1L, x = C@x)
  list(p = p, i = i, base = base, q_at = q_at, C = C, single = single, n = n,
       template = new("dsCMatrix", p = p, i = i, x = base, Dim = c(n, n), uplo = "L"),
       q_pattern = list(p = model$Ql@p, i = model$Ql@i), a_pattern = if (is.null(model$A)) NULL
       else list(p = model$A@p, i = model$A@i), observed = model$observed, factor = NULL)
}

same_structure <- function(st, model) {
  if (is.null(st)) return(FALSE)
  Ql <- model$Ql
  identical(st$q_pattern, list(p = Ql@p, i = Ql@i)) && identical(st$observed, model$observed) &&
    identical(st$a_pattern, if (is.null(model$A)) NULL else list(p = model$A@p, i = model$A@i))
}

lower_pattern <- function(Q) {
  Ql <- lower_triangle(Q)
  list(Ql@p, Ql@i)
}

# H at weights W (on the observed predictors) and the model's Q values.
h_matrix <- function(structure, W) {
  # A slot assignment on a validated template: no validity pass per step.
  H <- structure$template
  one <- structure$single
  if (is.null(one)) {
    H@x <- structure$base + as.vector(structure$C %*% W)
    return(H)
  }
  x <- structure$base
  x[one$at] <- x[one$at] + one$x * W
  H@x <- x
  H
}

# H's diagonal: the first stored entry of each column of its lower pattern,
# which always holds the diagonal (laplace_structure()).
h_diagonal <- function(H) H@x[H@p[-length(H@p)] + 1L]

# The structure with the base values of this model's Q (same pattern):
# q_at places Q's stored lower entries among H's.
with_q_values <- function(structure, model) {
  base <- numeric(length(structure$i))
  base[structure$q_at] <- model$Ql@x
  structure$base <- base
  structure
}

predictor <- function(model, x) {
  eta <- if (is.null(model$A)) x else as.vector(model$A %*% x)
  eta + model$offset
}

# The weights of H's observation part (structure$C's columns) from the
# family's derivatives: -l'' per predictor, or per observation the block
# Lambda' C_i Lambda, C_i = -l''_i (h x h), of its coordinates. With
# 'clamp', curvatures below zero are set to zero (blocks projected on the
# positive semi-definite cone), so that a step's H stays positive definite;
# 'clamped' says whether that changed anything.
curvature_weights <- function(model, d, clamp) {
  if (is.null(model$local)) {
    W <- -d$d2
    clamped <- any(W < 0)
    if (clamp) W <- pmax(W, 0)
    return(list(weights = W, clamped = clamped))
  }
  h <- model$h
  C <- -array(d$d2, c(length(d$d2) / h^2, h, h))
  psd <- psd_blocks(C)
  if (clamp && !all(psd$ok)) C <- psd$C
  Cm <- matrix(C, ncol = h * h)
  list(weights = as.vector(Cm %*% model$local$K), clamped = !all(psd$ok))
}

# Blocks C[i, , ] projected on the positive semi-definite cone, and which
# were already in it. Diagonal dominance settles most blocks at once; the
# others take an eigendecomposition each.
psd_blocks <- function(C) {
  h <- dim(C)[2L]
  if (h == 1L) return(list(C = array(pmax(C, 0), dim(C)), ok = as.vector(C) >= 0))
  off <- 0
  dominant <- rep(TRUE, dim(C)[1L])
  for (r in seq_len(h)) {
    others <- 0
    for (s in seq_len(h)) if (s != r) others <- others + abs(C[, r, s])
    dominant <- dominant & C[, r, r] >= others
  }
  ok <- dominant
  for (i in which(!dominant)) {
    e <- eigen((C[i, , ] + t(C[i, , ])) / 2, symmetric = TRUE)
    if (all(e$values >= 0)) {
      ok[i] <- TRUE
      next
    }
    C[i, , ] <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  }
  list(C = C, ok = ok)
}

# A = list(index = , design = ): observation i's h predictors are
# design %*% x[index[i, ]], as local_contractions() takes them. Returned
# with the equivalent (t h) x n projector (rows predictor by predictor, each
# over all observations) and K, which takes an observation's curvature
# block C_i (as a vector) to its block Lambda' C_i Lambda of coordinate
# pairs.
local_form <- function(A, n, call) {
  if (!is.list(A) || is(A, "Matrix")) return(NULL)
  if (!setequal(names(A), c("index", "design"))) raise("local_form", call = call)
  index <- A$index
  design <- A$design
  if (!is.matrix(index) || !is.numeric(index) || !nrow(index) || !ncol(index) || anyNA(index) ||
      any(index != trunc(index)) || any(index < 1) || any(index > n))
    raise("local_index", n, call = call)
  if (!is.matrix(design) || !is.numeric(design) || ncol(design) != ncol(index) || !nrow(design))
    raise("local_design", ncol(index), call = call)
  if (!all(is.finite(design))) raise("not_finite", "A$design", call = call)
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  t <- nrow(index)
  o <- ncol(index)
  h <- nrow(design)
  rows <- rep(seq_len(t), o * h) + t * (rep(seq_len(h), each = t * o) - 1L)
  cols <- rep(as.vector(index), h)
  x <- rep(as.vector(t(design)), each = t)
  big <- Matrix::sparseMatrix(i = rows, j = cols, x = x, dims = c(t * h, n))
  K <- matrix(0, h * h, o * o)
  for (l in seq_len(o)) for (m in seq_len(o))
    K[, l + (m - 1L) * o] <- as.vector(outer(design[, l], design[, m]))
  list(index = index, design = design, A = as(big, "generalMatrix"), K = K)
}

# H's pattern and its observation part for the local form: each
# observation's pair of coordinate slots (l, m), the pair of coordinates
# taken once in the lower triangle (both orders on the diagonal, where a
# coordinate met twice collects all its slots' terms).
local_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  Tq <- as(Ql, "TsparseMatrix")
  index <- model$local$index
  t <- nrow(index)
  o <- ncol(index)
  slot <- expand.grid(i = seq_len(t), l = seq_len(o), m = seq_len(o))
  a <- index[cbind(slot$i, slot$l)]
  b <- index[cbind(slot$i, slot$m)]
  keep <- a >= b
  r <- a[keep]
  c <- b[keep]
  column <- (slot$i + (slot$l - 1L) * t + (slot$m - 1L) * t * o)[keep]
  keys_q <- (Tq@j) * as.double(n) + Tq@i
  keys_a <- (c - 1) * as.double(n) + (r - 1)
  keys_d <- (seq_len(n) - 1) * as.double(n) + (seq_len(n) - 1)
  keys <- sort(unique(c(keys_q, keys_a, keys_d)))
  col <- floor(keys / n)
  p <- c(0L, cumsum(tabulate(col + 1, n)))
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Tq@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = column, x = 1,
                            dims = c(length(keys), t * o * o))
  structure_parts(as.integer(p), as.integer(keys - col * n), q_at, base, C, model)
}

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
  norms <- sqrt(rowSums(Ac^2))
  An <- Ac / norms
  r <- (as.vector(Ac %*% x) - model$e) / norms
  x - as.vector(crossprod(An, solve(tcrossprod(An), r)))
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
    Qd <- as.vector(Q %*% d)
    quad <- sum(d * Qd)
    list(value = sum(l) - quad / 2, scale = sum(abs(l)) + quad / 2 + 1, eta = eta, Qd = Qd)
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
      step <- if (!W$clamped) checked_newton_step(H, F, g, Ac, model, x, structure, call) else
        tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
                 quorvane_not_positive_definite_error = function(e) NULL)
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
    slope <- sum(g * direction)
    alpha <- 1
    shortest <- SHORTEST_STEP
    reach <- NULL
    repeat {
      trial_x <- x + alpha * direction
      trial <- objective(trial_x)
      tiny <- 1e-13 * current$scale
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
    # Steps that f no longer tells apart, each about as long as the last
    # and against it: the iteration is at the rounding of the gradient
    # around the mode (towards it Newton's steps shrink quadratically; in a
    # tail where the mode is still far they keep their direction). The
    # gradient's rounding is the family's (1 - p near p = 1, say), so such
    # an iterate is as close to the mode as the family allows: taken where
    # that is within sqrt(tol), at the iterate where H was factored, with
    # its factor; refused where the gradient is lost further from it.
    taken <- trial_x - x
    if (flat && !clamped_step && !is.null(settled) && sum(taken * settled$taken) < 0 &&
        moved > settled$moved / 4) {
      if (moved > sqrt(ctl$tol) * (1 + max(abs(x))))
        raise("laplace_stalled", format(moved / (1 + max(abs(x))), digits = 2),
              class = "quorvane_convergence_error", call = call)
      if (step$exact)
        return(list(x = x, factor = F, iterations = it, counts = counts, H = H,
                    clamped_step = FALSE, structure = structure, derivs = d,
                    constrained = step$constrained))
      exact_next_stall <- TRUE
    } else {
      exact_next_stall <- FALSE
    }
    settled <- if (flat && !clamped_step) list(taken = taken, moved = moved)
    x <- trial_x
    current <- trial
    converged <- moved <= ctl$tol * (1 + max(abs(x))) && flat
    if (converged && step$exact) {
      return(list(x = x, factor = F, iterations = it, counts = counts, H = H,
                  clamped_step = clamped_step, structure = structure, derivs = d,
                  constrained = step$constrained))
    }
    # Where the next step is predicted to move by rounding, it is taken
    # with H factored, so that it can end the iteration.
    size <- moved / (1 + max(abs(x)))
    predicted <- (if (step$exact) 0 else forcing) * size + size^2
    exact_next <- converged || exact_next_stall || predicted <= CONFIRMING_STEP * ctl$tol
  }
  raise("laplace_no_convergence", ctl$maxit, class = "quorvane_convergence_error", call = call)
}

derivs_finite <- function(d) all(is.finite(d$d1)) && all(is.finite(d$d2)) && all(is.finite(d$d3))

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
  if (!is.null(Ac)) return(newton_step(H, F, g, Ac, model, x, structure, call))
  tryCatch(newton_step(H, F, g, Ac, model, x, structure, call),
           quorvane_not_positive_definite_error = function(e) {
             check_q_definite(model, structure, F, call)
             raise("laplace_h_singular", class = "quorvane_convergence_error", call = call)
           })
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
  as.vector(Matrix::crossprod(model$Aobs, v))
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
  du <- as.vector(Matrix::solve(Hf, g, system = "A"))
  if (is.null(Ac)) return(list(d = du, factor = Hf, factored = TRUE, exact = TRUE, solves = 1L))
  Y <- as.matrix(Matrix::solve(Hf, t(Ac), system = "A"))
  r <- as.vector(Ac %*% du) + as.vector(Ac %*% x) - model$e
  d <- du - as.vector(Y %*% solve(Ac %*% Y, r))
  list(d = d, factor = Hf, factored = TRUE, exact = TRUE, solves = 1L + nrow(Ac))
}

# The constrained route's object for H, built as laplace_object() builds
# the fit's (names, analysis): where the step that ends the iteration takes
# this route, its object is the fit's, and H's free part is not factored
# again at the same iterate.
constrained_step_object <- function(H, model, structure, call)
  constrained_selinv(H, model$constraints, names = model$names, source = "matrix",
                     options = list(perm = TRUE, super = FALSE),
                     analysis = list(p = structure$p, i = structure$i, added = NULL),
                     call = call, arg = "Q")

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

# ---- Steps by preconditioned conjugate gradients -----------------------------------

# A step of relative size s solved to a forcing term f (0 for a factored
# step) leaves the next one at about f s + C s^2, C near 1 for the usual
# families near their mode. Steps are factored again once that prediction
# is below CONFIRMING_STEP * tol: the step that confirms convergence then
# moves by about that much, and the factor it leaves is H at the returned
# mode to well within tol (its log-determinant is the value's only term
# that is not stationary at the mode, and so the only one that an iterate
# off the mode by tol moves by tol).
CONFIRMING_STEP <- 0.1

# The forcing term of the first iterative steps: each solves H d = g to this
# share of g (in the preconditioner's norm), later ones to the share the
# last step moved the iterate by.
MAX_FORCING <- 1e-2

# A factorization of H and an iteration of conjugate gradients, in
# nanoseconds per flop and per call from R: the factorization's flops are
# sum(c^2) over the factor's column counts c; an iteration preconditioned
# with the factor (two triangular solves, a product with H) takes
# 4 (sum(c) + nnz(H)), one preconditioned with H's diagonal 4 nnz(H) + 10 n.
# Fitted to Matrix's calls on the package's benchmark machine, lattices of
# 900 to 59,536 coordinates and the US counties (the 244 x 244 lattice:
# 112 ms a factorization, 11.7 ms an iteration with the factor, 1.3 ms one
# with the diagonal; the counties: 1.6 ms, 0.38 ms and 0.09 ms). Only the
# choice between the kinds of step depends on them, never a result's
# accuracy.
STEP_NS <- list(factorization = c(per_flop = 0.5, per_call = 6e5),
                by_factor = c(per_flop = 1.3, per_call = 5e4),
                by_diagonal = c(per_flop = 1.0, per_call = 2e4))

# How many iterations of each kind cost as much as a factorization.
iteration_budget <- function(F, structure) {
  c <- as.double(factor_column_counts(F))
  nnz <- length(structure$i)
  cost <- function(flops, ns) ns[["per_flop"]] * flops + ns[["per_call"]]
  factorization <- cost(sum(c^2), STEP_NS$factorization)
  c(factor = floor(factorization / cost(4 * (sum(c) + nnz), STEP_NS$by_factor)),
    diagonal = floor(factorization / cost(4 * nnz + 10 * structure$n, STEP_NS$by_diagonal)))
}

# The step from H d = g by conjugate gradients: preconditioned with F, the
# factor of H at earlier weights F_weights (NULL when F comes from another
# Q), within as many iterations as a factorization costs; else with H's
# diagonal within half that, which converges fast where H is well
# conditioned (observations that dominate the prior) and needs no factor
# near H. Each is skipped where it is predicted to need more: with the
# factor, from the bound on its condition where F_weights are known; for
# both, from the rate at which it last converged ('rates', returned
# updated). Returns d = NULL where neither converged, with the work spent.
iterative_step <- function(H, F, g, weights, F_weights, model, budget, forcing, rates) {
  spent <- c(solves = 0L, products = 0L)
  most <- budget[["factor"]]
  if (most >= 1L && rate_suffices(rates[["factor"]], forcing, most) &&
      (is.null(F_weights) || !is.null(model$local) ||
       predicted_iterations(weights, F_weights, forcing) <= most)) {
    cg <- preconditioned_cg(H, function(r) as.vector(Matrix::solve(F, r, system = "A")), g,
                            forcing, most)
    spent <- spent + c(cg$iterations + 1L, cg$iterations)
    rates[["factor"]] <- cg$rate
    if (!is.null(cg$d)) return(list(d = cg$d, spent = spent, rates = rates))
  }
  most <- budget[["diagonal"]] %/% 2L
  if (most >= 1L && rate_suffices(rates[["diagonal"]], forcing, most)) {
    h <- h_diagonal(H)
    cg <- preconditioned_cg(H, function(r) r / h, g, forcing, most)
    spent[["products"]] <- spent[["products"]] + cg$iterations
    rates[["diagonal"]] <- cg$rate
    if (!is.null(cg$d)) return(list(d = cg$d, spent = spent, rates = rates))
  }
  list(d = NULL, spent = spent, rates = rates)
}

# Whether iterations that last reduced the residual by 'rate' each (NA: no
# record) reach 'forcing' within 'most' of them.
rate_suffices <- function(rate, forcing, most) {
  is.na(rate) || (rate < 1 && log(forcing) / log(rate) <= most)
}

# With Q shared, the eigenvalues of M^-1 H (M = Q + A' W_F A) lie between
# the smallest and the largest of 1 and the ratios W / W_F, which bounds
# the error of conjugate gradients after m iterations by 2 rho^m,
# rho = (sqrt(kappa) - 1) / (sqrt(kappa) + 1).
predicted_iterations <- function(weights, F_weights, forcing) {
  ratio <- weights / F_weights
  ratio[weights == F_weights] <- 1
  kappa <- max(1, ratio) / min(1, ratio)
  if (!is.finite(kappa)) return(Inf)
  if (kappa == 1) return(1)
  rho <- (sqrt(kappa) - 1) / (sqrt(kappa) + 1)
  ceiling(log(forcing / 2) / log(rho))
}

# Conjugate gradients on H d = g from d = 0 with the preconditioner
# M^-1 = 'precondition', to r' M^-1 r <= forcing^2 g' M^-1 g within 'most'
# iterations (d = NULL where they do not get there), with the mean factor
# by which an iteration reduced sqrt(r' M^-1 r) (1 where one found no
# curvature).
preconditioned_cg <- function(H, precondition, g, forcing, most) {
  d <- numeric(length(g))
  r <- g
  z <- precondition(r)
  p <- z
  rz <- sum(r * z)
  first <- rz
  goal <- forcing^2 * first
  rate <- 1
  for (k in seq_len(most)) {
    Hp <- as.vector(H %*% p)
    curvature <- sum(p * Hp)
    if (!is.finite(curvature) || curvature <= 0) break
    alpha <- rz / curvature
    d <- d + alpha * p
    r <- r - alpha * Hp
    z <- precondition(r)
    next_rz <- sum(r * z)
    rate <- (max(next_rz, 0) / first)^(1 / (2 * k))
    if (next_rz <= goal) return(list(d = d, iterations = k, rate = rate))
    p <- z + (next_rz / rz) * p
    rz <- next_rz
  }
  list(d = NULL, iterations = k, rate = rate)
}

# Whether a factor of H has a pivot lost to rounding (rounding_pivots()).
singular_to_rounding <- function(Hf, H, call) {
  parts <- chm_factor_parts(Hf, diagonal = Matrix::diag(H), call = call)
  rounding_pivots(parts, factored_diagonal(parts)) > 0L
}

