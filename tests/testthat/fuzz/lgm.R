# The lgm() kind of the interface fuzzer: a small data frame, a formula of
# fixed effects and one or two latent() terms, a family and a way of
# treating the hyperparameters, written as R code; a quarter of the calls
# carry one malformed argument. A valid call's fit is checked at its mode
# of the hyperparameters against a dense model built here from the models'
# definitions (?lgm_models), solved by the laplace() reference
# (fz_lp_value(), fuzz/references.R): the Laplace value there, and the
# gradient of the log posterior by differences of that value (near zero at
# a mode). Its cases are drawn apart from the other kinds (fz_lgm_case()),
# so that adding them shifts none of theirs.

# What a valid call is held to. The Laplace value at the mode as laplace()'s
# (FZ_LP_VALUE_TOL of the terms it sums, with its determinants' rounding).
# The mode: the Newton step that the reference's gradient asks for, in
# posterior sds of theta (from the fit's Hessian), below FZ_LGM_MODE_TOL; a
# thousandth of an sd moves the log posterior by 5e-7, far below anything
# a summary reports. The differences of the dense value take a step of
# FZ_LGM_STEP on theta's internal scale with a fourth-order stencil
# (truncation about 1e-12 of the gradient's scale, rounding of the value
# divided by the step about 1e-9).
FZ_LGM_MODE_TOL <- 1e-3
FZ_LGM_STEP <- 1e-3

# The models a term may draw, with their weights.
fz_lgm_models <- c(iid = 2, rw1 = 2, rw2 = 1.5, ar1 = 1, seasonal = 1, besag = 2, bym2 = 2,
                   generic = 1, matern2d = 1)

# A random graph of m nodes: a path through a random order plus random
# chords, sometimes cut in two islands, sometimes with isolated nodes.
fz_lgm_graph <- function(m) {
  W <- matrix(0, m, m)
  ord <- sample.int(m)
  for (k in seq_len(m - 1L)) W[ord[k], ord[k + 1L]] <- 1
  extra <- matrix(runif(m * m) < 1.5 / m, m, m)
  W[extra] <- 1
  W <- pmax(W, t(W))
  diag(W) <- 0
  if (m >= 6L && runif(1) < 0.3) {
    cut <- ord[seq_len(m %/% 2L)]
    W[cut, -cut] <- 0
    W[-cut, cut] <- 0
  }
  if (m >= 5L && runif(1) < 0.3) {
    alone <- sample.int(m, sample(1:2, 1L))
    W[alone, ] <- 0
    W[, alone] <- 0
  }
  W
}

# A graph as R code: a base or sparse adjacency matrix, or a list of
# neighbours (0 for none).
fz_lgm_graph_code <- function(W, form) {
  switch(form,
    base = sprintf("matrix(%s, %dL)", fz_num(as.vector(W)), nrow(W)),
    sparse = sprintf("Matrix::Matrix(matrix(%s, %dL), sparse = TRUE)", fz_num(as.vector(W)), nrow(W)),
    list = {
      nb <- lapply(seq_len(nrow(W)), function(i) { v <- which(W[i, ] != 0); if (length(v)) v else 0L })
      fz_dput(nb)
    })
}

