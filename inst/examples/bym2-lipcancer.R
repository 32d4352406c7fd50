# A Poisson BYM2 disease-mapping model of the Scottish lip cancer data,
# its hyperparameters by the Laplace marginal likelihood and its exact
# gradient. The vignette shows this file, and demo("lipcancer-bym2")
# runs them: one copy of the model for both.

# -- the data ---------------------------------------------------------------
lipcancer_data <- function() {
  file <- function(name) system.file("extdata", name, package = "Quorvane", mustWork = TRUE)
  districts <- read.csv(file("lipcancer.csv"))
  edges <- read.csv(file("lipcancer-adjacency.csv"))
  n <- nrow(districts)
  W <- sparseMatrix(edges$from, edges$to, x = 1, dims = c(n, n), symmetric = TRUE)
  list(districts = districts, W = W)
}

# -- the model --------------------------------------------------------------
# z = (beta0, beta1, b, u): the fixed effects, the area effect
# b = (sqrt(phi) u + sqrt(1 - phi) v) / sqrt(tau) and its structured part u,
# a scaled ICAR; theta = (log tau, logit phi).
lipcancer_model <- function(data, prior_precision = 1e-4) {
  d <- data$districts
  n <- nrow(d)
  Q_u <- scale_precision(forceSymmetric(Diagonal(x = rowSums(data$W)) - data$W))
  A_u <- component_constraints(Q_u)
  A_u <- A_u[rowSums(A_u) > 1, , drop = FALSE]    # sum to zero on components of 2 or more
  I <- Diagonal(n)
  # b given u is N(s u, 1 / a), a = tau / (1 - phi), s = sqrt(phi / tau): the
  # (b, u) block is [a I, -a s I; -a s I, Q_u + a s^2 I], and a s^2 = phi / (1 - phi)
  # does not depend on tau.
  block <- function(beta, bb, bu, uu, Q_uu = Matrix(0, n, n))
    forceSymmetric(bdiag(Diagonal(2, beta), rbind(cbind(bb * I, bu * I), cbind(bu * I, uu * I + Q_uu))))
  terms <- function(theta) {
    tau <- exp(theta[1]); phi <- plogis(theta[2])
    list(phi = phi, a = tau / (1 - phi), as = sqrt(tau * phi) / (1 - phi), as2 = phi / (1 - phi))
  }
  list(
    n = n, y = d$observed, offset = log(d$expected), constraints_u = A_u,
    A = cbind(Matrix(cbind(1, d$aff / 10), sparse = TRUE), I, Matrix(0, n, n)),  # eta = A z + log E
    constraints = cbind(Matrix(0, nrow(A_u), n + 2), A_u),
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

# -- the fit ----------------------------------------------------------------
# The hyperparameters by BFGS on the Laplace log marginal likelihood and its
# exact gradient; each new theta updates the last fit (warm start, same
# symbolic analysis), and optim()'s separate calls for the value and the
# gradient at one theta share it.
fit_lipcancer <- function(model, theta = c(log_tau = 0, logit_phi = 0)) {
  started <- proc.time()[["elapsed"]]
  fit <- laplace(model$precision(theta), model$y, "poisson", A = model$A, offset = model$offset,
                 constraints = model$constraints, derivatives = model$derivatives(theta))
  at <- theta
  evaluations <- 1
  fit_at <- function(theta) {
    if (!identical(theta, at)) {
      fit <<- update(fit, Q = model$precision(theta), derivatives = model$derivatives(theta))
      at <<- theta
      evaluations <<- evaluations + 1
    }
    fit
  }
  opt <- optim(theta, function(theta) -as.numeric(logLik(fit_at(theta))),
               function(theta) -fit_at(theta)$gradient, method = "BFGS")
  best <- fit_at(opt$par)
  list(fit = best, theta = opt$par, optim = opt, evaluations = evaluations,
       seconds = proc.time()[["elapsed"]] - started)
}

# -- the results ------------------------------------------------------------
# The fixed effects and each district's relative risk exp(eta - log E) with
# 95% intervals from the Gaussian approximation's marginal variances.
lipcancer_summary <- function(model, result) {
  fit <- result$fit
  sd_beta <- sqrt(marginal_variances(fit)[1:2])
  beta <- cbind(estimate = fit$mode[1:2], sd = sd_beta,
                lower = fit$mode[1:2] - 1.96 * sd_beta, upper = fit$mode[1:2] + 1.96 * sd_beta)
  rownames(beta) <- c("intercept", "AFF / 10")
  log_risk <- fitted(fit) - model$offset
  sd_log_risk <- sqrt(combination_variances(fit, model$A))
  risk <- data.frame(estimate = exp(log_risk), lower = exp(log_risk - 1.96 * sd_log_risk),
                     upper = exp(log_risk + 1.96 * sd_log_risk))
  list(beta = beta, risk = risk,
       hyper = c(tau = exp(result$theta[[1]]), phi = plogis(result$theta[[2]])))
}
