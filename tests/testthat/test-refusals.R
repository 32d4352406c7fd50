# Refusals that name the argument and the function the user called, each with
# the package's class, for input that used to reach R's or the native
# library's own errors.

test_that("bad input to every function is refused with the package's classed error", {
  Q <- cr_symmetric(Matrix::Matrix(diag(3) * 2 + 0.5, sparse = TRUE))
  s <- selinv(Q)
  idx <- matrix(1:2, 1)
  d <- matrix(1, 1, 2)
  altered <- unclass(s)
  altered$position <- altered$position[-1]
  class(altered) <- "selinv"
  cases <- list(
    list(quote(local_contractions(s, idx, matrix(c(1, NA), 1), 1)), "quorvane_argument_error",
         "'design' must have finite entries."),
    list(quote(local_contractions(s, idx, d, NaN)), "quorvane_argument_error",
         "'curvature' must have finite entries."),
    list(quote(local_contractions(s, idx[0, , drop = FALSE], d, numeric(0))),
         "quorvane_argument_error", "'index' must have at least one row and column."),
    list(quote(local_contractions(s, idx, d[0, , drop = FALSE], numeric(0))),
         "quorvane_argument_error", "'design' must have at least one row and column."),
    list(quote(local_contractions(s, matrix(1L, 1, 129), matrix(1, 1, 129), 1)), "quorvane_cap_error",
         paste("'index' has 129 columns (coordinates per observation), more than the 128 that one",
               "observation may touch. See selinv_caps().")),
    list(quote(local_contractions(s, matrix(1L, 25001, 1), matrix(1, 1, 1), rep(1, 25001))),
         "quorvane_cap_error",
         paste("'index' has 25,001 rows (observations), more than the 25,000 that one call takes:",
               "split them over several calls. See selinv_caps().")),
    list(quote(local_contractions(s, matrix(1L, 1, 2), matrix(1, 9, 2), rep(1, 81))),
         "quorvane_cap_error",
         "'design' has 9 rows (latent dimensions), more than the 8 that one call takes. See selinv_caps()."),
    list(quote(local_contractions(s, matrix(1L, 10000, 101), matrix(1, 1, 101), rep(1, 10000))),
         "quorvane_cap_error",
         paste("'index' asks for 102,010,000 local products (rows x columns^2), more than the",
               "100,000,000 that one call takes: split the observations over several calls.",
               "See selinv_caps().")),
    list(quote(local_contractions(s, design = d, curvature = 1)), "quorvane_argument_error",
         "'index' is missing: pass the observations' coordinates, one row per observation."),
    list(quote(log_density(s)), "quorvane_argument_error",
         "'x' is missing: pass the point, or a matrix of points one per column."),
    list(quote(simulate(s, 1e9)), "quorvane_cap_error",
         paste("'nsim' asks for 1,000,000,000 draws of 3 coordinates (3,000,000,000 values): more",
               "than the 2,147,483,647 that one result may hold. Draw in batches.")),
    list(quote(simulate(s, 3e9)), "quorvane_cap_error",
         paste("'nsim' asks for 3,000,000,000 draws of 3 coordinates (9,000,000,000 values): more",
               "than the 2,147,483,647 that one result may hold. Draw in batches.")),
    list(quote(component_constraints(Q, foo = 1)), "quorvane_argument_error", "unused argument 'foo'."),
    list(quote(log_density(s, c(0, 0, 0), foo = 1)), "quorvane_argument_error", "unused argument 'foo'."),
    list(quote(selinv_caps(1)), "quorvane_argument_error", "unused unnamed argument."),
    list(quote(trace_product(s, as.data.frame(as.matrix(Q)))), "quorvane_argument_error",
         "'B' must be a matrix, or a list of matrices; a data frame is neither: convert it with as.matrix()."),
    list(quote(marginal_variances(structure(list(), class = "selinv"))),
         "quorvane_invalid_object_error",
         paste("'x' is not a valid \"selinv\" object: its fields were altered or it was built by",
               "hand. Build it with selinv().")),
    list(quote(simulate(altered)), "quorvane_invalid_object_error",
         paste("'object' is not a valid \"selinv\" object: its fields were altered or it was built",
               "by hand. Build it with selinv().")),
    list(quote(determinant(altered)), "quorvane_invalid_object_error",
         paste("'x' is not a valid \"selinv\" object: its fields were altered or it was built by",
               "hand. Build it with selinv()."))
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])[1]
    expect_s3_class(err, case[[2]])
    expect_s3_class(err, "quorvane_error")
    expect_identical(conditionMessage(err), case[[3]], label = label)
    # The call is the one the user typed.
    expect_identical(conditionCall(err), case[[1]], label = label)
  }
})

