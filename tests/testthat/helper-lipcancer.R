# The lip cancer BYM2 model written out by hand on laplace(), block by
# block: the independent reference for lgm()'s problem (test-lgm-fit.R),
# and the shipped data read as documented (test-examples.R).

# -- the data ---------------------------------------------------------------
lipcancer_data <- function() {
  file <- function(name) system.file("extdata", name, package = "Quorvane", mustWork = TRUE)
  districts <- read.csv(file("lipcancer.csv"))
  edges <- read.csv(file("lipcancer-adjacency.csv"))
  n <- nrow(districts)
  W <- Matrix::sparseMatrix(edges$from, edges$to, x = 1, dims = c(n, n), symmetric = TRUE)
  list(districts = districts, W = W)
}

# -- the model --------------------------------------------------------------
# z = (beta0, beta1, b, u): the fixed effects, the area effect
# b = (sqrt(phi) u + sqrt(1 - phi) v) / sqrt(tau) and its structured part u,
# a scaled ICAR; theta = (log tau, logit phi).
lipcancer_model <- function(data, prior_precision = 1e-4) {
  d <- data$districts
  n <- nrow(d)
  Q_u <- scale_precision(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(data$W)) - data$W))
  A_u <- component_constraints(Q_u)
  A_u <- A_u[Matrix::rowSums(A_u) > 1, , drop = FALSE]    # sum to zero on components of 2 or more
  I <- Matrix::Diagonal(n)
  # b given u is N(s u, 1 / a), a = tau / (1 - phi), s = sqrt(phi / tau): the
  # (b, u) block is [a I, -a s I; -a s I, Q_u + a s^2 I], and a s^2 = phi / (1 - phi)
  # does not depend on tau.
  block <- function(beta, bb, bu, uu, Q_uu = Matrix::Matrix(0, n, n))
    Matrix::forceSymmetric(Matrix::bdiag(Matrix::Diagonal(2, beta), rbind(cbind(bb * I, bu * I), cbind(bu * I, uu * I + Q_uu))))
  terms <- function(theta) {
    tau <- exp(theta[1]); phi <- plogis(theta[2])
    list(phi = phi, a = tau / (1 - phi), as = sqrt(tau * phi) / (1 - phi), as2 = phi / (1 - phi))
  }
  list(
    n = n, y = d$observed, offset = log(d$expected), constraints_u = A_u,
    A = cbind(Matrix::Matrix(cbind(1, d$aff / 10), sparse = TRUE), I, Matrix::Matrix(0, n, n)),  # eta = A z + log E
    constraints = cbind(Matrix::Matrix(0, nrow(A_u), n + 2), A_u),
    precision = function(theta) {
      p <- terms(theta)
      block(prior_precision, p$a, -p$as, p$as2, Q_u)
    },
    # dQ/d log tau and dQ/d logit phi, with dphi/dlogit phi = phi (1 - phi):
    # d a = a (phi), d(a s) = a s (1/2, (1 + phi)/2), d(a s^2) = (0, phi / (1 - phi)).
    derivatives = function(theta) {
      p <- terms(theta)
      list(log_tau = block(0, p$a, -p$as / 2, 0),
           logit_phi = block(0, p$a * p$phi, -p$as * (1 + p$phi) / 2, p$as2))
    })
}
