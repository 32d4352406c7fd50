# A log-Gaussian Cox process of the Barro Colorado Island trees (bei, in
# spatstat.data) on a grid of cells: Poisson counts with the cell area as
# exposure, elevation and slope, and a smooth spatial field on the lattice.
# bei_grid() and bei_cells() make the data; the vignette fits them with
# lgm() at a grid that keeps its build short. The same model written out by
# hand on laplace() follows (lgcp_model(), fit_lgcp(), lgcp_summary()):
# bench/lgcp.R fits it at 344 x 172 cells, the finest grid of the plot's
# shape under the dimension cap, and the tests check its derivatives.

# -- the grid ---------------------------------------------------------------
# Counts of the trees in nx x ny cells of the 1000 m x 500 m plot, and the
# covariates averaged over each cell. The images are constant on their
# 5 m pixels, so a cell's average is the overlap-weighted mean of the pixels
# it covers, separable in x and y. Cells are numbered with x running fastest.
bei_grid <- function(nx, ny) {
  trees <- spatstat.data::bei
  images <- spatstat.data::bei.extra
  x_edges <- seq(trees$window$xrange[1], trees$window$xrange[2], length.out = nx + 1)
  y_edges <- seq(trees$window$yrange[1], trees$window$yrange[2], length.out = ny + 1)
  # The field's lattice treats both directions alike: the cells must be square.
  if (!isTRUE(all.equal(diff(x_edges[1:2]), diff(y_edges[1:2]))))
    stop("bei_grid(): the cells are not square; take nx = 2 * ny for the 1000 m x 500 m plot")
  overlap <- function(cells, pixels) {
    lower <- outer(cells[-length(cells)], pixels[-length(pixels)], pmax)
    upper <- outer(cells[-1], pixels[-1], pmin)
    o <- pmax(upper - lower, 0)
    o / rowSums(o)
  }
  cell_means <- function(im) {
    px <- seq(im$xrange[1], im$xrange[2], length.out = im$dim[2] + 1)
    py <- seq(im$yrange[1], im$yrange[2], length.out = im$dim[1] + 1)
    as.vector(t(overlap(y_edges, py) %*% im$v %*% t(overlap(x_edges, px))))
  }
  ix <- findInterval(trees$x, x_edges, rightmost.closed = TRUE)
  iy <- findInterval(trees$y, y_edges, rightmost.closed = TRUE)
  list(nx = nx, ny = ny, x = (x_edges[-1] + x_edges[-(nx + 1)]) / 2,
       y = (y_edges[-1] + y_edges[-(ny + 1)]) / 2, side = diff(x_edges[1:2]),
       area = diff(x_edges[1:2]) * diff(y_edges[1:2]),
       counts = tabulate((iy - 1) * nx + ix, nx * ny),
       elevation = cell_means(images$elev), slope = cell_means(images$grad))
}

# The grid as a data frame for lgm(): one row per cell, numbered as
# bei_grid() numbers them (x fastest, so the lattice has nx rows in the
# order of the "matern2d" model), the covariates centred, elevation per
# 10 m and slope per 0.1.
bei_cells <- function(grid) {
  data.frame(cell = seq_along(grid$counts), trees = grid$counts,
             elevation = (grid$elevation - mean(grid$elevation)) / 10,
             slope = (grid$slope - mean(grid$slope)) * 10,
             area = grid$area)
}

# -- the model --------------------------------------------------------------
# z = (beta0, beta_elevation, beta_slope, f): the field f has precision
# tau (kappa^2 I + L)^2, L the lattice's graph Laplacian D - W, and
# theta = (log sigma, log range), the field's standard deviation and its
# range in metres: kappa = sqrt(8) / range in cells and
# tau = 1 / (4 pi kappa^2 sigma^2).
# L comes from the package's standard models (inst/models.R): the lattice's
# adjacency with x fastest, as the cells are numbered, and its D - W.
lattice_laplacian <- function(nx, ny) {
  models <- new.env()
  sys.source(system.file("models.R", package = "Quorvane", mustWork = TRUE), envir = models)
  models$car_precision(models$lattice_graph(c(nx, ny)))
}