# One latent term: its model, node count, the index values of the t rows
# (every node reached by some row except now and then), the code of its
# arguments and what the reference needs.
fz_lgm_term <- function(model, t, label) {
  args <- character(0)
  term <- list(model = model, label = label, lines = character(0))
  m <- switch(model, iid = sample(3:12, 1L), rw1 = sample(4:15, 1L), rw2 = sample(5:15, 1L),
              ar1 = sample(4:15, 1L), seasonal = sample(6:16, 1L), besag = sample(4:14, 1L),
              bym2 = sample(4:12, 1L), generic = sample(3:8, 1L), matern2d = NA)
  if (model == "rw2" && runif(1) < 0.3) { term$cyclic <- TRUE; args <- c(args, "cyclic = TRUE") }
  if (model == "rw1" && runif(1) < 0.2) { term$cyclic <- TRUE; args <- c(args, "cyclic = TRUE") }
  if (model == "seasonal") {
    term$period <- sample(2:4, 1L)
    args <- c(args, sprintf("period = %dL", term$period))
  }
  if (model %in% c("besag", "bym2")) {
    W <- fz_lgm_graph(m)
    term$W <- W
    term$graph_form <- sample(c("base", "sparse", "list"), 1L)
    term$graph_name <- paste0("W_", label)
    term$lines <- sprintf("%s <- %s", term$graph_name, fz_lgm_graph_code(W, term$graph_form))
    args <- c(args, sprintf("graph = %s", term$graph_name))
  }
  if (model == "generic") {
    C <- diag(runif(m, 0.5, 2))
    for (k in seq_len(m - 1L)) C[k, k + 1L] <- C[k + 1L, k] <- round(runif(1, -0.4, 0.4), 3)
    C <- round(C, 3)
    diag(C) <- diag(C) + 1
    term$C <- C
    term$scale <- runif(1) < 0.3
    term$lines <- sprintf("C_%s <- matrix(%s, %dL)", label, fz_num(as.vector(C)), m)
    args <- c(args, sprintf("Q = C_%s", label), if (term$scale) "scale = TRUE")
  }
  if (model == "matern2d") {
    term$dims <- c(sample(2:4, 1L), sample(2:4, 1L))
    m <- prod(term$dims)
    args <- c(args, sprintf("dims = c(%dL, %dL)", term$dims[1L], term$dims[2L]))
  }
  term$m <- m
  index <- sample.int(m, t, replace = TRUE)
  # Models whose node count the index decides reach their last node.
  if (model %in% c("iid", "rw1", "rw2", "ar1", "seasonal")) index[sample.int(t, 1L)] <- m
  term$index <- index
  # A factor index (its levels the nodes, in order) now and then.
  term$factor <- runif(1) < 0.25
  term$args <- args
  term
}

fz_lgm_term_code <- function(term, model = term$model, args = term$args)
  sprintf("latent(%s, model = \"%s\"%s)", term$label, model, fz_args(args))

