# A differential fuzzer of the R interface. Each case draws a precision
# matrix from one of several model families, hands it over in one of the forms
# the interface accepts (or a malformed one), calls one exported function with
# random valid or invalid arguments, and checks the outcome against a
# reference: a result within tolerance, or one of the package's own errors
# (of the class due, where one is); never a crash, a foreign error, a warning
# leaking through, or a changed argument. Every case is R code, so a failure
# prints as a reproducer. tools/fuzz-interface.R runs the long version.
#
# Five files in tests/testthat/fuzz/ hold it: generator.R (problems, forms,
# arguments), families.R (the families checked entry by entry and their exact
# references, built on helper-constrained-references.R), references.R (the
# dense references and comparisons), operations.R (the table fz_ops: per
# exported function, the call and its check) and this one, which builds,
# runs and reports cases. test-api-fuzz.R and tools/fuzz-interface.R source
# them; no other test loads them.

fz_weights <- c(selinv = 3, marginal_variances = 2, selinv_matrix = 2, selinv_entries = 3,
                local_contractions = 2, scale_precision = 1, print = 0.3, selinv_caps = 0.2,
                trace_product = 2, combination_variances = 2, selinv_pattern = 2, update = 2,
                simulate = 2, determinant = 1.5, log_density = 2)

# The operations that read covariances pair by pair, drawn for problems
# without a dense matrix.
fz_sparse_ops <- c("selinv", "marginal_variances", "selinv_matrix", "selinv_entries", "selinv_pattern",
                   "update", "print", "selinv_caps", "simulate", "determinant", "log_density")

# The laplace() operations: their cases draw small models of their own
# (fz_lp_problem()), so they are chosen apart from the others, for a share
# FZ_LP_SHARE of the cases, by a low-discrepancy sequence in seed + i rather
# than by the random stream: every other case draws what it drew before
# they were added, and its reproducer stays valid.
fz_lp_ops <- c("laplace", "laplace_update")
FZ_LP_SHARE <- 0.12
fz_lp_case <- function(seed, i) ((seed + i) * 0.6180339887498949) %% 1 < FZ_LP_SHARE

# Case i of a seed. 'long' draws the random walks and seasonal models at the
# lengths of the long run (fuzz/families.R, fz_sizes()).
fz_case <- function(seed, i, op = NULL, long = FALSE) {
  set.seed(seed + i)
  if (is.null(op) && fz_lp_case(seed, i)) op <- sample(fz_lp_ops, 1L, prob = c(2, 1))
  if (!is.null(op) && op %in% fz_lp_ops) {
    p <- fz_lp_problem()
    g <- fz_ops[[op]]$gen(p, list(op = op, lines = character(0), expect = "valid"))
    return(list(seed = seed, i = i, op = op, p = p, g = g, uplo = sample(c("L", "U"), 1L), long = long))
  }
  p <- fz_problem(long = long)
  ops <- setdiff(names(fz_ops), fz_lp_ops)
  if (p$sparse_only) ops <- intersect(ops, fz_sparse_ops)
  if (is.null(op)) op <- sample(ops, 1L, prob = fz_weights[ops])
  g <- list(op = op, lines = character(0), expect = "valid")
  g <- fz_ops[[op]]$gen(p, g)
  # Named constraints that must be refused, or matched by name or refused.
  if (isTRUE(g$constrained) && p$constraints_expect == "refusal") {
    if (g$expect != "refusal") g$refusal_class <- "quorvane_argument_error"
    g$expect <- "refusal"
  } else if (isTRUE(g$constrained) && g$expect == "valid" &&
             (p$constraints_expect == "either" || (fz_named_constraints(p) && identical(g$form$named, "may")))) {
    # A factor may not carry the names that named constraints need.
    g$expect <- "either"
  }
  # A proper model whose precision is nearly singular (a vague coordinate,
  # ICAR + delta I) may be refused as singular to working precision without
  # the constraints that make it well posed.
  if (!isTRUE(g$constrained) && p$family %in% c("vague", "nearly_intrinsic") && !is.null(g$form))
    g$form$may_refuse <- c(g$form$may_refuse, "quorvane_singular_error")
  # Nearly dependent constraints may be refused as too ill-conditioned, by a
  # refusal that names them.
  if (isTRUE(g$constrained) && isTRUE(p$near_dependent) && !is.null(g$form)) {
    g$form$may_refuse <- c(g$form$may_refuse, "quorvane_accuracy_error", "quorvane_singular_error")
    g$form$may_refuse_naming <- "'constraints'"
  }
  g <- fz_mutate(p, g)
  list(seed = seed, i = i, op = op, p = p, g = g, uplo = sample(c("L", "U"), 1L), long = long)
}

