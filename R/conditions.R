# The package's conditions and the one table of its messages.
#
# Every error carries the class "quorvane_error" plus one that says what kind
# of problem it is, so that a caller (an optimiser loop, say) catches a
# singular matrix by class, never by parsing text; the package itself does
# the same. The condition's call is the call of the function the user called,
# so R prints "Error in selinv(Q, constraints = A) : 'constraints' ...": the
# checks take that call as their 'call' argument, whose default (the check's
# caller) is right whenever a user-facing function calls the check itself.

quorvane_error <- function(message, class = "quorvane_argument_error", call = NULL) {
  stop(structure(class = c(class, "quorvane_error", "error", "condition"),
                 list(message = message, call = call)))
}

# Raise message 'id' of the table, formatted with '...'.
raise <- function(id, ..., class = "quorvane_argument_error", call = NULL)
  quorvane_error(message_text(id, ...), class = class, call = call)

# The text of message 'id' of the table, formatted with '...'.
message_text <- function(id, ...) {
  template <- messages[[id]]
  if (is.null(template)) stop("internal: no message '", id, "'")
  if (...length()) sprintf(template, ...) else template
}

# The kinds of problem, each with its class.
cap_error <- function(id, ..., call) raise(id, ..., class = "quorvane_cap_error", call = call)
singular_error <- function(id, ..., call)
  quorvane_error(paste0(message_text(id, ...), message_text("singular_advice")), class = "quorvane_singular_error",
                 call = call)
not_positive_definite <- function(id, ..., call)
  raise(id, ..., class = "quorvane_not_positive_definite_error", call = call)

# The native routines report with Rf_error; their messages are kept as they
# are (they are the 'native_messages' below) and the condition gains the
# package's classes: a pair off the factor's pattern, which the package
# answers in the user's terms, has one of its own. The call is passed
# unevaluated, so that each .Call() names its routine where R CMD check can
# see it.
native_call <- function(call) {
  tryCatch(call, error = function(e) {
    message <- conditionMessage(e)
    off_pattern <- identical(message, native_messages[["pattern"]])
    quorvane_error(message, class = c(if (off_pattern) "quorvane_pattern_error",
                                      "quorvane_native_error"))
  })
}

# The native library's caps, a named double vector (selinv_caps() shows them
# to users).
native_caps <- function() native_call(.Call(qv_selected_caps))

fmt_count <- function(k) format(k, big.mark = ",", scientific = FALSE, trim = TRUE)
plural <- function(k, one, many = paste0(one, "s")) if (k == 1) one else many