# Case i of a seed for the lgm kind: set.seed(seed + i), like the other
# kinds, but built by its own generator.
fz_lgm_case <- function(seed, i) {
  set.seed(seed + i)
  t <- sample(10:80, 1L)
  family <- sample(c("gaussian", "poisson", "binomial", "nbinomial"), 1L)
  n_terms <- sample(1:2, 1L, prob = c(0.7, 0.3))
  models <- sample(names(fz_lgm_models), n_terms, prob = fz_lgm_models)
  labels <- c("g1", "g2")[seq_len(n_terms)]
  terms <- Map(function(model, label) fz_lgm_term(model, t, label), models, labels)
  names(terms) <- labels
  # The fixed part: 0 to 2 covariates, an intercept, an offset.
  covariates <- sample(c("x", "f"), sample(0:2, 1L))
  x <- round(rnorm(t), 3)
  f <- factor(sample(c("a", "b", "c")[seq_len(sample(2:3, 1L))], t, replace = TRUE))
  off <- if (runif(1) < 0.3) round(rnorm(t) * 0.2, 3) else NULL
  off_form <- if (!is.null(off)) sample(c("formula", "argument"), 1L)
  # The data: effects of moderate size, so that the hyperparameters have
  # a mode.
  eta <- 0.3 + (if ("x" %in% covariates) 0.4 * x else 0) +
    (if ("f" %in% covariates) c(0, 0.3, -0.2)[as.integer(f)] else 0) + (if (is.null(off)) 0 else off)
  for (tm in terms) eta <- eta + (rnorm(tm$m) * 0.6)[tm$index]
  w <- NULL
  trials <- NULL
  response <- "y"
  binomial_form <- NULL
  if (family == "gaussian") {
    y <- round(eta + rnorm(t) * runif(1, 0.2, 1), 4)
  } else if (family == "poisson") {
    y <- rpois(t, exp(eta + 1))
  } else if (family == "nbinomial") {
    y <- rnbinom(t, size = 10^runif(1, 0, 1.5), mu = exp(eta + 1))
  } else {
    binomial_form <- sample(c("cbind", "proportions", "outcomes"), 1L)
    trials <- if (binomial_form == "outcomes") rep(1, t) else sample(1:20, t, replace = TRUE)
    s <- rbinom(t, trials, plogis(eta))
    y <- s
  }
  if (family != "binomial" && runif(1) < 0.25) w <- sample(c(0.5, 1, 2, 3), t, replace = TRUE)
  missing <- if (runif(1) < 0.3) sample.int(t, sample.int(max(1L, t %/% 5L), 1L)) else integer(0)
  y[missing] <- NA
  cols <- list(y = y)
  if (family == "binomial") {
    if (binomial_form == "cbind") { cols <- list(s = y, n = trials); response <- "cbind(s, n - s)" }
    else if (binomial_form == "proportions") { cols <- list(y = y / trials, n = trials); w <- "n" }
  }
  if ("x" %in% covariates) cols$x <- x
  if ("f" %in% covariates) cols$f <- f
  if (!is.null(off)) cols$off <- off
  if (is.numeric(w)) cols$w <- w
  for (tm in terms) cols[[tm$label]] <- if (tm$factor) factor(paste0("n", tm$index), levels = paste0("n", seq_len(tm$m)))
                                       else tm$index
  # Row names of the user's own, now and then, which fitted() must keep.
  if (runif(1) < 0.3) cols$row.names <- paste0("r", sample.int(10L * t, t))
  data_code <- sprintf("d <- data.frame(%s)",
                       paste(vapply(names(cols), function(v) {
                         val <- cols[[v]]
                         code <- if (is.factor(val)) sprintf("factor(%s, levels = %s)", fz_dput(as.character(val)), fz_dput(levels(val)))
                                 else if (is.integer(val) || is.character(val)) fz_dput(val) else fz_num(val)
                         paste(v, "=", code)
                       }, ""), collapse = ", "))
  rhs <- c(covariates, vapply(terms, fz_lgm_term_code, ""),
           if (identical(off_form, "formula")) "offset(off)")
  if (runif(1) < 0.1 && length(covariates)) rhs <- c("-1", rhs)
  formula <- sprintf("%s ~ %s", response, paste(rhs, collapse = " + "))
  fam_code <- switch(family, gaussian = sample(c("\"gaussian\"", "gaussian()"), 1L),
                     poisson = sample(c("\"poisson\"", "poisson()"), 1L),
                     binomial = sample(c("\"binomial\"", "binomial()"), 1L), nbinomial = "\"nbinomial\"")
  n_hyper <- sum(vapply(terms, function(tm) if (tm$model %in% c("ar1", "bym2", "matern2d")) 2L else 1L, 1L)) +
    (family %in% c("gaussian", "nbinomial"))
  hyper <- if (n_hyper == 1L && runif(1) < 0.3) sample(c("grid", "ccd"), 1L) else "eb"
  call_args <- c(sprintf("family = %s", fam_code), "data = d",
                 if (identical(off_form, "argument")) "offset = off",
                 if (!is.null(w)) sprintf("weights = %s", if (is.character(w)) w else "w"),
                 sprintf("hyper = \"%s\"", hyper))
  lines <- c(unlist(lapply(terms, `[[`, "lines")), data_code)
  g <- list(op = "lgm", lines = lines, call = sprintf("lgm(%s%s)", formula, fz_args(call_args)),
            expect = "valid", form = list())
  drawn <- list(t = t, family = family, terms = terms, covariates = covariates, intercept = !("-1" %in% rhs),
               x = x, f = f, off = off, w = w, trials = trials, binomial_form = binomial_form, y = y,
               hyper = hyper, n_hyper = n_hyper)
  if (runif(1) < 0.25) {
    bad <- fz_lgm_mutate(drawn, formula, call_args, rhs, response)
    g$lines <- c(g$lines, bad$lines)
    g$call <- bad$call
    g$expect <- "refusal"
    g$refusal_class <- "quorvane_argument_error"
    g$refusal_call <- c("lgm", "latent")
    g$mutation <- bad$pick
  }
  g$lgm <- drawn
  family_label <- paste0(paste(models, collapse = "+"), "/", family)
  list(seed = seed, i = i, op = "lgm", p = list(family = family_label), g = g, kind = "lgm",
       operation = fz_lgm_op, code = c("library(Quorvane)", g$lines, g$call))
}

