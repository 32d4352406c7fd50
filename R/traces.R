# Trace terms of a model fit's gradient: tr(Sigma B) for whole matrices B
# (trace_product()), and per-observation local contractions of the selected
# inverse (local_contractions()), with the observations' coordinates given in
# the user's own ordering (the permutation into the factor is passed for the
# user).

trace_product <- function(x, B, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(B)) raise("missing", "B", "pass the matrix B of tr(Sigma B), or a list of them", call = call)
  if (is.data.frame(B)) raise("trace_list", call = call)
  single <- !is.list(B) || is(B, "Matrix")
  Bs <- if (single) list(B) else B
  labels <- if (single) "B" else sprintf("B[[%d]]", seq_along(Bs))
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  sigma_diagonal <- NULL
  out <- numeric(length(Bs))
  for (k in seq_along(Bs)) {
    tri <- symmetric_lower_entries(Bs[[k]], s$dimension, s$names, labels[k])
    diagonal <- tri$i == tri$j
    if (any(diagonal) && is.null(sigma_diagonal)) sigma_diagonal <- covariance_diagonal(s)
    off <- which(!diagonal)
    v <- entries_if_on_pattern(s, tri$i[off], tri$j[off])
    if (is.null(v)) {
      outside <- sum(!on_factor_pattern(s, tri$i[off], tri$j[off]))
      if (inherits(s, "laplace"))
        raise("trace_outside_laplace", labels[k], fmt_count(outside),
              plural(outside, "entry", "entries"), call = call)
      raise("trace_outside", labels[k], fmt_count(outside), plural(outside, "entry", "entries"),
            labels[k], call = call)
    }
    # Each stored off-diagonal entry stands for itself and its mirror image.
    out[k] <- sum(tri$x[diagonal] * sigma_diagonal[tri$i[diagonal]]) + 2 * sum(tri$x[off] * v)
    if (!is.null(s$constraints)) {
      terms <- sum(abs(tri$x[diagonal] * sigma_diagonal[tri$i[diagonal]])) + 2 * sum(abs(tri$x[off] * v))
      check_trace_along_constraints(s, tri, out[k], labels[k], call, terms)
    }
  }
  if (!single) names(out) <- names(B)
  out
}

# ---- local_contractions ------------------------------------------------------

local_contractions <- function(x, index, design, curvature, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(index))
    raise("missing", "index", "pass the observations' coordinates, one row per observation",
          call = call)
  if (missing(design))
    raise("missing", "design", "pass the local design, one column per column of 'index'",
          call = call)
  if (missing(curvature))
    raise("missing", "curvature", "pass one nrow(design) x nrow(design) block per observation",
          call = call)
  if (!is.matrix(index) || !is.numeric(index)) raise("index_form", call = call)
  if (!is.matrix(design) || !is.numeric(design)) raise("design_form", call = call)
  if (ncol(design) != ncol(index)) raise("design_columns", ncol(index), call = call)
  if (!is.numeric(curvature)) raise("curvature_form", call = call)
  obs <- as.double(nrow(index))
  h <- nrow(design)
  cd <- dim(curvature)
  if (!is.null(cd) && length(cd) == 3L && !all(cd == c(obs, h, h)))
    raise("curvature_dim", format(obs), h, h, call = call)
  if (length(curvature) != obs * h * h) raise("curvature_length", format(obs * h * h), call = call)
  check_contraction_sizes(obs, ncol(index), h, call)
  if (!all(is.finite(design))) raise("not_finite", "design", call = call)
  if (!all(is.finite(curvature))) raise("not_finite", "curvature", call = call)
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  if (anyNA(index) || any(index != trunc(index)) || any(index < 1) || any(index > n))
    raise("whole_numbers", "index", n, call = call)
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  curvature <- as.double(curvature)
  res <- tryCatch(
    if (is.null(s$lowrank)) {
      res <- native_call(.Call(qv_selected_contractions, s$p, s$i, s$x, s$position, index,
                               design, curvature))
      dim(res$Q) <- as.integer(c(obs, h, h))
      res
    } else {
      constrained_contractions(s, index, design, array(curvature, c(obs, h, h)))
    },
    # An observation whose coordinates' pairs are not all on the pattern:
    # said in the user's terms, with the way to add them.
    quorvane_pattern_error = function(e) {
      o <- ncol(index)
      i <- as.vector(index[, rep(seq_len(o), o)])
      j <- as.vector(index[, rep(seq_len(o), each = o)])
      if (all(on_factor_pattern(s, i, j))) stop(e)
      off_pattern_error(s, i, j, "pairs", "index", call)
    })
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
# Observations whose projected rows lose digits along the constraints' row
# space are taken again off it (along-constraints.R): their share of the
# trace is left out of this sum (their curvature set to zero, which makes
# every one of their terms an exact zero) and added exactly.
constrained_contractions <- function(s, index, design, curvature) {
  res <- summed_contractions(s, index, design, curvature)
  exact <- contractions_along_constraints(s, index, design, curvature, res$Q)
  if (!length(exact$lost)) return(res)
  curvature[exact$lost, , ] <- 0
  res$factor_trace <- summed_contractions(s, index, design, curvature)$factor_trace + exact$trace
  res$Q <- exact$Q
  res
}

summed_contractions <- function(s, index, design, curvature) {
  obs <- nrow(index)
  o <- ncol(index)
  h <- nrow(design)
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
  for (col in seq_len(o)) {
    Uc <- U[index[, col], , drop = FALSE]
    for (a in seq_len(h)) B[, a, ] <- B[, a, ] + design[a, col] * Uc
  }
  BM <- array(0, c(obs, h, m))
  for (a in seq_len(h)) BM[, a, ] <- matrix(B[, a, ], obs) %*% s$lowrank$M
  E <- array(0, c(obs, h, m))
  for (a in seq_len(h)) for (b in seq_len(h)) {
    Q[, a, b] <- Q[, a, b] + rowSums(matrix(BM[, a, ], obs) * matrix(B[, b, ], obs))
    E[, a, ] <- E[, a, ] + curvature[, a, b] * BM[, b, ]
  }
  for (col in seq_len(o)) {
    Uc <- U[index[, col], , drop = FALSE]
    for (a in seq_len(h)) trace[a, col] <- trace[a, col] + sum(E[, a, ] * Uc)
  }
  list(Q = Q, factor_trace = trace,
       local_queries_upper_bound = res$local_queries_upper_bound,
       scratch_bytes = res$scratch_bytes)
}

# The sizes the native routine takes, checked where the user's arguments
# can be named: an empty index or design, and every cap.
check_contraction_sizes <- function(obs, o, h, call) {
  if (obs < 1 || o < 1) raise("empty", "index", call = call)
  if (h < 1) raise("empty", "design", call = call)
  caps <- native_caps()
  if (obs > caps[["observations"]])
    cap_error("observations_cap", fmt_count(obs), fmt_count(caps[["observations"]]), call = call)
  if (o > caps[["local_width"]])
    cap_error("width_cap", fmt_count(o), fmt_count(caps[["local_width"]]), call = call)
  if (h > caps[["latent"]])
    cap_error("latent_cap", fmt_count(h), fmt_count(caps[["latent"]]), call = call)
  if (obs * o * o > caps[["contraction_work"]])
    cap_error("contraction_work_cap", fmt_count(obs * o * o), fmt_count(caps[["contraction_work"]]),
              call = call)
}
