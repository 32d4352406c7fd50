# The latent models of lgm(): each component's Q(theta) and dQ/dtheta
# against dense constructions from the model's definition
# (helper-lgm-components.R), its constraints, its scaling, its prior traces,
# and the refusals of latent()'s arguments.

# A 4 x 5 lattice (its factor fills in), a separate pair and an isolated node.
lc_islands <- function() {
  W <- matrix(0, 23, 23)
  W[1:20, 1:20] <- lc_lattice(4, 5)
  W[21, 22] <- W[22, 21] <- 1
  W
}

# The Moore-Penrose scaling of an intrinsic structure R: the geometric mean of
# the diagonal of its pseudo-inverse, from its eigen-decomposition.
lc_pinv_scale <- function(R) {
  e <- eigen(R, symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  pinv <- e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep])
  lc_geometric_mean(diag(pinv))
}

lc_generic_C <- local({
  B <- diag(9)
  B[cbind(2:9, 1:8)] <- 0.4
  B[cbind(7:9, 1:3)] <- -0.3
  tcrossprod(B)
})

# model, nodes, latent() arguments, the dense Q(theta), and whether the model
# is intrinsic (then its structure is scaled unless scale = FALSE).
lc_cases <- list(
  iid = list("iid", 7, list(), function(t) exp(t[1]) * diag(7)),
  rw1 = list("rw1", 9, list(), function(t) {
    R <- lc_random_walk(9, 1)
    exp(t[1]) * lc_pinv_scale(R) * R
  }),
  rw1_cyclic = list("rw1", 8, list(cyclic = TRUE), function(t) {
    R <- lc_random_walk(8, 1, cyclic = TRUE)
    exp(t[1]) * lc_pinv_scale(R) * R
  }),
  rw2 = list("rw2", 10, list(), function(t) {
    R <- lc_random_walk(10, 2)
    exp(t[1]) * lc_pinv_scale(R) * R
  }),
  rw2_cyclic_unscaled = list("rw2", 9, list(cyclic = TRUE, scale = FALSE),
                             function(t) exp(t[1]) * lc_random_walk(9, 2, cyclic = TRUE)),
  ar1 = list("ar1", 8, list(), function(t) lc_ar1(8, t)),
  seasonal = list("seasonal", 11, list(period = 4), function(t) {
    R <- lc_seasonal(11, 4)
    exp(t[1]) * lc_pinv_scale(R) * R
  }),
  besag = list("besag", 23, list(graph = lc_islands()), function(t) exp(t[1]) * lc_scaled_icar(lc_islands())),
  besag_unscaled = list("besag", 23, list(graph = lc_islands(), scale = FALSE), function(t) {
    W <- lc_islands()
    exp(t[1]) * (diag(rowSums(W) + (rowSums(W) == 0)) - W)
  }),
  bym2 = list("bym2", 23, list(graph = lc_islands()), function(t) lc_bym2(lc_scaled_icar(lc_islands()), t)),
  generic = list("generic", 9, list(Q = lc_generic_C, scale = TRUE),
                 function(t) exp(t[1]) * lc_geometric_mean(diag(solve(lc_generic_C))) * lc_generic_C),
  generic_constrained = list("generic", 9, list(Q = lc_random_walk(9, 1), constraints = rep(1, 9),
                                                scale = TRUE),
                             function(t) exp(t[1]) * lc_pinv_scale(lc_random_walk(9, 1)) * lc_random_walk(9, 1)),
  matern2d = list("matern2d", 20, list(dims = c(4, 5)), function(t) lc_matern(4, 5, t)))

lc_thetas <- list(c(-0.7, -1.2), c(0.4, 0.8), c(1.3, 2.5))

lc_component <- function(case) do.call(lc_build, c(list(case[[1]], case[[2]]), case[[3]]))

lc_relative_error <- function(a, b) max(abs(a - b)) / max(abs(b))

