## The formula of lgm(): latent() terms and the fixed part.
##
## A formula such as
##   cases ~ aff + latent(district, model = "bym2", graph = W) + offset(log(expected))
## splits into the fixed part (everything model.matrix() and model.offset()
## read: intercept, covariates, factors, interactions, offsets) and its latent
## terms. Each latent() call is evaluated in the data, with the formula's
## environment enclosing it, and returns the term as lgm() reads it: its index
## values, its model and the model's own arguments. Components are built from
## these later (lgm-model.R), when the rows that enter the fit are known.

latent <- function(index, model = "iid", ..., prior = list()) {
  call <- sys.call()
  if (missing(index)) raise("missing", "index", "pass the variable that indexes the term's nodes",
                           call = call)
  label <- deparse1(substitute(index))
  args <- list(...)
  if (length(args) && (is.null(names(args)) || any(!nzchar(names(args)))))
    raise("latent_unnamed", label, call = call)
  if (anyDuplicated(names(args))) raise("latent_duplicated", names(args)[anyDuplicated(names(args))],
                                        label, call = call)
  if (!is.list(prior) || (length(prior) && (is.null(names(prior)) || any(!nzchar(names(prior))))))
    raise("latent_prior_form", label, call = call)
  if (!is.function(model) &&
      !(is.character(model) && length(model) == 1L && !is.na(model)))
    raise("latent_model_form", label, call = call)
  structure(list(label = label, index = index, model = model, args = args, prior = prior,
                 call = call),
            class = "lgm_latent")
}

print.lgm_latent <- function(x, ...) {
  model <- if (is.function(x$model)) "a user's component" else sprintf("\"%s\"", x$model)
  cat(sprintf("Latent term of lgm(): %s indexed by %s (%s values)\n", model, x$label,
              fmt_count(length(x$index))))
  invisible(x)
}

# The parts of an lgm() formula: the fixed-effects formula (response,
# intercept, covariates and offset() terms, as model.frame() reads them) and
# the latent() calls, unevaluated, in the formula's order.
split_lgm_formula <- function(formula, call) {
  if (!inherits(formula, "formula")) raise("lgm_formula_form", call = call)
  tf <- stats::terms(formula, specials = "latent")
  if (!attr(tf, "response")) raise("lgm_no_response", call = call)
  variables <- as.list(attr(tf, "variables"))[-1L]
  at <- attr(tf, "specials")$latent
  calls <- variables[at]
  labels <- attr(tf, "term.labels")
  factors <- attr(tf, "factors")
  is_latent <- logical(length(labels))
  if (length(at)) {
    is_latent <- colSums(factors[at, , drop = FALSE] != 0) > 0
    # A latent() call inside an interaction is not a term of its own.
    nested <- is_latent & attr(tf, "order") > 1L
    if (any(nested)) raise("lgm_latent_nested", labels[nested][1L], call = call)
  }
  offsets <- vapply(variables[attr(tf, "offset")], deparse1, "")
  rhs <- c(labels[!is_latent], offsets)
  fixed <- stats::reformulate(if (length(rhs)) rhs else "1", response = formula[[2L]],
                              intercept = attr(tf, "intercept") == 1L,
                              env = environment(formula))
  if (!length(rhs) && attr(tf, "intercept") == 0L)
    fixed <- stats::reformulate("-1", response = formula[[2L]], env = environment(formula))
  list(fixed = fixed, latent = calls)
}

# Evaluates the latent() calls in the data; each must be a latent() term, and
# no term may appear twice. Only the columns a call names are put in its
# frame: a function written in the formula (a component of one's own) keeps
# that frame for life, and would otherwise carry the whole data with the fit.
evaluate_latent <- function(calls, data, env, call) {
  terms <- lapply(calls, function(cl) {
    if (is.list(data)) data <- data[intersect(all.vars(cl), names(data))]
    term <- eval(cl, data, env)
    if (!inherits(term, "lgm_latent")) raise("lgm_latent_value", deparse1(cl), call = call)
    term
  })
  labels <- vapply(terms, `[[`, "", "label")
  if (anyDuplicated(labels)) raise("lgm_term_twice", labels[anyDuplicated(labels)], call = call)
  stats::setNames(terms, labels)
}