lgcp_model <- function(grid, prior_precision = 1e-4) {
  n <- grid$nx * grid$ny
  I <- Diagonal(n)
  L <- lattice_laplacian(grid$nx, grid$ny)
  L2 <- crossprod(L)
  covariates <- cbind(elevation = (grid$elevation - mean(grid$elevation)) / 10,  # per 10 m
                      slope = (grid$slope - mean(grid$slope)) * 10)              # per 0.1
  with_fixed <- function(M, fixed) forceSymmetric(bdiag(Diagonal(3, fixed), M))
  field <- function(theta) {
    kappa2 <- 8 * (grid$side / exp(theta[2]))^2
    tau <- 1 / (4 * pi * kappa2 * exp(2 * theta[1]))
    list(Q = tau * (kappa2^2 * I + 2 * kappa2 * L + L2),
         dQ_log_kappa = 4 * tau * kappa2 * (kappa2 * I + L))
  }
  list(n = n, side = grid$side, y = grid$counts, offset = rep(log(grid$area), n), covariates = covariates,
       A = cbind(Matrix(cbind(1, covariates), sparse = TRUE), I),
       precision = function(theta) with_fixed(field(theta)$Q, prior_precision),
       # d log tau / d log sigma = -2; d log kappa / d log range = -1, and
       # d log tau / d log range = 2.
       derivatives = function(theta) {
         f <- field(theta)
         list(log_sd = with_fixed(-2 * f$Q, 0), log_range = with_fixed(2 * f$Q - f$dQ_log_kappa, 0))
       })
}

# -- the fit ----------------------------------------------------------------
# The hyperparameters by L-BFGS-B on the Laplace log marginal likelihood and
# its exact gradient, each step timed: the first fit from a cold start (the
# symbolic analysis, the mode, the value and the gradient), then one update()
# per new theta, warm-started from the last mode on the same analysis. The
# bounds keep the optimiser's trial steps to fields between almost flat and
# almost free, where the mode is well defined.
fit_lgcp <- function(model, theta = c(log_sd = 0, log_range = log(100))) {
  elapsed <- function() proc.time()[["elapsed"]]
  started <- elapsed()
  fit <- laplace(model$precision(theta), model$y, "poisson", A = model$A, offset = model$offset,
                 derivatives = model$derivatives(theta))
  steps <- data.frame(step = "cold start", log_sd = theta[[1]], log_range = theta[[2]],
                      log_lik = as.numeric(logLik(fit)), newton = fit$iterations,
                      seconds = elapsed() - started)
  at <- theta
  fit_at <- function(theta) {
    if (!identical(theta, at)) {
      t0 <- elapsed()
      fit <<- update(fit, Q = model$precision(theta), derivatives = model$derivatives(theta))
      steps[nrow(steps) + 1, ] <<- list("update", theta[[1]], theta[[2]],
                                        as.numeric(logLik(fit)), fit$iterations, elapsed() - t0)
      at <<- theta
    }
    fit
  }
  opt <- optim(theta, function(theta) -as.numeric(logLik(fit_at(theta))),
               function(theta) -fit_at(theta)$gradient, method = "L-BFGS-B",
               lower = c(log(0.05), log(2 * model$side)), upper = c(log(10), log(1000)))
  best <- fit_at(opt$par)
  list(fit = best, theta = opt$par, optim = opt, steps = steps,
       seconds = elapsed() - started)
}

# -- the results ------------------------------------------------------------
# At the fitted theta: the covariate effects with 95% intervals; each cell's
# intensity exp(eta - log area) in trees per hectare, its posterior mean and
# standard deviation from the log-normal of the Gaussian approximation of
# eta; and 'nsim' draws of the latent vector (timed), which give the
# posterior of the expected number of trees in the plot.
lgcp_summary <- function(model, result, nsim = 200, seed = 1) {
  fit <- result$fit
  sd_beta <- sqrt(marginal_variances(fit)[2:3])
  effects <- cbind(estimate = fit$mode[2:3], sd = sd_beta,
                   lower = fit$mode[2:3] - 1.96 * sd_beta, upper = fit$mode[2:3] + 1.96 * sd_beta)
  rownames(effects) <- c("elevation, per 10 m", "slope, per 0.1")
  log_intensity <- fitted(fit) - model$offset + log(1e4)     # per hectare
  v <- combination_variances(fit, model$A)
  t0 <- proc.time()[["elapsed"]]
  draws <- simulate(fit, nsim = nsim, seed = seed, mean = fit$mode)
  draw_seconds <- proc.time()[["elapsed"]] - t0
  eta <- model$A %*% as.matrix(draws) + model$offset
  expected_total <- colSums(exp(as.matrix(eta)))
  list(effects = effects, mean = exp(log_intensity + v / 2),
       sd = exp(log_intensity + v / 2) * sqrt(expm1(v)),
       expected_total = expected_total, draw_seconds = draw_seconds, nsim = nsim)
}