test_that("each model's Q(theta) is its dense construction and dQ/dtheta its differences", {
  for (name in names(lc_cases)) {
    case <- lc_cases[[name]]
    comp <- lc_component(case)
    p <- length(comp$parameters)
    for (theta in lc_thetas) {
      theta <- theta[seq_len(p)]
      got <- lc_dense(comp, theta)
      # Every entry of Q to rounding: the scalings come from solves of a few
      # dozen coordinates.
      expect_lt(lc_relative_error(got$Q, case[[4]](theta)), 1e-10, label = name)
      for (j in seq_len(p))
        expect_lt(lc_relative_error(got$dQ[[j]], lc_difference(case[[4]], theta, j)), 1e-8,
                  label = paste(name, comp$parameters[j]))
    }
  }
})

test_that("the constraints remove exactly the null space of an intrinsic model", {
  for (name in names(lc_cases)) {
    case <- lc_cases[[name]]
    comp <- lc_component(case)
    Q <- lc_dense(comp, comp$start)$Q
    e <- eigen(Q, symmetric = TRUE)
    null <- e$vectors[, e$values < 1e-9 * max(e$values), drop = FALSE]
    A <- comp$constraints
    if (!ncol(null)) {
      expect_null(A, label = name)
      next
    }
    A <- as.matrix(A)
    # As many constraints as null directions, independent, and each null
    # direction moved by them: A N is well conditioned.
    expect_identical(nrow(A), ncol(null), label = name)
    expect_identical(qr(A)$rank, nrow(A), label = name)
    s <- svd(A %*% null)$d
    expect_gt(min(s) / max(s), 1e-3, label = name)
  }
  # bym2 constrains u only: its null directions are (s u0, u0).
  comp <- lc_component(lc_cases$bym2)
  expect_identical(as.matrix(comp$constraints[, 1:23]), matrix(0, 2, 23))
})

test_that("scaled structures have constrained marginal variances of geometric mean 1", {
  for (name in c("rw1", "rw1_cyclic", "rw2", "seasonal", "generic_constrained", "besag", "bym2")) {
    comp <- lc_component(lc_cases[[name]])
    if (name == "bym2") {
      # The u block's own structure.
      u <- 24:46
      S <- comp$structures[[4]][u, u]
      A <- as.matrix(comp$constraints[, u])
    } else {
      S <- Quorvane:::component_precision(comp, c(prec = 0))$Q
      A <- as.matrix(comp$constraints)
    }
    v <- marginal_variances(selinv(S, constraints = A))
    groups <- if (name %in% c("besag", "bym2")) list(1:20, 21:22, 23) else list(seq_along(v))
    for (g in groups)
      expect_equal(lc_geometric_mean(v[g]), 1, tolerance = 1e-10, label = paste(name, length(g)))
  }
})

test_that("the prior traces are tr(S_0 dQ/dtheta) on the constrained space", {
  for (name in names(lc_cases)) {
    comp <- lc_component(lc_cases[[name]])
    A <- if (is.null(comp$constraints)) NULL else as.matrix(comp$constraints)
    for (theta in lc_thetas[1:2]) {
      theta <- theta[seq_along(comp$parameters)]
      d <- lc_dense(comp, theta)
      S0 <- lc_constrained_covariance(d$Q, A)
      expected <- vapply(d$dQ, function(dQ) sum(S0 * dQ), 0)
      expect_equal(comp$prior_trace(theta), expected, tolerance = 1e-9, label = name)
    }
  }
})

# log det of Q on the constrained space, densely: over an orthonormal basis B
# of the constraints' null space, log det(B'QB).
lc_constrained_log_det <- function(Q, A) {
  B <- if (is.null(A)) diag(nrow(Q)) else qr.Q(qr(t(A)), complete = TRUE)[, -seq_len(nrow(A)), drop = FALSE]
  as.numeric(determinant(crossprod(B, Q %*% B))$modulus)
}