# The R code of a case: the data, the subject, the call.
fz_code <- function(cs) {
  # A kind with a generator of its own writes its code itself.
  if (!is.null(cs$code)) return(cs$code)
  p <- cs$p
  q_line <- sprintf("Q <- Matrix::forceSymmetric(as(Qd, \"CsparseMatrix\"), uplo = \"%s\")", cs$uplo)
  model <- if (is.null(p$q_code)) c(sprintf("Qd <- %s", fz_dput(unname(p$Qd))), q_line)
           else if (!p$sparse_only) c(sprintf("Qd <- unname(as.matrix(%s))", p$q_code), q_line)
           else sprintf("Q <- Matrix::forceSymmetric(as(%s, \"CsparseMatrix\"), uplo = \"%s\")", p$q_code, cs$uplo)
  c("library(Quorvane)",
    model,
    if (!is.null(p$names)) sprintf("dimnames(Q) <- list(%s, %s)", fz_dput(p$names), fz_dput(p$names)),
    if (!is.null(p$a_code)) sprintf("A <- %s", p$a_code) else if (!is.null(p$A)) sprintf("A <- %s", fz_dput(p$A)),
    cs$g$lines,
    cs$g$call)
}

fz_snapshot <- function(env) {
  nm <- sort(ls(env, all.names = TRUE))
  stats::setNames(lapply(nm, function(v) serialize(fz_without_closures(get(v, env)), NULL)), nm)
}

# Functions (a user's laplace_family()) as their code: R's JIT compiles a
# closure in place on its first calls, and its environment is the case's,
# neither of which is a change of the argument.
fz_without_closures <- function(x) {
  if (is.function(x)) return(deparse(x))
  if (is.list(x) && !is.data.frame(x)) {
    at <- attributes(x)
    x <- lapply(x, fz_without_closures)
    attributes(x) <- at
  }
  x
}

# A refusal that must name the user's call (g$refusal_call, the function's
# name): the condition's call is that function's (or its "selinv" method's,
# which S3 dispatch reaches with the user's arguments). NULL when it is.
fz_refusal_call <- function(e, g) {
  if (is.null(g$refusal_call)) return(NULL)
  call <- conditionCall(e)
  fn <- if (is.call(call)) paste(deparse(call[[1L]]), collapse = "") else ""
  if (fn %in% c(g$refusal_call, paste0(g$refusal_call, ".selinv"))) return(NULL)
  sprintf("refused in the call %s, not in the user's call of %s(): %s",
          paste(deparse(call), collapse = " "), g$refusal_call, conditionMessage(e))
}

# Whether a refusal is one the case's form allows (g$form$may_refuse), and
# names what it must (g$form$may_refuse_naming) where it must.
fz_may_refuse <- function(e, g) {
  !is.null(g$form$may_refuse) && inherits(e, g$form$may_refuse) &&
    (is.null(g$form$may_refuse_naming) || grepl(g$form$may_refuse_naming, conditionMessage(e), fixed = TRUE))
}