# ---------------------------------------------------------------------------
# The messages. Templates for sprintf(); where a message names the user's
# argument, that name is its first '%s'.
# ---------------------------------------------------------------------------
messages <- list(
  # Arguments in general.
  flag = "'%s' must be TRUE or FALSE.",
  choice = "'%s' must be %s.",
  numeric_matrix = "'%s' must be a numeric matrix%s.",
  not_finite = "'%s' must have finite entries.",
  not_square = "'%s' must be square.",
  empty = "'%s' must have at least one row and column.",
  not_symmetric = "'%s' must be symmetric%s.",
  dimnames_differ = paste0("'%s' has row names that differ from its column names: give it one ",
                           "set of dimnames, the same for rows and columns."),
  names_order = paste0("'%s' has %s that differ from %s: give them in that order, or drop them."),
  dots_ldl = paste0("'LDL' is not an option: the selected inverse is always computed from the ",
                    "factor L of Q = LL' (an LDL' factor given as 'x' is read as one)."),
  dots_named = "unused %s %s%s.",
  dots_unnamed = "unused unnamed %s%s.",
  hint_accessor = ": options of the factorization go to selinv(), whose result this function takes",
  hint_update = ": update() takes the matrix at the new parameter values only",
  missing = "'%s' is missing: %s.",
  # The matrix.
  not_precision = paste0("'%s' must be a symmetric precision matrix: a dsCMatrix, or anything ",
                         "Matrix coerces to one."),
  not_input = paste0("'x' must be a symmetric positive-definite matrix (a dsCMatrix or anything ",
                     "Matrix coerces to one), a CHMfactor from Matrix::Cholesky(), or a ",
                     "triangular Cholesky factor with factor = TRUE."),
  already_selinv = "'x' is already a \"selinv\" object: pass it to the accessors as it is.",
  not_a_factor_here = "'%s' must be a precision matrix, not a factor or a \"selinv\" object.",
  triangular = paste0("'x' is a triangular matrix, not a symmetric one: if it is a Cholesky ",
                      "factor, pass factor = TRUE."),
  factor_options = paste0("'perm' and 'super' apply only when 'x' is a matrix to be factored; ",
                          "'x' is already a factor."),
  factor_pattern = paste0("'pattern' applies only when 'x' is a matrix to be factored: a ",
                          "factor's pattern was fixed when it was factored. Pass the matrix ",
                          "with 'pattern' instead."),
  factor_flag_selinv = "'factor' applies only when 'x' is not already a \"selinv\" object.",
  dimension_cap = "'%s' has %s rows and columns, more than the dimension cap of %s. See selinv_caps().",
  fill_cap = paste0("'%s' has %s entries in its lower triangle, more than the fill cap of %s ",
                    "entries for its factor. See selinv_caps()."),
  not_pd = paste0("'%s' is not positive definite: its Cholesky factorization failed. %s"),
  not_pd_intrinsic_advice = paste0("If it is the precision of an intrinsic model (singular by ",
                                   "design), pass the model's linear constraints: ",
                                   "selinv(x, constraints = A)."),
  not_pd_one = "Its single entry, the precision, must be positive.",
  not_psd = "'%s' is not positive semi-definite: it has %s, so it is the precision of no model.",
  singular = "%s is singular to working precision: %s %s of its Cholesky factor %s at rounding level.",
  singular_one = "'%s' is singular: it has a single coordinate and no precision on it.",
  singular_advice = paste0(" Intrinsic models (singular by design, such as ICAR or random-walk ",
                           "precisions) need linear constraints: pass them to selinv() as ",
                           "'constraints', from a matrix (not a factor)."),
  # Factors.
  ldl_negative = paste0("'x' is an LDL' factor with a diagonal D that is not positive: the ",
                        "matrix it factors is not positive definite."),
  factor_not_triangular = "'x' must be a lower or upper triangular factor.",
  factor_numeric = "'x' must be a numeric triangular matrix when factor = TRUE.",
  factor_square = "'x' must be a square triangular factor with at least one column.",
  factor_not_finite = "'x' (a Cholesky factor) has entries that are not finite.",
  factor_triangular = "'x' must be a triangular matrix when factor = TRUE.",
  pivot = "'x' has a \"pivot\" attribute that is not a permutation of 1..%d.",
  pivot_rank = "'x' is a pivoted factor of rank %s < %d: the matrix it factors is singular.",
  pivot_names = paste0("'x' has row and column names that no pivot relates: give it one set of ",
                       "dimnames, the same for rows and columns."),
  factor_diagonal = paste0("'x' (a Cholesky factor) must have a positive diagonal entry in ",
                           "every column; column %d has %s."),
  # Positions and coordinates.
  pattern_size = "'pattern' is a %d x %d matrix; it must be %d x %d, like 'x'.",
  pattern_form = paste0("'pattern' must be a sparse n x n Matrix whose stored entries are the ",
                        "positions to add, or a two-column matrix of (row, column) pairs."),
  pairs_form = "'%s' must be a two-column matrix of (row, column) pairs when 'j' is missing.",
  pairs_length = "'i' and 'j' must have the same length.",
  names_none = "'%s' holds names but the matrix has no dimnames.",
  names_not_unique = paste0("'%s' holds names but the matrix's dimnames are not unique ",
                            "(duplicated, NA or empty names): give it unique names or use whole ",
                            "numbers."),
  names_unknown = "'%s' holds names that are not among the matrix's dimnames.",
  whole_numbers = "'%s' must hold whole numbers from 1 to %d.",
  off_pattern = paste0("%s %s of '%s' %s outside the pattern on which the covariance is known: ",
                       "add %s with selinv(Q, pattern = %s) and ask the new object."),
  off_pattern_laplace = paste0("%s %s of '%s' %s outside the pattern on which the fit's ",
                               "covariance is known, that of its curvature Q + A'WA at the ",
                               "mode, and a laplace() fit cannot add pairs to it: the ",
                               "covariance of coordinates i and j is (v[1] - v[2]) / 4 with ",
                               "v = combination_variances(fit, rbind(a + b, a - b)), a and b ",
                               "the unit rows of i and j."),
  # update().
  update_from_factor = paste0("'object' was built from a factor, whose pattern was fixed when it ",
                              "was factored and whose matrix it does not hold: refactor that ",
                              "matrix with Matrix::update() and pass the new factor to selinv(), ",
                              "or build 'object' from the matrix itself."),
  update_factor_given = paste0("'x' must be the matrix at the new parameter values, not a factor ",
                               "or a \"selinv\" object."),
  update_not_matrix = paste0("'x' must be the matrix at the new parameter values (a dsCMatrix ",
                             "or anything Matrix coerces to one)."),
  update_size = paste0("'x' is %d x %d but 'object' was built from a %d x %d matrix: update() ",
                       "needs the same matrix at new parameter values."),
  update_outside = paste0("'x' has %s non-zero %s in its lower triangle outside the pattern ",
                          "that 'object' was factored with: update() reuses that pattern, so ",
                          "call selinv() on the new matrix instead (with 'pattern' for the new ",
                          "positions)."),
  # trace_product() and combination_variances().
  trace_outside = paste0("'%s' has %s %s in its lower triangle outside the factor's pattern: ",
                         "add those positions with selinv(Q, pattern = %s)."),
  trace_outside_laplace = paste0("'%s' has %s %s in its lower triangle outside the pattern on ",
                                 "which the fit's covariance is known, that of its curvature ",
                                 "Q + A'WA at the mode, and a laplace() fit cannot add pairs to ",
                                 "it: for B = sum_k w_k a_k a_k', tr(Sigma B) is ",
                                 "sum(w * combination_variances(fit, rbind(a_1, a_2, ...)))."),
  matrix_size = "'%s' is %d x %d; it must be %d x %d, like the matrix.",
  combination_form = paste0("'A' must be a numeric matrix with one row per combination and one ",
                            "column per coordinate (for a single combination a, pass ",
                            "matrix(a, nrow = 1))."),
  combination_columns = "'A' has %d columns; it must have one per coordinate (%d).",
  # local_contractions().
  index_form = paste0("'index' must be a numeric matrix with one row per observation and one ",
                      "column per local coordinate."),
  design_form = paste0("'design' must be a numeric matrix with one row per latent dimension and ",
                       "one column per local coordinate."),
  design_columns = "'design' must have as many columns as 'index' (%d).",
  curvature_form = "'curvature' must be a numeric array.",
  curvature_dim = paste0("'curvature' must be a nrow(index) x nrow(design) x nrow(design) array ",
                         "(%s x %d x %d)."),
  curvature_length = "'curvature' must hold nrow(index) * nrow(design)^2 = %s values.",
  observations_cap = paste0("'index' has %s rows (observations), more than the %s that one call ",
                            "takes: split them over several calls. See selinv_caps()."),
  width_cap = paste0("'index' has %s columns (coordinates per observation), more than the %s ",
                     "that one observation may touch. See selinv_caps()."),
  latent_cap = paste0("'design' has %s rows (latent dimensions), more than the %s that one call ",
                      "takes. See selinv_caps()."),
  contraction_work_cap = paste0("'index' asks for %s local products (rows x columns^2), more than ",
                                "the %s that one call takes: split the observations over ",
                                "several calls. See selinv_caps()."),
  trace_list = paste0("'B' must be a matrix, or a list of matrices; a data frame is neither: ",
                      "convert it with as.matrix()."),
  draws_too_many = paste0("'%s' asks for %s draws of %s coordinates (%s values): more than the ",
                          "%s that one result may hold. Draw in batches."),
  invalid_selinv = paste0("'%s' is not a valid \"selinv\" object: its fields were altered or it ",
                          "was built by hand. Build it with selinv()."),
  # Constraints.
  constraints_form = paste0("'%s' must be a numeric matrix (base or Matrix, dense or sparse) ",
                            "with one row per constraint and one column per coordinate."),
  constraints_columns = "'%s' must have one column per coordinate: %d columns, not %d.",
  constraints_rows = "'%s' must have at least one row.",
  constraints_too_many = "'%s' must have fewer rows than the matrix has coordinates (%d).",
  constraints_finite = "'%s' must have finite entries (no NA, NaN or Inf).",
  constraints_zero_row = "'%s' has a row of zeros (row %d): a constraint must involve some coordinate.",
  constraints_rank = paste0("'%s' must have full row rank: some constraints repeat others (or ",
                            "are implied by them); remove the redundant rows."),
  constraints_names = paste0("'%s' has column names that are not the matrix's names: name its ",
                             "columns after the matrix's coordinates, or drop the names."),
  constraints_none_for_one = "'%s' cannot constrain a model of a single coordinate: drop it.",
  null_space = paste0("'%s' do not remove the null space of '%s': some of its null directions ",
                      "are left free. Constraints must make the model proper (for example a ",
                      "sum-to-zero constraint per connected component of an ICAR model, or ",
                      "the constant and the linear trend of a second-order random walk)."),
  trace_along_constraints = paste0(
    "tr(Sigma %s) cannot be computed to working accuracy: '%s' lies largely along the ",
    "constraints' row space, where the constrained covariance vanishes and its two terms cancel. ",
    "The trace does not change when that part of B is removed: pass (I - P) B (I - P) with P ",
    "the projection onto the constraints' rows, or for B = a a' the row a to ",
    "combination_variances(), which removes it exactly."),
  conditioning = paste0("%s is too ill-conditioned for double precision: its covariance would be ",
                        "accurate to only about %s of each entry's size (estimated). A coordinate ",
                        "with a vague prior (a tiny precision of its own, such as an ",
                        "intercept's) is the usual cause: give it a proper prior, or constrain it ",
                        "with selinv(x, constraints = ...)."),
  accuracy = paste0("the covariance of '%s' under '%s' cannot be computed to working accuracy ",
                    "(estimated relative error %s): the model is too ill-conditioned for ",
                    "double precision. Rescale it or constrain it more."),
  # Draws and densities.
  count = "'%s' must be a positive whole number.",
  seed = "'%s' must be NULL or one whole number, as set.seed() takes.",
  vector_form = "'%s' must be a numeric vector of length %d.",
  vector_length = "'%s' has length %d; it must have length %d.",
  points_form = "'%s' must be a numeric vector of length %d or a matrix with that many rows, one point per column.",
  points_length = "'%s' has %d rows (or elements); it must have %d, one per coordinate.",
  not_selinv = "'%s' must be a \"selinv\" object: build it with selinv().",
  mean_and_b = "'mean' and 'b' both give the mean: pass one of them.",
  e_without_constraints = "'e' gives the values of constraints, but the model has none: drop it, or build the object with 'constraints'.",
  off_constraints = paste0("'%s' breaks the constraints A x = e beyond rounding (largest relative ",
                           "residual %s in column %d): the density is defined on the ",
                           "constrained space only."),
  # scale_precision().
  scale_default = paste0("'%s' has null directions that the default sum-to-zero constraint ",
                         "per connected component does not remove (a random walk of second ",
                         "order or a seasonal model, say); pass the model's constraints as ",
                         "'constraints'."),
  scale_no_variance = paste0("'constraints' leave some coordinates without variance, so %s have ",
                             "no geometric mean: constrain the model less."),
  # Factorization options.
  flag_or_na = "'%s' must be TRUE, FALSE or NA.",
  perm_form = paste0("'%s' must be TRUE, FALSE or a permutation of 1..%s (an ordering p, for the ",
                     "factor of x[p, p]); %s."),
  perm_kind = "it is %s",
  perm_length = "it has %s entries",
  perm_value = "it holds %s (entry %d)",
  perm_repeat = "it holds %s twice",
  # laplace()
  family_form = paste0("'family' must be \"poisson\", \"binomial\", a laplace_family(), or one of ",
                       "the family objects poisson(), binomial(), gaussian() and ",
                       "MASS::negative.binomial(theta)."),
  family_link = "'family' is %s with a link other than its canonical one: laplace() takes the %s link only.",
  family_needs_parameter = paste0("'family' \"%s\" has a parameter of its own: pass ",
                                  "laplace_family(\"%s\", %s = ...)."),
  family_user_name = "'family' must be the family's name, a single string, when 'loglik' and 'derivatives' are given.",
  family_function = "'%s' must be a function(y, eta).",
  family_no_parameter = paste0("'%s' is not a parameter of the \"%s\" family: drop it (only ",
                               "\"nbinomial\" takes 'size', only \"gaussian\" 'precision')."),
  family_parameter_missing = "'%s' is missing: the family's own parameter must be given.",
  positive_number = "'%s' must be a single positive finite number.",
  response_matrix = "'y' must be a vector (or, for the binomial family, a two-column matrix cbind(successes, failures)).",
  response_numeric = "'y' must be numeric.",
  length_mismatch = "'%s' has length %d; it must have %d, one per predictor (a row of 'A', or a coordinate of 'Q' without 'A').",
  not_finite_obs = "'%s' must be finite where it is not NA.",
  counts = "'%s' must hold non-negative whole numbers (counts).",
  proportions = "'y' must hold proportions between 0 and 1 when the binomial response is a vector.",
  successes_trials = paste0("'y' times 'weights' must be whole numbers of successes of whole numbers ",
                            "of trials: give proportions with the trials as 'weights', or ",
                            "cbind(successes, failures)."),
  weights_form = "'weights' must be a numeric vector.",
  weights_values = "'weights' must be finite and non-negative.",
  no_observations = "'y' has no observation that is not NA.",
  projector_form = "'A' must be a numeric matrix (a sparse Matrix, say), one row per predictor.",
  projector_columns = "'A' has %d columns; it must have %d, one per coordinate of 'Q'.",
  offset_form = "'offset' must be a numeric vector, one value per predictor.",
  control_form = "'control' must be a list of named options.",
  control_unknown = "'control' has an unknown option '%s': the options are 'maxit' and 'tol'.",
  control_tol = "'control$tol' must be a number between 0 and 1.",
  control_duplicated = "'control' gives the option '%s' twice: give each option once.",
  derivatives_form = paste0("'derivatives' must be a list of the derivatives dQ/dtheta, each ",
                            "named after its parameter."),
  derivatives_element = "'%s' must be a matrix dQ/dtheta, or list(dQ = , prior_trace = ).",
  prior_trace_form = "'%s' has a 'prior_trace' that is not a single finite number.",
  derivative_pattern = paste0("'%s' has entries where 'Q' has none: a derivative of Q must lie on ",
                              "the pattern of Q."),
  derivative_along_constraints = paste0(
    "the gradient's trace tr(S %s) cannot be computed to working accuracy: '%s' lies largely ",
    "along the constraints' row space, where the constrained covariance vanishes and its two ",
    "terms cancel. Write Q's parameters so that their derivatives do not lie along the ",
    "constraints' rows (a term of Q that does, such as theta * 11' under a sum-to-zero ",
    "constraint, leaves the constrained model as it is)."),
  user_family_shape = paste0("the family \"%2$s\" has a function '%1$s' that must return a numeric ",
                             "vector of length %3$d, one value per observation (a list of d1, ",
                             "d2, d3 for 'derivatives')."),
  user_family_finite = "the family \"%s\" returned derivatives that are not finite.",
  laplace_overflow = paste0("the log-likelihood of 'y' is not finite at the start: the linear ",
                            "predictor overflows; check 'offset', 'start' and the scale of 'Q'."),
  laplace_user_not_finite = paste0("the family \"%s\" returned a log-likelihood that is not ",
                                   "finite at the start: its 'loglik' must be finite at every finite ",
                                   "predictor where the observations have a density; check it, ",
                                   "'offset' and 'start'."),
  laplace_overflow_iteration = paste0("Newton's method met a linear predictor that overflows the ",
                                      "log-likelihood of 'y' and found no step short of it: ",
                                      "the posterior is too ill-conditioned at these ",
                                      "hyperparameters (the scale of 'Q' far from the ",
                                      "observations'); back off from them, or give a 'start' ",
                                      "closer to the mode."),
  laplace_user_not_finite_iteration = paste0("Newton's method met values of the family \"%s\"'s ",
                                             "log-likelihood that are not finite and found no ",
                                             "step short of them: check its 'loglik' where the ",
                                             "predictor is large, or give a 'start' closer to ",
                                             "the mode."),
  laplace_line_search = paste0("Newton's method found no step that increases the posterior ",
                               "density: the log-likelihood of 'family' may be wrong in its ",
                               "derivatives."),
  laplace_line_search_exact = paste0("Newton's method found no step that increases the posterior ",
                                     "density, though 'Q' is positive definite and the family's ",
                                     "derivatives are exact: the posterior is too ",
                                     "ill-conditioned for double precision at these ",
                                     "hyperparameters; back off from them."),
  laplace_stalled = paste0("Newton's method stalled about %s (relative) from the mode: the ",
                           "log-likelihood's gradient is lost to rounding there, where the ",
                           "observations push some predictors to where their likelihood is ",
                           "flat (complete separation, say) and the prior is too vague to hold ",
                           "them; give those coordinates a stronger prior, or raise ",
                           "'control$tol' (the iteration stops at such a stall within ",
                           "sqrt(tol))."),
  laplace_q_not_pd = paste0("'Q' is not positive definite (its Cholesky factorization fails), so ",
                            "the prior has no density and the posterior no mode: check 'Q' at ",
                            "these hyperparameters; if it is the precision of an intrinsic ",
                            "model, pass the model's linear constraints as 'constraints'."),
  laplace_h_singular = paste0("the posterior's curvature Q + A'WA is not positive definite to ",
                              "working precision at an iterate of Newton's method, though 'Q' ",
                              "is: the observations' curvature swamps the prior's in some ",
                              "direction (as at an extreme scale of 'Q'); back off from these ",
                              "hyperparameters."),
  laplace_no_convergence = paste0("Newton's method did not converge within %d steps: raise ",
                                  "'control$maxit', or give a 'start' closer to the mode."),
  laplace_mode_not_pd = paste0("the posterior's curvature at the mode (Q + A'WA) is not positive ",
                               "definite, so it has no Laplace approximation: the likelihood of ",
                               "'family' is too far from log-concave there; another 'start' may ",
                               "find another mode."),
  laplace_intrinsic_advice = paste0("If it is the precision of an intrinsic model, pass the ",
                                    "model's linear constraints as 'constraints'."),
  laplace_prior_singular = paste0("'Q' is singular to working precision, so the prior has no ",
                                  "density: if it is the precision of an intrinsic model, pass ",
                                  "the model's linear constraints as 'constraints'."),
  family_one_predictor = paste0("'A' gives %d predictors per observation, but the built-in ",
                                "families take one: give a family of your own with ",
                                "laplace_family(loglik = , derivatives = )."),
  local_form = "'A' must be a matrix, or list(index = , design = ) as local_contractions() takes them.",
  local_index = "'A$index' must be a matrix of whole numbers from 1 to %d, one row per observation.",
  local_design = "'A$design' must be a numeric matrix with %d columns, one per column of 'A$index'.",
  offset_local = "'offset' must be a %d x %d matrix, one column per predictor of each observation.",
  user_family_shape_local = paste0("the family \"%2$s\" has a function '%1$s' that must return ",
                                   "list(d1, d2, d3) of dimensions %3$d x %4$d, %3$d x %4$d x %4$d ",
                                   "and %3$d x %4$d x %4$d x %4$d."),
  update_laplace_unnamed = "update() of a laplace() fit takes named arguments of laplace() only.",
  update_laplace_unknown = "'%s' is not an argument of laplace().",
  update_laplace_duplicated = "'%s' is given twice: update() of a laplace() fit takes each argument once.",
  update_laplace_derivatives = paste0("'Q' changes but 'derivatives' are the fit's, those of its ",
                                      "old 'Q': pass 'derivatives' for the new 'Q' (or ",
                                      "derivatives = NULL to fit without a gradient)."),
  residuals_user_family = paste0("residuals() takes the fitted mean of a built-in family; the ",
                                 "family \"%s\" is a user's own, whose mean laplace() does not ",
                                 "know: compute them from fitted(), the predictors' mode.")
)

