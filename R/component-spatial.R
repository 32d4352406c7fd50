## MODELS OF latent() ON A GRAPH OR A LATTICE: "besag" (ICAR), "bym2" and
## "matern2d".

# The ICAR structure of a graph, scaled (by default) per connected component
# to constrained marginal variances of geometric mean 1, a node without
# neighbours given unit precision, as scale_precision() does; with it the
# constraints: one sum-to-zero per connected component of two or more nodes.
.icar_model <- function(graph, nodes, model, scale, call) {
  force(call)
  W <- .graph_adjacency(graph, nodes, model, call)
  R <- .icar_structure(W)
  comp <- graph_components(R)
  size <- tabulate(comp)
  groups <- which(size > 1L)
  A <- if (length(groups)) sum_to_zero(comp, groups) else NULL
  if (scale) {
    S <- scale_precision(R)
    return(list(S = .symmetric_lower(S), constraints = A, factor = attr(S, "scaling_factor")))
  }
  isolated <- size[comp] == 1L
  S <- R + Matrix::Diagonal(x = as.numeric(isolated))
  list(S = .symmetric_lower(S), constraints = A, factor = NULL)
}

.graph_advice <- "pass graph = an adjacency matrix or a list of neighbour index vectors"

build_besag <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "besag", c("graph", "scale"), call)
  graph <- .required_argument(args, "graph", "besag", .graph_advice, call)
  scale <- check_flag(args$scale %||% TRUE, "scale", call = call)
  icar <- .icar_model(graph, nodes, "besag", scale, call)
  .precision_component("besag", nodes, icar$S, icar$constraints, icar$factor, args, call)
}

# BYM2 on coordinates (b, u): b = (sqrt(1 - phi) v + sqrt(phi) u) / sqrt(tau),
# v iid N(0, I), u the scaled ICAR (always scaled: phi is defined by it).
# From p(u) p(b | u) the precision is
#   [a I, -a s I; -a s I, Q_u + a s^2 I],  a = tau/(1 - phi), s = sqrt(phi/tau),
# four structures with coefficients a = tau (1 + e^theta_phi),
# -a s = -sqrt(tau phi) (1 + e^theta_phi), a s^2 = e^theta_phi and 1. Its
# constrained determinant is a^m det*(Q_u) (the Schur complement of the b
# block is Q_u), so tr(S_0 dQ/dtheta) = (m, m phi).
# Beyond logit phi = BYM2_LOGIT_LIMIT the precision is that of phi at the
# limit: b's precision given u, tau / (1 - phi), passes 5e8 tau, where b
# and sqrt(phi / tau) u differ by less than 5e-5 sd and the model is the
# scaled ICAR's to that accuracy, while the (b, u) block's conditioning
# (about 1 / (1 - phi)) still leaves the covariance its digits. A
# posterior whose mixing parameter leans on 1 (its likelihood flat there,
# its prior's tail heavy on the logit scale) can then be integrated out to
# where the prior takes it down.
BYM2_LOGIT_LIMIT <- 20

build_bym2 <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "bym2", "graph", call)
  graph <- .required_argument(args, "graph", "bym2", .graph_advice, call)
  icar <- .icar_model(graph, nodes, "bym2", TRUE, call)
  m <- length(nodes)
  zero <- Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = c(m, m))
  first <- Matrix::Diagonal(x = rep(c(1, 0), each = m))
  cross <- Matrix::sparseMatrix(i = m + seq_len(m), j = seq_len(m), x = 1, dims = c(2L * m, 2L * m),
                                symmetric = TRUE)
  second <- Matrix::Diagonal(x = rep(c(0, 1), each = m))
  Qu <- icar$S
  A_u <- icar$constraints
  parameters <- c("prec", "phi")
  kinds <- c("log_precision", "logit_mixing")
  new_component(
    "bym2", nodes, 2L * m, c(nodes, paste0("u:", nodes)),
    projection = cbind(.identity_csc(m), zero),
    structures = list(first, cross, second, Matrix::bdiag(zero, Qu)),
    coef = function(theta) {
      tau <- exp(theta[[1L]])
      t2 <- min(theta[[2L]], BYM2_LOGIT_LIMIT)
      odds <- exp(t2)
      c(tau * (1 + odds), -sqrt(tau * stats::plogis(t2)) * (1 + odds), odds, 1)
    },
    coef_jacobian = function(theta) {
      tau <- exp(theta[[1L]])
      t2 <- min(theta[[2L]], BYM2_LOGIT_LIMIT)
      odds <- exp(t2)
      phi <- stats::plogis(t2)
      a <- tau * (1 + odds)
      as <- -sqrt(tau * phi) * (1 + odds)
      beyond <- theta[[2L]] > BYM2_LOGIT_LIMIT
      matrix(c(a, as / 2, 0, 0, if (beyond) c(0, 0, 0) else c(a * phi, as * (1 + phi) / 2, odds), 0),
             4L, 2L)
    },
    parameters = parameters, kinds = kinds,
    start = .chosen_start(c(0, 0), args$start, parameters, "bym2", call),
    user = list(prec = .user_scale("prec"), phi = .user_scale("phi")),
    priors = .chosen_priors(list(function() pc_prec(u = 1, alpha = 0.01),
                                 function() pc_phi(u = 0.5, alpha = 2 / 3)),
                            args$prior, parameters, kinds, "bym2", call),
    constraints = if (!is.null(A_u)) cbind(Matrix::sparseMatrix(i = integer(0), j = integer(0),
                                                                x = numeric(0), dims = c(nrow(A_u), m)), A_u),
    prior_trace = function(theta)
      c(m, if (theta[[2L]] > BYM2_LOGIT_LIMIT) 0 else m * stats::plogis(theta[[2L]])),
    # m log a, a = tau (1 + e^theta_phi) (phi held at its limit as the
    # coefficients are), log(1 + e^t) without overflow.
    log_det = function(theta)
      m * (theta[[1L]] - stats::plogis(-min(theta[[2L]], BYM2_LOGIT_LIMIT), log.p = TRUE)),
    context = list(icar = .icar_context(Qu, A_u)),
    scaling = icar$factor)
}