test_that("log_det() is the constrained log-determinant up to a constant free of theta", {
  # The difference between two theta, where the constant cancels; large
  # arguments too, where cosh() or 1 + e^theta would overflow if formed.
  for (name in names(lc_cases)) {
    comp <- lc_component(lc_cases[[name]])
    expect_true(is.function(comp$log_det), label = name)
    A <- if (is.null(comp$constraints)) NULL else as.matrix(comp$constraints)
    p <- length(comp$parameters)
    at <- lapply(lc_thetas, function(t) t[seq_len(p)])
    dense <- vapply(at, function(t) lc_constrained_log_det(lc_dense(comp, t)$Q, A), 0)
    closed <- vapply(at, comp$log_det, 0)
    expect_equal(closed[-1] - closed[1], dense[-1] - dense[1], tolerance = 1e-9, label = name)
    far <- c(2, 800)[seq_len(p)]
    expect_true(is.finite(comp$log_det(far)), label = name)
  }
  user <- lc_build(function(theta) list(Q = exp(theta[["a"]]) * Matrix::Diagonal(3),
                                        derivatives = list(a = exp(theta[["a"]]) * Matrix::Diagonal(3))),
                   3, start = c(a = 0), prior = list(a = normal_prior()))
  expect_null(user$log_det)
})

test_that("a graph is read from a matrix or a neighbour list, by position or by name", {
  W <- lc_islands()
  nodes <- sprintf("n%02d", 1:23)
  nb <- lapply(seq_len(23), function(i) which(W[i, ] != 0))
  nb[[23]] <- 0L
  # The same graph given in reverse order, named.
  o <- 23:1
  Wr <- Matrix::Matrix(W[o, o], sparse = TRUE)
  dimnames(Wr) <- list(nodes[o], nodes[o])
  kept <- Wr
  # An "nb" object in that order, its region ids naming the nodes; and one
  # whose default ids ("1", "2", ...) are not the nodes' names: by position.
  nb_reversed <- lapply(o, function(i) if (any(W[i, ] != 0)) match(which(W[i, ] != 0), o) else 0L)
  attr(nb_reversed, "region.id") <- nodes[o]
  nb_ids <- structure(nb, region.id = as.character(1:23))
  reference <- lc_dense(lc_build("besag", nodes, graph = W), 0.2)$Q
  for (graph in list(nb, Wr, W > 0, nb_reversed, nb_ids))
    expect_identical(lc_dense(lc_build("besag", nodes, graph = graph), 0.2)$Q, reference)
  expect_identical(Wr, kept)
})

test_that("a user's component gives its Q and derivatives, and is checked at every theta", {
  R <- lc_random_walk(6, 1)
  fun <- function(theta) {
    Q <- exp(theta[["a"]]) * R + exp(theta[["b"]]) * diag(6)
    if (theta[["a"]] > 5) Q[1, 6] <- Q[6, 1] <- 1
    if (theta[["a"]] < -5) Q <- Q[-1, -1]
    if (theta[["b"]] > 5) Q[1, 1] <- NaN
    list(Q = Q, derivatives = list(b = exp(theta[["b"]]) * diag(6), a = exp(theta[["a"]]) * R))
  }
  comp <- lc_build(fun, 6, start = c(a = 0, b = 0),
                   prior = list(a = normal_prior(), b = normal_prior()))
  theta <- c(a = 0.3, b = -0.4)
  d <- lc_dense(comp, theta)
  expect_equal(d$Q, fun(theta)$Q, tolerance = 1e-15)
  expect_equal(d$dQ, unname(fun(theta)$derivatives[c("a", "b")]), tolerance = 1e-15)
  for (case in list(
    list(c(a = 6, b = 0), paste0("the function given as 'model' returned Q with non-zero entries off ",
                                 "the pattern it had at 'start' (theta = c(a = 6, b = 0)): store ",
                                 "every entry that may become non-zero at 'start' already (as an ",
                                 "explicit zero if need be).")),
    list(c(a = -6, b = 0), paste0("the function given as 'model' returned Q of size 5 x 5 at theta = ",
                                  "c(a = -6, b = 0); it must be a 6 x 6 matrix, one row and column ",
                                  "per level of the index.")),
    list(c(a = 0, b = 6), paste0("the function given as 'model' returned Q with entries that are not ",
                                 "finite at theta = c(a = 0, b = 6): keep theta within the range ",
                                 "where the model is defined, or give 'start' there."))))
    expect_error(comp$values(case[[1]]), case[[2]], fixed = TRUE, class = "quorvane_argument_error")
})