# ---------------------------------------------------------------------------
# The native routines' messages, as they raise them: the checks that R makes
# for the routines (check_contraction_inputs()) and the tests read them here.
# Texts with a cap take its value from selinv_caps().
# ---------------------------------------------------------------------------
native_message_texts <- c(
  # The factor, checked the same way by every routine that takes one.
  types = "column pointers and row indices must be integer and factor values double.",
  no_column = "the factor needs at least one column.",
  dimension_cap = "the factor exceeds the declared dimension cap (%d).",
  fill_cap = "the factor exceeds the declared fill cap (%d entries).",
  lengths = "row indices and factor values differ in length.",
  size = "invalid CSC size.",
  pointers = "invalid CSC column pointers.",
  diagonal = "every column must start with a finite positive diagonal entry.",
  rows = "row indices must be finite, strictly increasing and lower triangular.",
  work_cap = "the recurrence work cap (%.0f products) is exceeded.",
  pattern = "a required entry is outside the factor's structural pattern.",
  # Queries.
  query_types = "query positions must be integer vectors.",
  query_lengths = "query rows and columns differ in length.",
  query_cap = "the query cap (%d positions) is exceeded.",
  query_outside = "a query position is outside the matrix.",
  # The recurrence's results.
  entry = "a computed entry is not finite.",
  diagonal_entry = "a computed diagonal entry is not finite and positive.",
  # Contractions.
  contraction_types = paste("contraction inputs must be an integer permutation, an integer",
                            "index matrix, a double design matrix and a double curvature",
                            "array."),
  perm_length = "the permutation length differs from the dimension.",
  matrices = "the index and design arguments must be matrices.",
  observation_cap = "the observation cap (%d) is exceeded or no observation was given.",
  width_cap = "the local width cap (%d coordinates) is exceeded or no coordinate was given.",
  latent_cap = "the latent dimension cap (%d) is exceeded or no dimension was given.",
  agree = "contraction argument dimensions do not agree.",
  contraction_work_cap = "the contraction work cap (%.0f) is exceeded.",
  perm = "the permutation is not a permutation of the coordinates.",
  index = "a random coordinate index is outside the matrix.",
  design = "the local design is not finite.",
  curvature = "the curvature is not finite.",
  q_entry = "a Q contraction is not finite.",
  # The check of the "factor_trace" result.
  trace_entry = "a derivative contraction is not finite.")

# The cap that fills each templated text.
native_message_caps <- c(dimension_cap = "dimension", fill_cap = "fill",
                         work_cap = "recurrence_products", query_cap = "queries",
                         observation_cap = "observations", width_cap = "local_width",
                         latent_cap = "latent", contraction_work_cap = "contraction_work")

native_message <- function(id) {
  text <- native_message_texts[[id]]
  cap <- native_message_caps[id]
  if (!is.na(cap)) {
    value <- native_caps()[[cap]]
    text <- if (grepl("%d", text, fixed = TRUE)) sprintf(text, as.integer(value)) else
      sprintf(text, value)
  }
  paste0("Selected inverse: ", text)
}

# All of them, by name, as the routines raise them; filled when the package
# loads, since the caps come from the native library.
native_messages <- NULL
