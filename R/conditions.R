# The package's own conditions. Every error it raises carries the class
# "quorvane_error" plus one that says what kind of problem it is, so a caller
# (an optimiser loop, say) can catch a singular matrix without parsing text.

quorvane_error <- function(..., class = "quorvane_argument_error") {
  stop(structure(class = c(class, "quorvane_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

arg_error <- function(...) quorvane_error(..., class = "quorvane_argument_error")

# The native routines report with Rf_error; their messages are kept as they
# are and the condition gains the package's classes. The call is passed
# unevaluated, so that each .Call() names its routine where R CMD check can
# see it.
native_call <- function(call) {
  tryCatch(call, error = function(e)
    quorvane_error(conditionMessage(e), class = "quorvane_native_error"))
}

# Arguments that landed in '...' are refused by name: a misspelt option must
# never be dropped silently. 'hint' says where the options live.
refuse_dots <- function(dots, hint = "") {
  if (length(dots) == 0L) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  if ("LDL" %in% nm)
    arg_error("'LDL' is not an option: the selected inverse is always computed from ",
              "the factor L of Q = LL' (an LDL' factor given as 'x' is read as one).")
  named <- nm[nzchar(nm)]
  if (length(named))
    arg_error("unused argument", if (length(named) > 1L) "s", " ",
              paste0("'", named, "'", collapse = ", "), hint, ".")
  arg_error("unused unnamed argument", if (length(dots) > 1L) "s", hint, ".")
}