# One malformed argument of an lgm() call: the lines added and the call.
fz_lgm_mutate <- function(drawn, formula, call_args, rhs, response) {
  graph_terms <- Filter(function(tm) tm$model %in% c("besag", "bym2"), drawn$terms)
  picks <- c("unknown_model", "no_response", "term_twice", "prior_unknown", "prior_name", "unknown_hyper",
             "control_misspelt", "index_zero")
  if (length(graph_terms)) picks <- c(picks, "graph_size", "graph_asymmetric", "graph_self_loop", "index_outside")
  pick <- sample(picks, 1L)
  tm <- drawn$terms[[1L]]
  lines <- character(0)
  lgm_call <- function(rhs, args = call_args, lhs = response)
    sprintf("lgm(%s~ %s%s)", if (is.null(lhs)) "" else paste0(lhs, " "), paste(rhs, collapse = " + "), fz_args(args))
  at <- match(fz_lgm_term_code(tm), rhs)
  replace_term <- function(code) { r <- rhs; r[at] <- code; r }
  call <- switch(pick,
    unknown_model = lgm_call(replace_term(fz_lgm_term_code(tm, model = sample(c("besg", "rw3", "IID", "ar2"), 1L),
                                                           args = character(0)))),
    no_response = lgm_call(rhs, lhs = NULL),
    # A second term on the same index (an identical latent() call twice is
    # one term to R's terms(), as x + x is).
    term_twice = lgm_call(c(rhs, fz_lgm_term_code(tm, model = if (tm$model == "iid") "rw1" else "iid",
                                                  args = character(0)))),
    prior_unknown = lgm_call(rhs, c(call_args, sprintf("priors = list(\"%s:alpha\" = pc_prec(1, 0.01))", tm$label))),
    prior_name = lgm_call(replace_term(fz_lgm_term_code(tm, args = c(tm$args, "prior = list(kappa = pc_prec(1, 0.01))")))),
    unknown_hyper = lgm_call(rhs, sub("hyper = \"[a-z]+\"", sprintf("hyper = \"%s\"", sample(c("laplace", "EB", "mcmc"), 1L)),
                                      call_args)),
    control_misspelt = lgm_call(rhs, c(call_args, sprintf("control = list(%s)", sample(c("maxiter = 10", "quantile = 0.5",
                                                                                          "progres = FALSE"), 1L)))),
    index_zero = { lines <- sprintf("d$%s <- replace(as.numeric(d$%s), 1L, 0)", tm$label, tm$label); lgm_call(rhs) },
    {
      gt <- graph_terms[[1L]]
      W <- gt$W
      m <- nrow(W)
      if (pick == "graph_size") {
        # One node short of the index (integers, which reach the last node)
        # or of the levels (a factor).
        W <- W[-m, -m, drop = FALSE]
        if (!gt$factor) lines <- sprintf("d$%s[1L] <- %dL", gt$label, m)
      } else if (pick == "graph_asymmetric") {
        W[1L, 2L] <- 1
        W[2L, 1L] <- 0
      } else if (pick == "graph_self_loop") {
        W[2L, 2L] <- 1
      }
      if (pick == "index_outside") {
        lines <- sprintf("d$%s <- replace(as.numeric(d$%s), 1L, %dL)", gt$label, gt$label, m + 1L)
      } else {
        form <- if (pick == "graph_asymmetric" && gt$graph_form == "list") "base" else gt$graph_form
        lines <- c(lines, sprintf("%s <- %s", gt$graph_name, fz_lgm_graph_code(W, form)))
      }
      lgm_call(rhs)
    })
  list(pick = pick, lines = lines, call = call)
}

# ---------------------------------------------------------------------------
# The dense reference: the model's precision, projector and family at theta
# ---------------------------------------------------------------------------

