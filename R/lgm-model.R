## The model of an lgm() call, built once: the rows that enter the fit, the
## response, weights and offset, the fixed effects' design, the components
## of the latent terms, and their stacking into one latent field
##
##   x = (beta, x_1, ..., x_K),  Q(theta) = blockdiag(precision I, Q_1, ..., Q_K),
##   eta = X beta + sum_k A_k P_k x_k + offset,
##
## with A_k the indicator of term k's index and P_k its component's
## projection (a BYM2 term enters through its first block). The stacked
## precision's stored lower entries are the blocks' entries one after the
## other (a block diagonal's columns follow each other), so Q(theta) at any
## theta is one concatenation of the components' values.

# The family's own parameter as a hyperparameter: its name in the
# hyperparameter vector, its internal scale and its default prior. The
# negative binomial's size enters as a precision of the overdispersion
# (1/sqrt(size) is the coefficient of variation of its gamma mixing).
FAMILY_HYPER <- list(
  gaussian = list(parameter = "prec", family_parameter = "precision",
                  user = "precision", kind = "log_precision"),
  nbinomial = list(parameter = "size", family_parameter = "size",
                   user = "size", kind = "log_precision"))

lgm_model <- function(mf_call, formula, family, data, priors, fixed, call, env) {
  parts <- split_lgm_formula(formula, call)
  kind <- lgm_family_kind(family, call)
  frame <- lgm_frame(mf_call, parts$fixed, data, env, call)
  mf <- frame$frame
  terms_latent <- evaluate_latent(parts$latent, frame$data, environment(formula), call)
  keep <- frame$keep
  for (term in terms_latent) {
    if (length(term$index) != length(keep))
      raise("lgm_index_length", term$label, length(term$index), length(keep), call = call)
  }
  # Rows with a missing covariate, offset, weight or index follow na.action;
  # a missing response is kept, and predicted.
  missing_index <- Reduce(`|`, lapply(terms_latent, function(term) is.na(term$index)),
                          logical(length(keep)))
  rows <- lgm_rows(keep & !missing_index, frame$names_missing, row.names(mf), call)
  mf <- mf[rows$kept, , drop = FALSE]
  tt <- attr(mf, "terms")
  X <- stats::model.matrix(tt, mf)
  y <- stats::model.response(mf)
  weights <- stats::model.weights(mf)
  offset <- stats::model.offset(mf)
  t <- nrow(mf)
  if (is.null(offset)) offset <- numeric(t)
  components <- lapply(terms_latent, function(term) {
    term$index <- term$index[rows$kept]
    lgm_term_component(term, call)
  })
  fixed <- lgm_fixed_control(fixed, call)
  field <- stack_field(X, components, fixed$precision)
  # The observed rows: a missing response (either column of a binomial
  # cbind()) adds nothing to the likelihood and is predicted.
  field$observed <- if (is.matrix(y)) rowSums(is.na(y)) == 0L else !is.na(y)
  hyper <- lgm_hyper(components, kind, y, priors, call)
  list(formula = formula, fixed_formula = parts$fixed, terms = tt, xlevels = stats::.getXlevels(tt, mf),
       contrasts = attr(X, "contrasts"), na.action = rows$action, rows = rows$kept,
       row_names = row.names(mf),
       y = y, weights = weights, offset = as.vector(offset), t = t, X = X,
       family_kind = kind, family = family, components = components, field = field,
       hyper = hyper)
}

# The family's kind, from what laplace() takes: a name, a stats family
# object or a laplace_family() (whose parameter then starts the search).
lgm_family_kind <- function(family, call) {
  if (inherits(family, "laplace_family")) {
    if (family$kind == "user") raise("lgm_user_family", call = call)
    return(family$kind)
  }
  if (is.character(family) && length(family) == 1L && family %in% c("nbinomial", "gaussian"))
    return(family)
  if (inherits(family, "family") && identical(family$family, "gaussian") &&
      identical(family$link, "identity")) return("gaussian")
  as_laplace_family(family, call)$kind
}