# Runs a case: "ok", "refused" (the package's error where one was due or
# allowed) or "fault", with the details.
fz_run <- function(cs) {
  code <- fz_code(cs)
  p <- cs$p
  g <- cs$g
  env <- new.env(parent = globalenv())
  n_setup <- length(code) - 1L
  fault <- function(what) list(outcome = "fault", what = what, code = code, cs = cs)
  op <- if (!is.null(cs$operation)) cs$operation else fz_ops[[cs$op]]
  # The setup builds the subject; a line that calls the package (selinv())
  # is judged like the call itself, any other that fails skips the case.
  for (line in code[seq_len(n_setup)]) {
    package_line <- grepl("selinv(", line, fixed = TRUE) || grepl("laplace(", line, fixed = TRUE)
    warned <- character(0)
    e <- tryCatch({
      withCallingHandlers(eval(parse(text = line), env), warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      NULL
    }, error = function(e) e)
    if (package_line && length(warned)) return(fault(paste("warning leaked in", line, ":", warned[1L])))
    if (is.null(e)) next
    if (!package_line)
      return(list(outcome = "skipped", what = paste("setup failed:", conditionMessage(e)), code = code, cs = cs))
    if (!inherits(e, "quorvane_error"))
      return(fault(sprintf("foreign error (%s) in %s: %s", class(e)[1L], line, conditionMessage(e))))
    kind <- setdiff(class(e), c("quorvane_error", "error", "condition"))[1L]
    allowed <- fz_may_refuse(e, g) || (!is.null(op$setup_refusal_ok) && op$setup_refusal_ok(e, p, g))
    if (!allowed && !is.null(g$refusal_class) && !inherits(e, g$refusal_class))
      return(fault(sprintf("refused with class %s, not %s: %s", kind, g$refusal_class, conditionMessage(e))))
    if (g$expect %in% c("refusal", "either") || allowed)
      return(list(outcome = "refused", what = kind, message = conditionMessage(e)))
    return(fault(sprintf("refused a valid subject: [%s] %s", kind, conditionMessage(e))))
  }
  if (!is.null(g$order_code)) {
    g$order_value <- tryCatch(suppressWarnings(eval(parse(text = g$order_code), env)), error = function(e) NULL)
    if (!is.null(g$order_value) && length(g$order_value) != p$n) g$order_value <- NULL
  }
  before <- fz_snapshot(env)
  if (!is.null(op$before)) g$before <- op$before(env)
  warnings <- character(0)
  # The call's own time (not the check's), for the runs' tables.
  fz_state$call_seconds <- NA_real_
  started <- proc.time()[["elapsed"]]
  res <- tryCatch(withCallingHandlers(eval(parse(text = code[length(code)]), env),
                                      warning = function(w) {
                                        warnings <<- c(warnings, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) e)
  fz_state$call_seconds <- proc.time()[["elapsed"]] - started
  after <- fz_snapshot(env)
  # print()'s call keeps what it printed in y.
  changed <- setdiff(names(before), if (cs$op == "print") "y")
  changed <- changed[!vapply(changed, function(v) identical(before[[v]], after[[v]]), TRUE)]
  if (length(changed)) return(fault(paste("changed its argument(s):", paste(changed, collapse = ", "))))
  if (length(warnings)) return(fault(paste("warning leaked:", warnings[1L])))
  if (inherits(res, "error")) {
    msg <- conditionMessage(res)
    if (!inherits(res, "quorvane_error"))
      return(fault(sprintf("foreign error (%s): %s", class(res)[1L], msg)))
    kind <- setdiff(class(res), c("quorvane_error", "error", "condition"))[1L]
    if (!is.null(g$refusal_class) && !inherits(res, g$refusal_class))
      return(fault(sprintf("refused with class %s, not %s: %s", kind, g$refusal_class, msg)))
    bad_call <- fz_refusal_call(res, g)
    if (!is.null(bad_call)) return(fault(bad_call))
    if (g$expect %in% c("refusal", "either"))
      return(list(outcome = "refused", what = kind, message = msg))
    if (fz_may_refuse(res, g))
      return(list(outcome = "refused", what = kind, message = msg))
    if (!is.null(op$refusal_ok) && op$refusal_ok(res, p, g, env))
      return(list(outcome = "refused", what = kind, message = msg))
    return(fault(sprintf("refused a valid call: [%s] %s", kind, msg)))
  }
  if (g$expect == "refusal") return(fault("accepted an invalid call"))
  fz_state$estimate <- fz_stated_accuracy(res, env)
  bad <- tryCatch(op$check(res, p, g, env), error = function(e) paste("check failed:", conditionMessage(e)))
  if (!is.null(bad)) return(fault(bad))
  list(outcome = "ok")
}

# Runs cases from..to of a seed, of the interface kind (fz_case()) or the
# lgm kind (fz_lgm_case(), fuzz/lgm.R); returns the outcome per operation,
# family and time, and the faults with their reproducers.
fz_fuzz <- function(seed, from, to, long = FALSE, kind = "interface") {
  # The cases seed themselves: leave the caller's random stream as it was.
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  rows <- vector("list", to - from + 1L)
  seconds <- numeric(to - from + 1L)
  faults <- list()
  skipped <- list()
  for (i in from:to) {
    cs <- if (kind == "lgm") fz_lgm_case(seed, i) else fz_case(seed, i, long = long)
    r <- fz_run(cs)
    seconds[i - from + 1L] <- fz_state$call_seconds
    fz_state$call_seconds <- NA_real_
    rows[[i - from + 1L]] <- c(cs$op, r$outcome, if (r$outcome == "refused") r$what else "", cs$p$family)
    if (r$outcome == "fault")
      faults[[length(faults) + 1L]] <- list(seed = seed, i = i, op = cs$op, family = cs$p$family,
                                            outcome = r$outcome, what = r$what, code = r$code, long = long,
                                            kind = kind)
    if (r$outcome == "skipped")
      skipped[[length(skipped) + 1L]] <- list(seed = seed, i = i, op = cs$op, what = r$what)
  }
  tab <- do.call(rbind, rows)
  list(table = data.frame(op = tab[, 1L], outcome = tab[, 2L], kind = tab[, 3L], family = tab[, 4L],
                          seconds = seconds, stringsAsFactors = FALSE),
       faults = faults, skipped = skipped)
}

fz_format_fault <- function(f) {
  c(sprintf("## seed %s, case %d (%s, %s): %s", format(f$seed, scientific = FALSE), f$i, f$op, f$family, f$what),
    sprintf("## rebuild: for (f in c(\"tests/testthat/helper-constrained-references.R\", Sys.glob(\"tests/testthat/fuzz/*.R\"))) source(f); fz_run(%s)",
            if (identical(f$kind, "lgm")) sprintf("fz_lgm_case(%s, %d)", format(f$seed, scientific = FALSE), f$i)
            else sprintf("fz_case(%s, %d%s)", format(f$seed, scientific = FALSE), f$i, if (isTRUE(f$long)) ", long = TRUE" else "")),
    f$code, "")
}
