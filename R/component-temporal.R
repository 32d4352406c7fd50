## MODELS OF latent() ALONG AN ORDERED INDEX: "rw1", "rw2" (cyclic or not),
## "ar1" and "seasonal". The nodes are taken in the order given: the index's
## levels, equally spaced.

build_rw1 <- function(nodes, args, call) .random_walk(1L, nodes, args, call)
build_rw2 <- function(nodes, args, call) .random_walk(2L, nodes, args, call)

# tau R with R = D'D, D the differences of the given order (wrapping round
# when cyclic). Its null space is the constant (order 1, or cyclic) or the
# constant and the linear trend (order 2): the constraints are those
# directions themselves, so the constrained covariance is R's generalised
# inverse, the one the scaling is defined by.
.random_walk <- function(order, nodes, args, call) {
  force(call)
  model <- paste0("rw", order)
  args <- .taken_arguments(args, model, c("cyclic", "scale"), call)
  cyclic <- check_flag(args$cyclic %||% FALSE, "cyclic", call = call)
  scale <- check_flag(args$scale %||% TRUE, "scale", call = call)
  m <- length(nodes)
  .check_node_count(nodes, if (cyclic || order == 2L) 3L else 2L, model, call)
  R <- Matrix::crossprod(.difference_matrix(m, order, cyclic))
  A <- if (cyclic || order == 1L) matrix(1, 1L, m) else rbind(1, seq_len(m))
  s <- .scaled_structure(R, A, scale)
  .precision_component(model, nodes, s$S, A, s$factor, args, call)
}

# The differences of order 1 or 2 of m values, one row each; cyclic: m rows,
# the indices wrapping round.
.difference_matrix <- function(m, order, cyclic) {
  rows <- if (cyclic) m else m - order
  weights <- if (order == 1L) c(-1, 1) else c(1, -2, 1)
  start <- rep(seq_len(rows), each = order + 1L)
  Matrix::sparseMatrix(i = start, j = (start - 1L + rep(0:order, rows)) %% m + 1L,
                       x = rep(weights, rows), dims = c(rows, m))
}

# The stationary AR(1) process of marginal precision kappa and lag-one
# correlation rho: Q = kappa/(1 - rho^2) (I - rho B + rho^2 D), B the path's
# adjacency and D the diagonal of the interior nodes. With h = theta_rho / 2
# (rho = tanh h, 1/(1 - rho^2) = cosh^2 h) the coefficients are
# kappa (cosh^2 h, -sinh h cosh h, sinh^2 h): no 1 - rho^2 to lose digits in.
# tr(S_0 dQ/dtheta) = d log det Q / dtheta with
# det Q = kappa^m / (1 - rho^2)^(m - 1): (m, (m - 1) rho).
build_ar1 <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "ar1", character(0), call)
  m <- length(nodes)
  .check_node_count(nodes, 2L, "ar1", call)
  B <- Matrix::bandSparse(m, k = -1L, diagonals = list(rep(1, m - 1L)), symmetric = TRUE)
  D <- Matrix::Diagonal(x = c(0, rep(1, m - 2L), 0))
  parameters <- c("prec", "rho")
  kinds <- c("log_precision", "ar1_correlation")
  new_component(
    "ar1", nodes, m, nodes, .identity_csc(m),
    structures = list(Matrix::Diagonal(m), B, D),
    coef = function(theta) {
      kappa <- exp(theta[[1L]])
      h <- theta[[2L]] / 2
      kappa * c(cosh(h)^2, -sinh(h) * cosh(h), sinh(h)^2)
    },
    coef_jacobian = function(theta) {
      kappa <- exp(theta[[1L]])
      h <- theta[[2L]] / 2
      ch <- cosh(h)
      sh <- sinh(h)
      kappa * matrix(c(ch^2, -sh * ch, sh^2, sh * ch, -(ch^2 + sh^2) / 2, sh * ch), 3L, 2L)
    },
    parameters = parameters, kinds = kinds,
    start = .chosen_start(c(0, 0), args$start, parameters, "ar1", call),
    user = list(prec = .user_scale("prec"), rho = .user_scale("rho")),
    priors = .chosen_priors(list(function() pc_prec(u = 1, alpha = 0.01),
                                 function() pc_cor0(u = 0.5, alpha = 0.5)),
                            args$prior, parameters, kinds, "ar1", call),
    prior_trace = function(theta) c(m, (m - 1) * tanh(theta[[2L]] / 2)),
    # log det Q = m log kappa - (m - 1) log(1 - rho^2), and
    # -log(1 - rho^2) = 2 log cosh h, written so that cosh cannot overflow.
    log_det = function(theta) {
      h <- abs(theta[[2L]] / 2)
      m * theta[[1L]] + 2 * (m - 1) * (h + log1p(exp(-2 * h)) - log(2))
    })
}

# tau times the sum over every window of 'period' consecutive values of
# their sum, squared: R = D'D, D the windows' sums. Its null space is the
# periodic sequences whose period sums to zero (period - 1 directions); the
# constraints are those directions, V_l = (season l) - (season 'period'),
# l < period: the seasons' totals over the index are all equal.
build_seasonal <- function(nodes, args, call) {
  force(call)
  args <- .taken_arguments(args, "seasonal", c("period", "scale"), call)
  period <- .check_whole(.required_argument(args, "period", "seasonal",
                                            "pass period = the number of seasons (12 for months)",
                                            call), "period", 2L, call)
  scale <- check_flag(args$scale %||% TRUE, "scale", call = call)
  m <- length(nodes)
  if (m <= period) raise("lgm_period_size", period, m, call = call)
  windows <- m - period + 1L
  D <- Matrix::sparseMatrix(i = rep(seq_len(windows), each = period),
                            j = rep(seq_len(windows), each = period) + rep(0:(period - 1L), windows),
                            x = 1, dims = c(windows, m))
  season <- (seq_len(m) - 1L) %% period + 1L
  A <- outer(seq_len(period - 1L), season, "==") - matrix(season == period, period - 1L, m, byrow = TRUE)
  s <- .scaled_structure(Matrix::crossprod(D), A, scale)
  .precision_component("seasonal", nodes, s$S, A, s$factor, args, call)
}
