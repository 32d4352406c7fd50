# Per-observation local contractions of the selected inverse, with the
# observations' coordinates given in the user's own ordering: the permutation
# into the factor is passed for the user.

local_contractions <- function(x, index, design, curvature, factor = FALSE, ...) {
  if (!is.matrix(index) || !is.numeric(index))
    arg_error("'index' must be a numeric matrix with one row per observation ",
              "and one column per local coordinate.")
  if (!is.matrix(design) || !is.numeric(design))
    arg_error("'design' must be a numeric matrix with one row per latent dimension ",
              "and one column per local coordinate.")
  if (ncol(design) != ncol(index))
    arg_error("'design' must have as many columns as 'index' (", ncol(index), ").")
  if (!is.numeric(curvature))
    arg_error("'curvature' must be a numeric array.")
  obs <- as.double(nrow(index))
  h <- nrow(design)
  cd <- dim(curvature)
  if (!is.null(cd) && length(cd) == 3L && !all(cd == c(obs, h, h)))
    arg_error("'curvature' must be a nrow(index) x nrow(design) x nrow(design) array (",
              obs, " x ", h, " x ", h, ").")
  if (length(curvature) != obs * h * h)
    arg_error("'curvature' must hold nrow(index) * nrow(design)^2 = ", obs * h * h, " values.")
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  if (anyNA(index) || any(index != trunc(index)) || any(index < 1) || any(index > n))
    arg_error("'index' must hold whole numbers from 1 to ", n, ".")
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  curvature <- as.double(curvature)
  if (is.null(s$lowrank)) {
    res <- native_call(.Call(qv_selected_contractions, s$p, s$i, s$x, s$position, index, design,
                             curvature))
    dim(res$Q) <- as.integer(c(obs, h, h))
  } else {
    res <- constrained_contractions(s, index, design, array(curvature, c(obs, h, h)))
  }
  # The native library's own figures stay available, out of the way.
  structure(res[c("Q", "factor_trace")],
            local_queries_upper_bound = res$local_queries_upper_bound,
            scratch_bytes = res$scratch_bytes)
}

# Contractions of the constrained covariance Sigma_base + U M U'. The base
# part comes from the native routine for observations whose coordinates are
# all in the factor (the factor's coordinates renumbered among themselves),
# and in R for the few that touch a coordinate pinned by the constraints; the
# low-rank part is added for all, with B_i = Lambda U_i:
#   Q_i += B_i M B_i',   factor_trace += sum_i C_i B_i M U_i'.
constrained_contractions <- function(s, index, design, curvature) {
  obs <- nrow(index)
  o <- ncol(index)
  h <- nrow(design)
  check_contraction_inputs(obs, o, h, design, curvature)
  Q <- array(0, c(obs, h, h))
  trace <- matrix(0, h, o)
  inside <- s$position > 0L
  rank_inside <- cumsum(inside)
  all_inside <- rowSums(matrix(!inside[index], obs)) == 0
  res <- list(local_queries_upper_bound = 0, scratch_bytes = 0)
  if (any(all_inside)) {
    local <- matrix(rank_inside[index[all_inside, , drop = FALSE]], ncol = o)
    res <- native_call(.Call(qv_selected_contractions, s$p, s$i, s$x, s$position[inside], local,
                             design, as.double(curvature[all_inside, , , drop = FALSE])))
    Q[all_inside, , ] <- res$Q
    trace <- res$factor_trace
  }
  for (k in which(!all_inside)) {
    idx <- index[k, ]
    S <- matrix(base_entries(s, rep(idx, o), rep(idx, each = o)), o)
    LS <- design %*% S
    Q[k, , ] <- LS %*% t(design)
    trace <- trace + matrix(curvature[k, , ], h) %*% LS
  }
  U <- s$lowrank$U
  m <- ncol(U)
  B <- array(0, c(obs, h, m))
  for (c in seq_len(o)) {
    Uc <- U[index[, c], , drop = FALSE]
    for (a in seq_len(h)) B[, a, ] <- B[, a, ] + design[a, c] * Uc
  }
  BM <- array(0, c(obs, h, m))
  for (a in seq_len(h)) BM[, a, ] <- matrix(B[, a, ], obs) %*% s$lowrank$M
  E <- array(0, c(obs, h, m))
  for (a in seq_len(h)) for (b in seq_len(h)) {
    Q[, a, b] <- Q[, a, b] + rowSums(matrix(BM[, a, ], obs) * matrix(B[, b, ], obs))
    E[, a, ] <- E[, a, ] + curvature[, a, b] * BM[, b, ]
  }
  for (c in seq_len(o)) {
    Uc <- U[index[, c], , drop = FALSE]
    for (a in seq_len(h)) trace[a, c] <- trace[a, c] + sum(E[, a, ] * Uc)
  }
  list(Q = Q, factor_trace = trace,
       local_queries_upper_bound = res$local_queries_upper_bound,
       scratch_bytes = res$scratch_bytes)
}

# The native routine's checks of the sizes and values, with its messages, for
# observations that never reach it (those that touch a pinned coordinate).
check_contraction_inputs <- function(obs, o, h, design, curvature) {
  caps <- selinv_caps()
  fail <- function(...) quorvane_error("Selected inverse: ", ..., class = "quorvane_native_error")
  if (obs < 1 || obs > caps[["observations"]])
    fail("the observation cap (", caps[["observations"]], ") is exceeded or no observation was given.")
  if (o < 1 || o > caps[["local_width"]])
    fail("the local width cap (", caps[["local_width"]], " coordinates) is exceeded or no coordinate was given.")
  if (h < 1 || h > caps[["latent"]])
    fail("the latent dimension cap (", caps[["latent"]], ") is exceeded or no dimension was given.")
  if (!all(is.finite(design))) fail("the local design is not finite.")
  if (!all(is.finite(curvature))) fail("the curvature is not finite.")
}