test_that("default priors, and priors and starts given to latent()", {
  comp <- lc_component(lc_cases$bym2)
  expect_identical(vapply(comp$priors, `[[`, "", "name"), c(prec = "pc_prec", phi = "pc_phi"))
  expect_identical(comp$kinds, c("log_precision", "logit_mixing"))
  m <- lc_component(lc_cases$matern2d)
  expect_identical(m$priors$range$name, "pc_matern")
  expect_null(m$priors$sd)
  given <- lc_build("ar1", 5, prior = list(rho = normal_prior(0, 2)), start = c(rho = 1))
  expect_identical(given$priors$rho$name, "normal_prior")
  expect_identical(given$priors$prec$name, "pc_prec")
  expect_identical(given$start, c(prec = 0, rho = 1))
  expect_equal(given$user$rho$from_internal(1), tanh(0.5))
})

test_that("latent()'s arguments are refused with the user's call and what to do", {
  W <- lc_lattice(3, 3)
  asymmetric <- W
  asymmetric[1, 2] <- 0
  loop <- W
  loop[3, 3] <- 1
  nb <- lapply(1:9, function(i) which(W[i, ] != 0))
  nb_asymmetric <- nb
  nb_asymmetric[[1]] <- c(nb[[1]], 9L)
  nb_loop <- nb
  nb_loop[[2]] <- c(2L, nb[[2]])
  nb_out <- nb
  nb_out[[4]] <- c(nb[[4]], 12L)
  C <- lc_random_walk(9, 1)
  models <- paste0("\"", c("iid", "generic", "rw1", "rw2", "ar1", "seasonal", "besag", "bym2",
                           "matern2d"), "\"", collapse = ", ")
  cases <- list(
    list("bym", 9, list(), paste0("'model' must be one of ", models, ", or a function(theta) returning ",
                                  "list(Q = , derivatives = ) for a component of your own; it is \"bym\".")),
    list("besag", 9, list(), paste0("'graph' is missing: the \"besag\" model needs it: pass graph = an ",
                                    "adjacency matrix or a list of neighbour index vectors.")),
    list("bym2", 10, list(graph = W), paste0("'graph' has 9 nodes but the \"bym2\" model's index has 10 ",
                                             "levels: give a graph with one node per level, in the ",
                                             "levels' order or named after them.")),
    list("besag", 9, list(graph = asymmetric),
         paste0("'graph' is not symmetric: the edge between nodes 2 and 1 is not given both ways with one ",
                "weight; give every edge in both directions.")),
    list("besag", 9, list(graph = loop), paste0("'graph' has a self-loop at node 3: a node is not its ",
                                                "own neighbour; remove that diagonal entry.")),
    list("besag", 9, list(graph = nb_asymmetric),
         paste0("'graph' is not symmetric: the edge between nodes 9 and 1 is not given both ways with one ",
                "weight; give every edge in both directions.")),
    list("besag", 9, list(graph = nb_loop), paste0("'graph' has a self-loop at node 2: a node is not its ",
                                                   "own neighbour; remove that diagonal entry.")),
    list("besag", 9, list(graph = nb_out), paste0("'graph' element 4 must hold whole numbers from 1 to 9, ",
                                                  "the node's neighbours (or a single 0 for none).")),
    list("besag", 9, list(graph = -W), "'graph' must have finite, non-negative entries (the edges' weights)."),
    list("besag", 9, list(graph = "W"), paste0("'graph' must be an adjacency matrix (base or Matrix, its ",
                                               "non-zero entries the edges' weights) or a list of ",
                                               "neighbour index vectors, one per node.")),
    list("rw1", 9, list(graph = W), paste0("'graph' is not an argument of the \"rw1\" model, which takes ",
                                           "'cyclic', 'scale', 'prior', 'start': drop it, or choose the ",
                                           "model that takes it.")),
    list("bym2", 9, list(graph = W, scale = FALSE),
         paste0("'scale' is not an argument of the \"bym2\" model, which takes 'graph', 'prior', 'start': ",
                "drop it, or choose the model that takes it.")),
    list("rw2", 2, list(), paste0("the \"rw2\" model needs at least 3 nodes, but its index has 2 levels: ",
                                  "give it an index with more levels, or choose another model.")),
    list("seasonal", 9, list(), paste0("'period' is missing: the \"seasonal\" model needs it: pass ",
                                       "period = the number of seasons (12 for months).")),
    list("seasonal", 9, list(period = 1.5), "'period' must be a single whole number of at least 2."),
    list("seasonal", 9, list(period = 9), paste0("'period' is 9 but the index has 9 levels: the ",
                                                 "\"seasonal\" model needs more levels than one period; ",
                                                 "give a shorter 'period' or more levels.")),
    list("generic", 9, list(), paste0("'Q' is missing: the \"generic\" model needs it: pass Q = the ",
                                      "structure matrix C of tau C, one row and column per level.")),
    list("generic", 8, list(Q = C), paste0("'Q' is 9 x 9; the \"generic\" model's index has 8 levels, so ",
                                           "it must be 8 x 8, one row and column per level.")),
    list("generic", 9, list(Q = C), paste0("'Q' of the \"generic\" model is singular or not positive ",
                                           "definite: pass 'constraints' that remove its null space (for ",
                                           "an intrinsic structure), or a positive definite 'Q'.")),
    list("matern2d", 9, list(), paste0("'dims' is missing: the \"matern2d\" model needs it: pass dims = ",
                                       "c(rows, columns) of the lattice.")),
    list("matern2d", 9, list(dims = c(3, 4)), paste0("'dims' gives a lattice of 12 cells but the index ",
                                                     "has 9 levels: give one level per cell (cells ",
                                                     "numbered down the rows of each column in turn).")),
    list("matern2d", 9, list(dims = 9), "'dims' must be two whole numbers c(rows, columns), each at least 2."),
    list("iid", 9, list(prior = list(prec = pc_phi())),
         paste0("'prior' gives 'prec' of the \"iid\" model a prior on the \"logit_mixing\" scale, but ",
                "that parameter is on the \"log_precision\" scale: choose a prior made for it ",
                "(normal_prior() and user_prior() fit any scale).")),
    list("matern2d", 9, list(dims = c(3, 3), prior = list(sd = normal_prior(), range = pc_matern(1, sd = 1))),
         paste0("'prior' gives 'sd' two priors in the \"matern2d\" model: one of its own and one over ",
                "several parameters; give one or the other.")),
    list("iid", 9, list(prior = list(tau = pc_prec())),
         "'prior' names 'tau', which is not a parameter of the \"iid\" model: its parameters are 'prec'."),
    list(function(theta) list(Q = diag(9)), 9, list(prior = list(a = normal_prior())),
         paste0("'start' is missing: a component of your own needs its parameters' names and starting ",
                "values: pass start = c(name = value, ...).")),
    list(function(theta) list(Q = diag(9), derivatives = list(a = diag(9))), 9, list(start = c(a = 0)),
         paste0("'prior' gives no prior for 'a', and the \"user\" model has no default for it alone: ",
                "pass prior = a named list with a prior for each of its parameters ('a').")),
    list(function(theta) list(Q = diag(9)), 9, list(start = c(a = 0), prior = list(a = normal_prior())),
         paste0("the function given as 'model' must return list(Q = , derivatives = list('a')), one ",
                "derivative per parameter named in 'start'; at theta = c(a = 0) it did not.")))
  for (case in cases) {
    e <- tryCatch(do.call(lc_build, c(list(case[[1]], case[[2]]), case[[3]])), error = identity)
    expect_s3_class(e, "quorvane_argument_error")
    expect_identical(conditionMessage(e), case[[4]])
    expect_identical(conditionCall(e), lc_call)
  }
})

test_that("a component's Q, derivatives and prior traces give laplace() its exact gradient", {
  comp <- lc_build("bym2", 30, graph = lc_lattice(5, 6))
  y <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7)
  fit <- function(theta) {
    pr <- Quorvane:::component_precision(comp, theta)
    trace <- comp$prior_trace(theta)
    d <- Map(function(dQ, t) list(dQ = dQ, prior_trace = t), pr$derivatives, trace)
    laplace(pr$Q, y, "poisson", A = comp$projection, constraints = as.matrix(comp$constraints),
            derivatives = d)
  }
  theta <- c(prec = 0.5, phi = -0.3)
  value <- function(t) as.numeric(logLik(fit(t)))
  differences <- vapply(1:2, function(j) lc_difference(value, theta, j), 0)
  expect_equal(unname(fit(theta)$gradient), differences, tolerance = 1e-7)
})