test_that("a missing subject or index is refused with the argument's name and the user's call", {
  Q <- Matrix::forceSymmetric(as(crossprod(diff(diag(3))) + diag(3), "CsparseMatrix"))
  s <- selinv(Q)
  cases <- list(
    list(quote(selinv()), "'x' is missing: pass the precision matrix, or a factor of it."),
    list(quote(marginal_variances()),
         "'x' is missing: pass a \"selinv\" object, a precision matrix, or a factor of it."),
    list(quote(selinv_matrix(ordering = "factor")),
         "'x' is missing: pass a \"selinv\" object, a precision matrix, or a factor of it."),
    list(quote(selinv_entries(j = 1)),
         "'x' is missing: pass a \"selinv\" object, a precision matrix, or a factor of it."),
    list(quote(selinv_entries(s)),
         "'i' is missing: pass the rows of the entries, or a two-column matrix of pairs."),
    list(quote(scale_precision()), "'Q' is missing: pass the precision matrix."),
    list(quote(component_constraints()), "'Q' is missing: pass the precision matrix."),
    list(quote(log_density(x = 1)), "'object' is missing: pass a \"selinv\" object built with selinv().")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])[1]
    expect_s3_class(err, "quorvane_argument_error")
    expect_identical(conditionMessage(err), case[[2]], label = label)
    expect_identical(conditionCall(err), case[[1]], label = label)
  }
})

test_that("objects whose constraints' parts or accuracy were altered are refused, print() included", {
  Q <- Matrix::forceSymmetric(as(crossprod(diff(diag(4))) + diag(4), "CsparseMatrix"))
  sc <- selinv(Q, constraints = rbind(rep(1, 4)))
  alter <- list(
    constraints_dropped = function(o) { o$constraints <- NULL; o },
    lowrank_dropped = function(o) { o$lowrank <- NULL; o },
    route_part_dropped = function(o) { o$conditioning$G <- NULL; o },
    accuracy_text = function(o) { o$accuracy <- "small"; o },
    accuracy_missing = function(o) { o$accuracy <- NULL; o },
    # Two coordinates at one factor position, a pin inside the factor, a
    # pin listed twice.
    position_shared = function(o) { o$position[o$position == 2L] <- 1L; o },
    pin_inside = function(o) { o$pinned <- which(o$position == 1L); o },
    pin_twice = function(o) { o$pinned <- rep(o$pinned, 2L); o },
    class_only = function(o) structure(list(), class = "selinv"))
  # Each alteration used to end in a foreign error or an answer for another
  # model in at least one of these.
  uses <- list(quote(print(z)), quote(local_contractions(z, matrix(1L, 1, 1), matrix(1, 1, 1), 1)),
               quote(update(z, Q)), quote(simulate(z, 1, seed = 1)), quote(log_density(z, rep(0, 4))),
               quote(trace_product(z, Q)))
  for (a in names(alter)) {
    z <- alter[[a]](sc)
    for (u in uses) {
      err <- tryCatch(utils::capture.output(eval(u)), error = identity)
      expect_s3_class(err, "quorvane_invalid_object_error")
    }
  }
  expect_output(print(sc), "under 1 linear constraint")
})

test_that("an infinite draw count is a malformed count, a finite one too large a cap", {
  s <- selinv(Matrix::forceSymmetric(as(crossprod(diff(diag(3))) + diag(3), "CsparseMatrix")))
  err <- tryCatch(simulate(s, Inf), error = identity)
  expect_s3_class(err, "quorvane_argument_error")
  expect_false(inherits(err, "quorvane_cap_error"))
  expect_s3_class(tryCatch(simulate(s, 1e12), error = identity), "quorvane_cap_error")
})