# What pc_phi() needs of the scaled ICAR structure (icar_context()), computed
# on the first call only, and never if no prior asks: its dense eigenvalues
# cost O(m^3).
.icar_context <- function(Qu, A) {
  cached <- NULL
  function() {
    if (is.null(cached)) cached <<- icar_context(Qu, A)
    cached
  }
}

# A Matern field (alpha = 2) on a rows x cols lattice of unit cells, nodes
# numbered down the rows of each column in turn:
#   Q = tau (kappa^2 I + L)^2 = tau kappa^4 I + 2 tau kappa^2 L + tau L^2,
# L the lattice's graph Laplacian, kappa = sqrt(8)/range and
# tau = 1/(4 pi kappa^2 sd^2): coefficients 2/(pi r^2 sd^2), 1/(2 pi sd^2),
# r^2/(32 pi sd^2), each a power of range and sd. L's eigenvalues are the
# sums of the paths' 2 - 2 cos(pi j / n), so log det Q is in closed form and
# tr(S_0 dQ/dtheta) = (2m - 4 kappa^2 sum 1/(kappa^2 + lambda), -2m).
build_matern2d <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "matern2d", "dims", call)
  dims <- .required_argument(args, "dims", "matern2d", "pass dims = c(rows, columns) of the lattice",
                             call)
  if (!is.numeric(dims) || length(dims) != 2L || !all(is.finite(dims)) || any(dims != trunc(dims)) ||
      any(dims < 2))
    raise("lgm_dims_form", call = call)
  dims <- as.integer(dims)
  m <- length(nodes)
  if (prod(dims) != m) raise("lgm_dims_size", fmt_count(prod(dims)), m, call = call)
  L <- .lattice_laplacian(dims)
  lambda <- outer(.path_eigenvalues(dims[1L]), .path_eigenvalues(dims[2L]), "+")
  parameters <- c("range", "sd")
  range0 <- max(dims) / 10
  new_component(
    "matern2d", nodes, m, nodes, .identity_csc(m),
    structures = list(Matrix::Diagonal(m), L, Matrix::crossprod(L)),
    coef = function(theta) .matern_coef(theta),
    coef_jacobian = function(theta) .matern_coef(theta) * matrix(c(-2, 0, 2, -2, -2, -2), 3L, 2L),
    parameters = parameters, kinds = c("matern", "matern"),
    start = .chosen_start(c(log(max(dims) / 5), 0), args$start, parameters, "matern2d", call),
    user = list(range = .user_scale("range"), sd = .user_scale("sd")),
    priors = .chosen_priors(list(function() pc_matern(range = range0, alpha_range = 0.05, sd = 1,
                                                      alpha_sd = 0.01), NULL),
                            args$prior, parameters, c("matern", "matern"), "matern2d", call),
    prior_trace = function(theta) {
      kappa2 <- 8 / exp(2 * theta[[1L]])
      c(2 * m - 4 * kappa2 * sum(1 / (kappa2 + lambda)), -2 * m)
    },
    # m log tau + 2 sum log(kappa^2 + lambda), log tau = -log kappa^2 - 2 log sd
    # up to a constant.
    log_det = function(theta) {
      kappa2 <- 8 / exp(2 * theta[[1L]])
      -m * (log(kappa2) + 2 * theta[[2L]]) + 2 * sum(log(kappa2 + lambda))
    },
    context = list(lattice = function() list(d = 2)))
}

.matern_coef <- function(theta) {
  r2 <- exp(2 * theta[[1L]])
  v <- exp(2 * theta[[2L]])
  c(2 / (pi * r2 * v), 1 / (2 * pi * v), r2 / (32 * pi * v))
}

# The graph Laplacian of a rows x cols lattice (4 neighbours), nodes
# numbered down the rows of each column in turn.
.lattice_laplacian <- function(dims) {
  path <- function(n) {
    B <- Matrix::bandSparse(n, k = -1L, diagonals = list(rep(1, n - 1L)), symmetric = TRUE)
    Matrix::Diagonal(x = Matrix::rowSums(B)) - B
  }
  .symmetric_lower(Matrix::kronecker(Matrix::Diagonal(dims[2L]), path(dims[1L])) +
                     Matrix::kronecker(path(dims[2L]), Matrix::Diagonal(dims[1L])))
}

.path_eigenvalues <- function(n) 2 - 2 * cos(pi * (seq_len(n) - 1) / n)