# The model frame of the fixed part with the latent terms' variables beside
# it, every row kept (na.pass); 'keep' marks the rows without a missing
# covariate, offset or weight.
lgm_frame <- function(mf_call, fixed, data, env, call) {
  mf_call$formula <- fixed
  mf_call$na.action <- quote(stats::na.pass)
  mf_call$drop.unused.levels <- TRUE
  mf_call[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(eval(mf_call, env), error = function(e)
    raise("lgm_frame", conditionMessage(e), call = call))
  resp <- attr(attr(mf, "terms"), "response")
  others <- setdiff(seq_along(mf), resp)
  missing <- vapply(others, function(j) {
    v <- mf[[j]]
    if (is.matrix(v)) rowSums(is.na(v)) > 0 else is.na(v)
  }, logical(nrow(mf)))
  missing <- matrix(missing, nrow(mf))
  names_missing <- names(mf)[others][colSums(missing) > 0]
  # The data the latent() calls see: the user's data, or the formula's
  # environment when there is none.
  if (is.null(data)) data <- environment(fixed)
  list(frame = mf, keep = rowSums(missing) == 0, names_missing = names_missing, data = data)
}

# The rows that enter the fit under the session's na.action: na.omit and
# na.exclude drop the rows with a missing covariate or index (recorded as
# those functions record them, named by the data's row names), na.fail
# refuses them.
lgm_rows <- function(keep, names_missing, row_names, call) {
  if (all(keep)) return(list(kept = which(keep), action = NULL))
  action <- getOption("na.action", "na.omit")
  if (is.function(action)) action <- if (identical(action, stats::na.fail)) "na.fail" else "na.omit"
  if (identical(action, "na.fail"))
    raise("lgm_na_fail", paste(if (length(names_missing)) names_missing else "an index",
                               collapse = "', '"), call = call)
  dropped <- which(!keep)
  names(dropped) <- row_names[dropped]
  class(dropped) <- if (identical(action, "na.exclude")) "exclude" else "omit"
  if (sum(keep) == 0L) raise("lgm_no_rows", call = call)
  list(kept = which(keep), action = dropped)
}

lgm_fixed_control <- function(fixed, call) {
  if (!is.list(fixed) || length(setdiff(names(fixed), "precision")) ||
      (length(fixed) && is.null(names(fixed))))
    raise("lgm_fixed_form", call = call)
  precision <- if (is.null(fixed$precision)) 0.001 else fixed$precision
  if (!is.numeric(precision) || length(precision) != 1L || !is.finite(precision) || precision <= 0)
    raise("lgm_fixed_precision", call = call)
  list(precision = as.double(precision))
}

# A latent() term's component: its nodes from the index (a factor's levels,
# or 1..m for integers, m the model's own size where it has one), and the
# rows' node numbers.
lgm_term_component <- function(term, call) {
  index <- term$index
  size <- model_node_count(term, call)
  if (is.factor(index)) {
    nodes <- levels(index)
    at <- as.integer(index)
    if (!is.null(size) && size != length(nodes))
      raise("lgm_index_levels", term$label, length(nodes), size, call = call)
  } else {
    if (!is.numeric(index) || any(index != round(index)) || any(index < 1))
      raise("lgm_index_values", term$label, call = call)
    m <- if (is.null(size)) max(index) else size
    if (any(index > m)) raise("lgm_index_outside", term$label, max(index), m, call = call)
    nodes <- as.character(seq_len(m))
    at <- as.integer(index)
  }
  builder <- component_builder(term$model, call)
  args <- term$args
  if (length(term$prior)) args$prior <- term$prior
  comp <- builder(nodes, args, call)
  list(label = term$label, component = comp, at = at, prior = term$prior, call = term$call)
}

# The number of nodes a model fixes itself (a graph's, a lattice's, a
# generic structure matrix's), or NULL when the index decides.
model_node_count <- function(term, call) {
  a <- term$args
  if (!is.null(a$graph)) {
    g <- a$graph
    return(if (is.list(g) && !is.data.frame(g)) length(g) else NROW(g))
  }
  if (!is.null(a$dims)) return(prod(a$dims))
  if (!is.null(a$Q)) return(NROW(a$Q))
  if (!is.null(a$n)) return(a$n)
  NULL
}

# ---- The stacked latent field ---------------------------------------------

stack_field <- function(X, components, precision) {
  p <- ncol(X)
  t <- nrow(X)
  sizes <- vapply(components, function(cm) cm$component$size, 1L)
  first <- p + c(0L, cumsum(sizes))[seq_along(sizes)]
  n <- p + sum(sizes)
  names <- c(colnames(X), unlist(lapply(components, function(cm)
    paste0(cm$label, ":", cm$component$coordinate_names)), use.names = FALSE))
  # The projector: the fixed effects' design, then each term's rows of its
  # projection.
  blocks <- c(list(methods::as(methods::as(Matrix::Matrix(X, sparse = TRUE), "generalMatrix"),
                               "CsparseMatrix")),
              lapply(components, function(cm) cm$component$projection[cm$at, , drop = FALSE]))
  A <- do.call(cbind, blocks)
  A <- methods::as(methods::as(A, "generalMatrix"), "CsparseMatrix")
  A@Dimnames <- list(NULL, NULL)
  # The stacked lower pattern: the blocks' columns one after the other.
  pats <- c(list(fixed_pattern(p)), lapply(components, function(cm) cm$component$pattern))
  colp <- c(0L, cumsum(unlist(lapply(pats, function(P) diff(P@p)))))
  rows <- unlist(Map(function(P, off) P@i + off, pats, c(0L, first)), use.names = FALSE)
  template <- new("dsCMatrix", Dim = c(n, n), uplo = "L", p = as.integer(colp), i = as.integer(rows),
                  x = numeric(length(rows)), Dimnames = list(names, names))
  nnz <- vapply(pats, function(P) length(P@x), 1L)
  # One group per block, the fixed effects' included when there are none.
  at <- split(seq_along(rows), factor(rep(seq_along(pats), nnz), levels = seq_along(pats)))
  # Constraints, each term's in its own columns.
  cons <- lapply(seq_along(components), function(k) {
    C <- components[[k]]$component$constraints
    if (is.null(C)) return(NULL)
    C <- methods::as(methods::as(C, "generalMatrix"), "TsparseMatrix")
    list(i = C@i + 1L, j = C@j + first[k] + 1L, x = C@x, rows = nrow(C))
  })
  cons <- cons[!vapply(cons, is.null, NA)]
  constraints <- NULL
  if (length(cons)) {
    offs <- c(0L, cumsum(vapply(cons, `[[`, 1L, "rows")))
    constraints <- Matrix::sparseMatrix(
      i = unlist(Map(function(cn, o) cn$i + o, cons, offs[seq_along(cons)])),
      j = unlist(lapply(cons, `[[`, "j")), x = unlist(lapply(cons, `[[`, "x")),
      dims = c(offs[length(offs)], n))
  }
  list(n = n, p = p, first = first, sizes = sizes, names = names, A = A, template = template,
       at = at, fixed_values = rep(precision, p), constraints = constraints)
}

fixed_pattern <- function(p) {
  new("dsCMatrix", Dim = c(p, p), uplo = "L", p = 0:p, i = seq_len(p) - 1L, x = rep(1, p))
}

# ---- The hyperparameters --------------------------------------------------

# The hyperparameter vector: each term's parameters ("<term>:<parameter>"),
# then the family's own; their internal kinds, user scales, starts and
# priors. A term's priors are its component's (its defaults, or those of
# latent(prior = )), replaced by lgm(priors = ) through the same check the
# component made (.chosen_priors()).
lgm_hyper <- function(components, kind, y, priors, call) {
  if (!is.list(priors) || inherits(priors, "lgm_prior") ||
      (length(priors) && (is.null(names(priors)) || any(!nzchar(names(priors))))))
    raise("lgm_priors_form", call = call)
  if (anyDuplicated(names(priors))) raise("lgm_priors_duplicated", names(priors)[anyDuplicated(names(priors))],
                                          call = call)
  entries <- lapply(components, function(cm) {
    comp <- cm$component
    list(term = cm$label, parameters = comp$parameters, kinds = comp$kinds, start = comp$start,
         user = comp$user, priors = comp$priors, context = comp$context, model = comp$model)
  })
  fh <- FAMILY_HYPER[[kind]]
  if (!is.null(fh)) {
    start <- if (kind == "gaussian") family_precision_start(y) else log(10)
    entries <- c(entries, list(list(
      term = kind, parameters = fh$parameter, kinds = fh$kind,
      start = stats::setNames(start, fh$parameter),
      user = stats::setNames(list(list(name = fh$user, from_internal = exp)), fh$parameter),
      priors = stats::setNames(list(if (kind == "gaussian") loggamma(1, 5e-05) else pc_prec(1, 0.01)),
                               fh$parameter),
      context = list(), model = kind)))
  }
  names_all <- as.character(unlist(lapply(entries, function(e) paste0(e$term, ":", e$parameters))))
  unknown <- setdiff(names(priors), names_all)
  if (length(unknown)) raise("lgm_prior_unknown", unknown[1L], paste(names_all, collapse = "\", \""),
                             call = call)
  for (k in seq_along(entries)) {
    e <- entries[[k]]
    given <- priors[names(priors) %in% paste0(e$term, ":", e$parameters)]
    if (!length(given)) next
    names(given) <- sub("^.*:", "", names(given))
    defaults <- lapply(e$priors, function(pr) if (!is.null(pr)) function() pr)
    entries[[k]]$priors <- .chosen_priors(defaults, given, e$parameters, e$kinds, e$model, call)
  }
  owner <- rep(seq_along(entries), vapply(entries, function(e) length(e$parameters), 1L))
  # The priors as one list of (position, dimension, prior, context); a prior
  # over two parameters stands under the first and covers both.
  bound <- list()
  pos <- 0L
  for (e in entries) {
    for (j in seq_along(e$parameters)) {
      pr <- e$priors[[e$parameters[j]]]
      if (is.null(pr)) next
      bound[[length(bound) + 1L]] <- list(at = pos + j, dimension = pr$dimension, prior = pr,
                                          context = e$context, label = paste0(e$term, ":", e$parameters[j]))
    }
    pos <- pos + length(e$parameters)
  }
  start <- as.double(unlist(lapply(entries, `[[`, "start"), use.names = FALSE))
  names(start) <- names_all
  user <- unlist(lapply(entries, function(e) e$user[e$parameters]), recursive = FALSE)
  user <- if (is.null(user)) list() else stats::setNames(user, names_all)
  list(names = names_all, start = start, owner = owner, user = user, priors = bound,
       family = if (is.null(fh)) NULL else length(names_all))
}

hyper_list <- function(term, parameters) paste(paste0(term, ":", parameters), collapse = "\", \"")

# The Gaussian noise precision starts at the inverse of the response's
# variance: the whole variance left to the noise.
family_precision_start <- function(y) {
  v <- stats::var(as.vector(y), na.rm = TRUE)
  if (!is.finite(v) || v <= 0) 0 else -log(v)
}