# The Moore-Penrose inverse of a symmetric positive semi-definite matrix
# whose null space is exactly what its constraints remove (random walks,
# seasonal, a connected ICAR): its constrained covariance.
fz_lgm_pinv <- function(R) {
  e <- eigen(R, symmetric = TRUE)
  keep <- e$values > 1e-9 * max(e$values)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# The scaled structure: R times the geometric mean of its constrained
# marginal variances.
fz_lgm_scaled <- function(R) R * exp(mean(log(diag(fz_lgm_pinv(R)))))

# The scaled ICAR of a graph, per connected component, an isolated node at
# unit precision; and its constraints (one sum to zero per component of two
# or more nodes).
fz_lgm_icar <- function(W) {
  m <- nrow(W)
  R <- diag(rowSums(W)) - W
  comp <- rep(0L, m)
  k <- 0L
  for (v in seq_len(m)) if (comp[v] == 0L) {
    k <- k + 1L
    todo <- v
    while (length(todo)) {
      comp[todo] <- k
      todo <- setdiff(which(colSums(W[todo, , drop = FALSE]) > 0), which(comp > 0))
    }
  }
  S <- matrix(0, m, m)
  A <- NULL
  for (c in seq_len(k)) {
    at <- which(comp == c)
    if (length(at) == 1L) { S[at, at] <- 1; next }
    S[at, at] <- fz_lgm_scaled(R[at, at])
    row <- numeric(m)
    row[at] <- 1
    A <- rbind(A, row)
  }
  list(S = S, A = unname(A))
}

fz_lgm_differences <- function(m, order, cyclic) {
  rows <- if (cyclic) m else m - order
  w <- if (order == 1L) c(-1, 1) else c(1, -2, 1)
  D <- matrix(0, rows, m)
  for (r in seq_len(rows)) D[r, (r - 1L + 0:order) %% m + 1L] <- w
  D
}

# A term's structure, constraints and projection (theta-free), built once.
fz_lgm_structure <- function(tm) {
  m <- tm$m
  switch(tm$model,
    iid = list(A = NULL),
    rw1 = , rw2 = {
      order <- if (tm$model == "rw1") 1L else 2L
      cyclic <- isTRUE(tm$cyclic)
      R <- crossprod(fz_lgm_differences(m, order, cyclic))
      list(S = fz_lgm_scaled(R), A = if (cyclic || order == 1L) matrix(1, 1L, m) else rbind(1, seq_len(m)))
    },
    seasonal = {
      p <- tm$period
      D <- matrix(0, m - p + 1L, m)
      for (r in seq_len(m - p + 1L)) D[r, r:(r + p - 1L)] <- 1
      season <- (seq_len(m) - 1L) %% p + 1L
      A <- outer(seq_len(p - 1L), season, "==") - matrix(season == p, p - 1L, m, byrow = TRUE)
      list(S = fz_lgm_scaled(crossprod(D)), A = A + 0)
    },
    besag = fz_lgm_icar(tm$W),
    bym2 = { ic <- fz_lgm_icar(tm$W); list(S = ic$S, A = if (!is.null(ic$A)) cbind(matrix(0, nrow(ic$A), m), ic$A)) },
    generic = list(S = if (isTRUE(tm$scale)) tm$C * exp(mean(log(diag(solve(tm$C))))) else tm$C, A = NULL),
    ar1 = list(A = NULL),
    matern2d = {
      path <- function(n) { B <- matrix(0, n, n); B[cbind(1:(n - 1), 2:n)] <- B[cbind(2:n, 1:(n - 1))] <- 1; diag(rowSums(B)) - B }
      r <- tm$dims[1L]
      c <- tm$dims[2L]
      list(L = kronecker(diag(c), path(r)) + kronecker(path(c), diag(r)), A = NULL)
    })
}

# A term's precision at its parameters (internal scale, in ?lgm_models'
# order).
fz_lgm_precision <- function(tm, st, th) {
  m <- tm$m
  switch(tm$model,
    iid = exp(th[1L]) * diag(m),
    rw1 = , rw2 = , seasonal = , besag = , generic = exp(th[1L]) * st$S,
    ar1 = {
      kappa <- exp(th[1L])
      rho <- tanh(th[2L] / 2)
      B <- matrix(0, m, m)
      B[cbind(1:(m - 1), 2:m)] <- B[cbind(2:m, 1:(m - 1))] <- 1
      kappa / (1 - rho^2) * (diag(m) - rho * B + rho^2 * diag(c(0, rep(1, m - 2L), 0)))
    },
    bym2 = {
      tau <- exp(th[1L])
      phi <- plogis(th[2L])
      a <- tau / (1 - phi)
      s <- sqrt(phi / tau)
      I <- diag(m)
      rbind(cbind(a * I, -a * s * I), cbind(-a * s * I, st$S + a * s^2 * I))
    },
    matern2d = {
      r <- exp(th[1L])
      sd <- exp(th[2L])
      kappa2 <- 8 / r^2
      tau <- 1 / (4 * pi * kappa2 * sd^2)
      K <- kappa2 * diag(m) + st$L
      tau * K %*% K
    })
}

# The reference model at theta (named as the fit names it): the
# fz_lp_value() description of the stacked field.
fz_lgm_reference_model <- function(drawn, built, theta) {
  blocks <- list(diag(0.001, ncol(built$X)))
  cons <- list()
  P <- built$X
  for (tm in drawn$terms) {
    st <- built$structures[[tm$label]]
    th <- theta[startsWith(names(theta), paste0(tm$label, ":"))]
    Qk <- fz_lgm_precision(tm, st, unname(th))
    blocks[[length(blocks) + 1L]] <- Qk
    Ik <- diag(tm$m)[tm$index, , drop = FALSE]
    P <- cbind(P, if (tm$model == "bym2") cbind(Ik, 0 * Ik) else Ik)
    cons[length(cons) + 1L] <- list(st$A)
  }
  sizes <- vapply(blocks, nrow, 1L)
  n <- sum(sizes)
  Qd <- matrix(0, n, n)
  first <- c(0L, cumsum(sizes))
  Ac <- NULL
  for (k in seq_along(blocks)) {
    at <- first[k] + seq_len(sizes[k])
    Qd[at, at] <- blocks[[k]]
    if (k > 1L && !is.null(cons[[k - 1L]])) {
      rows <- matrix(0, nrow(cons[[k - 1L]]), n)
      rows[, at] <- cons[[k - 1L]]
      Ac <- rbind(Ac, rows)
    }
  }
  observed <- !is.na(drawn$y)
  w <- if (is.numeric(drawn$w)) drawn$w else rep(1, drawn$t)
  family <- list(kind = drawn$family)
  if (drawn$family == "gaussian") family$precision <- exp(theta[["gaussian:prec"]])
  if (drawn$family == "nbinomial") family$size <- exp(theta[["nbinomial:size"]])
  yo <- if (drawn$family == "binomial") cbind(drawn$y, drawn$trials)[observed, , drop = FALSE] else drawn$y[observed]
  # Proportions take their trials as weights, which the trials column holds.
  if (drawn$family == "binomial") w <- rep(1, drawn$t)
  list(Qd = Qd, P = P, offset = if (is.null(drawn$off)) numeric(drawn$t) else drawn$off, family = family,
       yo = yo, wo = w[observed], observed = observed, Ac = Ac, e = if (!is.null(Ac)) numeric(nrow(Ac)),
       mean = numeric(n))
}

# The fixed effects' design as model.matrix() makes it from the case's data.
fz_lgm_design <- function(drawn, env) {
  rhs <- c(if (!drawn$intercept) "-1", drawn$covariates)
  stats::model.matrix(stats::reformulate(if (length(rhs)) rhs else "1"), env$d)
}

# The check of a valid call's fit.
fz_lgm_check <- function(res, p, g, env) {
  drawn <- g$lgm
  if (!inherits(res, "lgm")) return(sprintf("result of class %s, not an lgm fit", class(res)[1L]))
  # Results in the user's rows and nodes.
  ft <- fitted(res)
  if (nrow(ft) != drawn$t) return(sprintf("fitted() has %d rows for %d rows of data", nrow(ft), drawn$t))
  if (!identical(row.names(ft), row.names(env$d)))
    return(sprintf("fitted()'s rows are named %s, the data's %s", fz_dput(head(row.names(ft), 3L)),
                   fz_dput(head(row.names(env$d), 3L))))
  for (tm in drawn$terms) {
    ls <- latent_summary(res, tm$label)
    nodes <- if (tm$factor) paste0("n", seq_len(tm$m)) else as.character(seq_len(tm$m))
    if (!identical(row.names(ls), nodes))
      return(sprintf("latent_summary(fit, \"%s\") has rows %s, expected the %d nodes %s", tm$label,
                     fz_dput(head(row.names(ls), 4L)), tm$m, fz_dput(head(nodes, 4L))))
  }
  theta <- res$theta
  built <- list(X = fz_lgm_design(drawn, env),
                structures = lapply(drawn$terms, fz_lgm_structure))
  M <- fz_lgm_reference_model(drawn, built, theta)
  ref <- fz_lp_value(M)
  if (!is.list(ref)) return("the dense reference finds no mode of the latent field at the fit's theta")
  got <- res$laplace_value
  if (!is.finite(got) || abs(got - ref$value) > FZ_LP_VALUE_TOL * ref$scale + ref$determinant_rounding)
    return(sprintf("Laplace value at the mode %.17g, reference %.17g: error %.3g of the terms' scale %.3g",
                   got, ref$value, abs(got - ref$value) / ref$scale, ref$scale))
  # The mode: the log posterior's gradient by differences of the dense
  # value (the priors' log densities as the fit's problem gives them; their
  # own tests check them), as a Newton step in posterior sds.
  if (length(theta)) {
    post <- function(th) {
      v <- fz_lp_value(fz_lgm_reference_model(drawn, built, th), z = ref$z)
      if (!is.list(v)) stop("the dense reference has no mode near the fit's theta")
      v$value + sum(res$problem$prior(th)$value)
    }
    h <- FZ_LGM_STEP
    f0 <- post(theta)
    slopes <- vapply(seq_along(theta), function(j) {
      at <- function(d) { th <- theta; th[j] <- th[j] + d; post(th) }
      f <- vapply(c(-2, -1, 1, 2) * h, at, 0)
      c(central = (8 * (f[3L] - f[2L]) - (f[4L] - f[1L])) / (12 * h),
        backward = (3 * f0 - 4 * f[2L] + f[1L]) / (2 * h), forward = (-3 * f0 + 4 * f[3L] - f[4L]) / (2 * h))
    }, numeric(3))
    # A mode may sit on a kink of a prior's density (pc_cor0() at rho = 0,
    # whose density falls like exp(-lambda |rho|)): there the one-sided
    # slopes jump across zero, and the Hessian from differences of the
    # gradient (the fit's) reads the jump as curvature. Such a coordinate
    # is at its mode when its one-sided slopes bracket zero; the others are
    # held to a Newton step on their own block, the kinked ones fixed.
    H <- -res$hessian
    sd_all <- sqrt(1 / diag(H))
    limit <- FZ_LGM_MODE_TOL / sd_all
    jump <- slopes["backward", ] - slopes["forward", ]
    kinked <- jump > 0.5 * pmax(abs(slopes["backward", ]), abs(slopes["forward", ])) &
      jump > 10 * limit & slopes["backward", ] >= -limit & slopes["forward", ] <= limit
    free <- !kinked
    if (any(free)) {
      V <- tryCatch(solve(H[free, free, drop = FALSE]), error = function(e) NULL)
      if (is.null(V) || any(!(diag(V) > 0))) return("the fit's Hessian of the log posterior is not negative definite")
      step <- as.vector(V %*% slopes["central", free]) / sqrt(diag(V))
      if (!all(is.finite(step)) || max(abs(step)) > FZ_LGM_MODE_TOL) {
        j <- which.max(abs(step))
        return(sprintf("not at a mode of theta: the reference's gradient %s asks for a step of %.3g sd in %s (tolerance %g%s)",
                       fz_dput(signif(slopes["central", ], 4)), step[j], names(theta)[free][j], FZ_LGM_MODE_TOL,
                       if (any(kinked)) paste0("; at a kink in ", paste(names(theta)[kinked], collapse = ", ")) else ""))
      }
    }
  }
  NULL
}

# A valid call may be refused where ?lgm says: a posterior of theta without
# a mode (flat along a hyperparameter), naming that hyperparameter.
fz_lgm_refusal_ok <- function(res, p, g, env) {
  inherits(res, "quorvane_convergence_error") &&
    grepl("has no mode", conditionMessage(res), fixed = TRUE) &&
    any(vapply(g$lgm$terms, function(tm) grepl(sprintf("\"%s:", tm$label), conditionMessage(res), fixed = TRUE), NA) |
          grepl("\"(gaussian|nbinomial):", conditionMessage(res)))
}

fz_lgm_op <- list(check = fz_lgm_check, refusal_ok = fz_lgm_refusal_ok)
