# The interface fuzzer's operations (the fuzzer itself: fuzz/runner.R):
# the table fz_ops, one entry per exported function. gen(p, g) writes the
# call's code lines and says what to expect ("valid", "refusal" or
# "either"); check(res, p, g, env) returns NULL when the result agrees with
# the reference, else a description; the optional refusal_ok(e, p, g, env)
# accepts a refusal that the call earned, such as a pair off the factor's
# pattern, and setup_refusal_ok(e, p, g) one earned by a package call of
# the setup (the fit that update() starts from); the optional before(env)
# runs just before the call (its value is
# g$before). g$refusal_class, when set, is the class a refusal must have. A
# new exported function is one more entry.

# selinv_matrix() of the case's subject, for the pattern.
fz_rebuild_matrix <- function(g, env) {
  e2 <- new.env(parent = globalenv())
  for (nm in ls(env, all.names = TRUE)) assign(nm, get(nm, env), e2)
  tryCatch(eval(parse(text = sprintf("selinv_matrix(x%s)", g$factor_arg)), e2), error = function(e) NULL)
}

# Whether selinv_entries() answers each pair (rows of ij) of the case's
# subject: the positions that the selected inverse holds.
fz_answered <- function(g, env, ij) {
  e2 <- new.env(parent = globalenv())
  for (nm in ls(env, all.names = TRUE)) assign(nm, get(nm, env), e2)
  assign("fz_ij", ij, e2)
  code <- sprintf("selinv_entries(x, fz_ij[k, 1L], fz_ij[k, 2L]%s)", g$factor_arg)
  vapply(seq_len(nrow(ij)), function(k) {
    assign("k", k, e2)
    !inherits(tryCatch(eval(parse(text = code), e2), error = function(e) e), "error")
  }, TRUE)
}

fz_ops <- list()

fz_ops$selinv <- list(
  gen = function(p, g) {
    f <- fz_form(p)
    g$form <- f
    g$lines <- c(g$lines, f$code)
    args <- character(0)
    if (f$factor) args <- c(args, "factor = TRUE")
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("perm =", fz_ordering(p$n)))
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("super =", fz_super()))
    g$constrained <- FALSE
    if (!is.null(p$A) && (p$intrinsic || runif(1) < 0.7)) {
      cc <- fz_constraint_code(p)
      args <- c(args, paste("constraints =", cc$code))
      g$constrained <- TRUE
      g$A_eff <- cc$A_eff
      if (cc$what == "invalid") g$expect <- "refusal"
      if (cc$what == "either") g$expect <- "either"
    } else if (p$intrinsic) g$expect <- "refusal"
    if (!f$matrix_input && runif(1) < 0.1) {
      args <- c(args, paste("perm =", fz_flag()))
      g$expect <- "refusal"
    }
    g$call <- sprintf("selinv(x%s)", fz_args(args))
    g
  },
  check = function(res, p, g, env) {
    if (!inherits(res, "selinv")) return("result is not a \"selinv\" object")
    out <- utils::capture.output(print(res))
    if (length(out) < 2L) return("print() wrote nothing useful")
    bad <- fz_check_matrix(selinv_matrix(res), p, g, fz_case_reference(p, g))
    if (!is.null(bad)) return(paste("selinv_matrix() of the result:", bad))
    NULL
  })

fz_ops$marginal_variances <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    g$call <- sprintf("marginal_variances(x%s)", g$factor_arg)
    g
  },
  check = function(res, p, g, env) {
    if (!is.numeric(res) || length(res) != p$n) return("result is not a numeric vector of length n")
    k <- seq_len(p$n)
    bad <- fz_check_variances(res, "variances")
    if (is.null(bad)) bad <- fz_compare_ref(unname(res), fz_case_reference(p, g), k, k, "variances")
    if (!is.null(bad)) return(bad)
    fz_check_names(names(res), p, g, "variances")
  })

fz_ops$selinv_matrix <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    g$ordering <- sample(c("original", "factor"), 1L)
    arg <- switch(sample(c("none", "full", "partial", "bad"), 1L, prob = c(0.3, 0.4, 0.2, 0.1)),
                  none = { g$ordering <- "original"; "" },
                  full = sprintf(", ordering = \"%s\"", g$ordering),
                  partial = sprintf(", \"%s\"", substr(g$ordering, 1L, 3L)),
                  bad = { g$expect <- "refusal"; sample(c(", ordering = \"natural\"", ", ordering = NA",
                                                          ", ordering = 1", ", ordering = c(\"factor\", \"x\")"), 1L) })
    g$call <- sprintf("selinv_matrix(x%s%s)", arg, g$factor_arg)
    # The factor's ordering, when it is the fuzzer's to know: under
    # constraints the factor is of the free block, the pinned coordinates
    # come last, and which they are is the package's choice.
    if (g$ordering == "factor" && !isTRUE(g$constrained)) {
      if (!is.null(g$form$order)) g$order_code <- g$form$order
      else if (!is.null(g$perm_opt) && grepl("^c\\(", g$perm_opt)) g$order_code <- g$perm_opt
      else if (g$form$matrix_input && !p$intrinsic)
        g$order_code <- sprintf("{F <- Matrix::Cholesky(as(as(as.matrix(Q), \"CsparseMatrix\"), \"symmetricMatrix\"), perm = %s, LDL = FALSE, super = %s); if (length(F@perm) == nrow(Q)) F@perm + 1L else seq_len(nrow(Q))}",
                                if (is.null(g$perm_opt)) "TRUE" else g$perm_opt,
                                if (is.null(g$super_opt)) "FALSE" else g$super_opt)
    }
    g
  },
  check = function(res, p, g, env) {
    fz_check_matrix(res, p, g, fz_case_reference(p, g), g$ordering)
  })

fz_ops$selinv_entries <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    ij <- fz_pairs(p)
    g$pairs <- ij
    n <- p$n
    i <- ij[, 1L]
    j <- ij[, 2L]
    named <- !is.null(p$names) && runif(1) < 0.5
    if (named && anyDuplicated(p$names)) g$expect <- "refusal"
    # A factor may or may not carry the names (CHMfactor has no Dimnames
    # before Matrix 1.6): names are then answered right or refused.
    if (named && g$form$named == "may" && g$expect == "valid") g$expect <- "either"
    as_query <- function(k) if (named) p$names[k] else if (runif(1) < 0.5) as.integer(k) else as.numeric(k)
    iv <- as_query(i)
    jv <- as_query(j)
    style <- sample(c("pair", "matrix", "named_args"), 1L)
    if (runif(1) < 0.2) {
      g$expect <- "refusal"
      first <- if (named) p$names[1L] else 1L
      pick <- sample(c("range0", "rangeN", "NA", "frac", "unknown_name", "length", "wide", "factor",
                       "logical", "list"), 1L)
      # Inside cbind() a logical, a factor or a list would become numbers.
      if (pick %in% c("length", "factor", "logical", "list")) style <- "pair"
      jv <- c(jv, first)
      iv <- switch(pick, range0 = c(i, 0L), rangeN = c(i, n + 1L), `NA` = c(i, NA), frac = c(i, 1.5),
                   unknown_name = c(as.character(iv), "no_such_name"), length = c(iv, first, first),
                   wide = c(iv, first), factor = factor(c(i, 1L)), logical = rep(TRUE, length(i) + 1L),
                   list = as.list(c(i, 1L)))
      if (pick %in% c("range0", "rangeN", "NA", "frac", "factor", "logical", "list") && named)
        jv <- c(j, 1L)
      if (pick == "wide") {
        g$call <- sprintf("selinv_entries(x, cbind(%s, %s, 1L)%s)", fz_dput(iv), fz_dput(jv), g$factor_arg)
        return(g)
      }
    }
    g$call <- switch(style,
                     pair = sprintf("selinv_entries(x, %s, %s%s)", fz_dput(iv), fz_dput(jv), g$factor_arg),
                     named_args = sprintf("selinv_entries(x, j = %s, i = %s%s)", fz_dput(jv), fz_dput(iv), g$factor_arg),
                     matrix = sprintf("selinv_entries(x, cbind(%s, %s)%s)", fz_dput(iv), fz_dput(jv), g$factor_arg))
    g
  },
  check = function(res, p, g, env) {
    if (!is.numeric(res) || length(res) != nrow(g$pairs)) return("result is not one number per pair")
    fz_compare_ref(as.vector(res), fz_case_reference(p, g), g$pairs[, 1L], g$pairs[, 2L], "entries")
  },
  # Off the pattern, the native refusal is the right answer: but only for a
  # pair that selinv_matrix() does not store.
  refusal_ok = function(e, p, g, env) {
    if (!inherits(e, "quorvane_argument_error") ||
        !grepl("outside the pattern on which the covariance is known", conditionMessage(e), fixed = TRUE))
      return(FALSE)
    S <- fz_rebuild_matrix(g, env)
    if (is.null(S)) return(FALSE)
    st <- fz_stored(S)
    key <- paste(g$pairs[, 1L], g$pairs[, 2L])
    !all(key %in% paste(st[, 1L], st[, 2L]))
  })

fz_ops$local_contractions <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    obs <- sample.int(8L, 1L)
    o <- sample.int(min(4L, p$n), 1L)
    h <- sample.int(3L, 1L)
    nz <- which(p$nonzero, arr.ind = TRUE)
    index <- matrix(0L, obs, o)
    near <- if (runif(1) < 0.7) 1 else 0.5
    for (k in seq_len(obs)) {
      if (runif(1) < near) {
        # A coordinate and neighbours of it: on the pattern.
        c0 <- sample.int(p$n, 1L)
        nb <- c(c0, which(p$nonzero[c0, ]))
        index[k, ] <- if (o == 1L) c0 else c(c0, nb[sample.int(length(nb), o - 1L, replace = TRUE)])
      } else index[k, ] <- sample.int(p$n, o, replace = TRUE)
    }
    design <- matrix(round(rnorm(h * o), 3), h, o)
    # A model small enough for one observation to touch every coordinate,
    # under its constraints: design rows along their row space (in the
    # order of a shuffled index that every observation shares), on an
    # object that knows every pair. The reference uses the rows' parts off
    # the row space (g$along$B).
    g$along <- NULL
    if (isTRUE(g$constrained) && p$n <= 12L && !p$sparse_only && runif(1) < 0.3) {
      o <- p$n
      idx <- sample.int(o)
      index <- matrix(idx, obs, o, byrow = TRUE)
      al <- fz_along_rows(p$A, h)
      design <- al$W[, idx, drop = FALSE]
      al$design_B <- al$B[, idx, drop = FALSE]
      g$along <- al
      g$lines <- c(g$lines, sprintf("x <- selinv(Q, constraints = A, pattern = Matrix::Matrix(1, %dL, %dL, sparse = TRUE))",
                                    p$n, p$n))
      g$form$shift <- 0
      g$factor_arg <- ""
    }
    curvature <- array(round(rnorm(obs * h * h), 3), c(obs, h, h))
    g$index <- index
    g$design <- design
    g$curvature <- curvature
    is <- fz_dput(index)
    ds <- fz_dput(design)
    cs <- fz_dput(curvature)
    if (runif(1) < 0.2) cs <- fz_dput(as.vector(curvature))
    if (runif(1) < 0.2) {
      g$expect <- "refusal"
      pick <- sample(1:11, 1L)
      bad_index <- index
      bad_index[1L, 1L] <- c(0L, p$n + 1L, NA)[sample.int(3L, 1L)]
      switch(pick,
             is <- fz_dput(bad_index),
             is <- fz_dput(as.vector(index)),
             ds <- fz_dput(design[, -1L, drop = FALSE]),
             cs <- fz_dput(curvature[-1L, , , drop = FALSE]),
             ds <- sprintf("{d <- %s; d[1, 1] <- NA; d}", ds),
             cs <- sprintf("{d <- %s; d[1] <- Inf; d}", cs),
             is <- sprintf("{m <- %s; m[1, 1] <- 1.5; m}", is),
             is <- sprintf("{m <- %s; storage.mode(m) <- \"character\"; m}", is),
             ds <- sprintf("Matrix::Matrix(%s)", ds),
             { is <- fz_dput(index[0L, , drop = FALSE]); cs <- "numeric(0)" },
             { ds <- fz_dput(design[0L, , drop = FALSE]); cs <- "numeric(0)" })
      if (pick == 3L && o == 1L) ds <- fz_dput(design[, c(1L, 1L), drop = FALSE])
    }
    g$call <- sprintf("local_contractions(x, %s, %s, %s%s)", is, ds, cs, g$factor_arg)
    g
  },
  check = function(res, p, g, env) {
    if (!is.list(res) || is.null(res$Q) || is.null(res$factor_trace)) return("result lacks Q or factor_trace")
    r <- fz_case_reference(p, g)
    Sigma <- r$Sigma
    obs <- nrow(g$index)
    h <- nrow(g$design)
    Qw <- array(0, c(obs, h, h))
    Tw <- Tp <- matrix(0, h, ncol(g$index))
    # Design rows along the constraints: their parts off the row space.
    design <- if (is.null(g$along)) g$design else g$along$design_B
    # A pure row (c A_i, rounded) has for its part off the row space the
    # rounding of c A_i alone, which the package takes for a row in the
    # row space, an exact zero (rows within 64 roundings of it). Its share of
    # Q is that part squared, below any tolerance; its share of the trace,
    # Tp, is linear in it (2e-14 where the trace's scale was 2e-11: seed
    # 45000000, case 8668), and may be missing from the result.
    pure <- design
    pure[if (is.null(g$along)) TRUE else !g$along$pure, ] <- 0
    for (k in seq_len(obs)) {
      S <- Sigma[g$index[k, ], g$index[k, ], drop = FALSE]
      LS <- design %*% S
      Qw[k, , ] <- LS %*% t(design)
      Tw <- Tw + matrix(g$curvature[k, , ], h) %*% LS
      Tp <- Tp + matrix(g$curvature[k, , ], h) %*% (pure %*% S)
    }
    if (!identical(dim(res$Q), dim(Qw))) return(sprintf("Q has dimensions %s", fz_dput(dim(res$Q))))
    if (!identical(dim(res$factor_trace), dim(Tw))) return(sprintf("factor_trace has dimensions %s", fz_dput(dim(res$factor_trace))))
    # The stated accuracy counts where it says more (nearly dependent
    # constraints).
    tol <- r$tol + FZ_ESTIMATE_FACTOR * fz_state$estimate / 10
    # Contractions mix coordinates of any scale: relative to the largest value.
    scaleQ <- max(abs(Qw), max(abs(Sigma)) * 1e-12)
    scaleT <- max(abs(Tw), max(abs(Sigma)) * 1e-12)
    # What double precision leaves of rows along the constraints: rounding
    # of their size, squared by the removal of their part along them.
    if (!is.null(g$along)) {
      big <- max(vapply(seq_len(h), function(r) fz_sum_scale(g$along$W[r, ] %o% g$along$W[r, ], Sigma), 1))
      scaleQ <- scaleQ + 1e3 * .Machine$double.eps^2 * big / tol
      scaleT <- scaleT + 1e3 * .Machine$double.eps^2 * sqrt(big * max(abs(Sigma))) * max(abs(g$curvature)) * obs / tol
    }
    eQ <- max(abs(res$Q - Qw)) / scaleQ
    eT <- max(pmax(abs(res$factor_trace - Tw) - abs(Tp), 0)) / scaleT
    if (!is.finite(eQ) || eQ > tol * 10) return(sprintf("Q: relative error %.3g above %.3g", eQ, tol * 10))
    if (!is.finite(eT) || eT > tol * 10) return(sprintf("factor_trace: relative error %.3g above %.3g", eT, tol * 10))
    NULL
  },
  refusal_ok = function(e, p, g, env) {
    if (!inherits(e, "quorvane_argument_error") ||
        !grepl("outside the pattern on which the covariance is known", conditionMessage(e), fixed = TRUE))
      return(FALSE)
    S <- fz_rebuild_matrix(g, env)
    if (is.null(S)) return(FALSE)
    st <- fz_stored(S)
    key <- paste(st[, 1L], st[, 2L])
    for (k in seq_len(nrow(g$index))) {
      pr <- expand.grid(g$index[k, ], g$index[k, ])
      if (!all(paste(pr[, 1L], pr[, 2L]) %in% key)) return(TRUE)
    }
    FALSE
  })

fz_ops$scale_precision <- list(
  gen = function(p, g) {
    f <- fz_form(p, "matrix")
    if (runif(1) < 0.1) f <- fz_form(p)
    g$form <- f
    g$lines <- c(g$lines, f$code)
    if (!f$matrix_input) g$expect <- "refusal"
    g$constrained <- FALSE
    if (!is.null(p$A) && runif(1) < 0.5) {
      cc <- fz_constraint_code(p)
      g$constrained <- TRUE
      g$A_eff <- cc$A_eff
      if (cc$what == "invalid") g$expect <- "refusal"
      # A variance fixed at zero has no geometric mean.
      if (g$expect != "refusal") g$expect <- "either"
      g$call <- sprintf("scale_precision(x, constraints = %s)", cc$code)
    } else if (!is.null(p$A) && !p$intrinsic && runif(1) < 0.3) {
      g$call <- "scale_precision(x, A)"
      g$constrained <- TRUE
      g$expect <- "either"
    } else {
      g$call <- "scale_precision(x)"
      # One sum-to-zero constraint per component leaves the linear trend of
      # a second-order random walk free, and a seasonal model's periodic
      # directions (all but the alternating one of period 2 and odd length).
      if (p$family %in% c("rw2", "rw2_exact") || isTRUE(p$trend_null)) g$expect <- "refusal"
      if (p$family == "seasonal") g$expect <- "either"
    }
    if (f$factor) g$call <- sub(")$", ", factor = TRUE)", g$call)
    g
  },
  check = function(res, p, g, env) {
    if (!is(res, "dsCMatrix")) return(sprintf("result is a %s, not a dsCMatrix", class(res)[1L]))
    n <- p$n
    Qd <- p$Qd
    tol <- max(p$tol, 1e-9)
    if (g$constrained) {
      Sigma <- fz_sigma(p, g)
      if (any(attr(Sigma, "fixed")))
        return(sprintf("the constraints fix coordinate %d (its variance is 0), yet a scaling factor of %.6g came back",
                       which(attr(Sigma, "fixed"))[1L], attr(res, "scaling_factor")[1L]))
      v <- diag(Sigma)
      f <- exp(mean(log(v)))
      want <- f * Qd
      tol <- max(tol, fz_tol(p, g, Sigma), 2e3 * fz_eps * max(1, attr(Sigma, "squeeze_each")))
    } else {
      comp <- fz_components(Qd)
      size <- tabulate(comp)
      iso <- size[comp] == 1L
      diag(Qd)[iso] <- 1
      f_node <- rep(1, n)
      f <- numeric(0)
      for (c in which(size > 1L)) {
        m <- comp == c
        # An exact family's reference is refined: a badly scaled component's
        # dense double solve loses digits of its variances.
        Sm <- if (is.null(p$ew)) fz_reference(Qd[m, m, drop = FALSE], matrix(1, 1L, sum(m)))
              else fz_refined(Qd[m, m, drop = FALSE], matrix(1, 1L, sum(m)))
        v <- diag(Sm)
        tol <- max(tol, fz_tolerance(Sm))
        if (!is.null(attr(Sm, "squeeze_each")))
          tol <- max(tol, 2e3 * fz_eps * attr(Sm, "squeeze_each"))
        f <- c(f, exp(mean(log(v))))
        f_node[m] <- f[length(f)]
      }
      want <- sqrt(f_node) * t(sqrt(f_node) * Qd)
    }
    got <- as.matrix(res)
    dimnames(got) <- NULL
    d <- sqrt(abs(diag(want)) %o% abs(diag(want)))
    d[d == 0] <- 1
    e <- max(abs(got - want) / d)
    if (!is.finite(e) || e > tol * 10) return(sprintf("scaled matrix: error %.3g above %.3g", e, tol * 10))
    sf <- attr(res, "scaling_factor")
    if (length(sf) != length(f) || (length(f) && max(abs(sf - f) / f) > tol * 10))
      return(sprintf("scaling_factor %s, expected %s", fz_dput(signif(sf, 6)), fz_dput(signif(f, 6))))
    nm <- res@Dimnames
    if (!identical(nm[[1L]], p$names) || !identical(nm[[2L]], p$names)) {
      if (!(is.null(nm[[1L]]) && g$form$named == "may")) return("result's dimnames are not the matrix's")
    }
    NULL
  })

fz_ops$print <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    if (!g$selinv_subject) g$lines <- c(g$lines, sprintf("x <- selinv(x%s)", g$factor_arg))
    g$call <- "utils::capture.output(y <- print(x)); y"
    g
  },
  check = function(res, p, g, env) {
    if (!identical(res, get("x", env))) return("print() did not return its argument")
    NULL
  })

fz_ops$selinv_caps <- list(
  gen = function(p, g) {
    g$lines <- character(0)
    fn <- sample(c("selinv_caps", "selinv_platform"), 1L)
    g$fn <- fn
    if (runif(1) < 0.2) {
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
      g$refusal_call <- fn
      g$call <- sprintf("%s(%s)", fn, sample(c("1", "x = 1", "TRUE"), 1L))
    } else g$call <- sprintf("%s()", fn)
    g
  },
  check = function(res, p, g, env) {
    want <- if (g$fn == "selinv_caps")
      c("dimension", "fill", "recurrence_products", "queries", "observations", "local_width",
        "latent", "contraction_work") else
      c("double_bytes", "long_double_bytes", "double_mantissa", "long_double_mantissa")
    if (!identical(names(res), want) || !all(res > 0)) return("unexpected report")
    NULL
  })

# The relative accuracy trace_product() promises of a trace along the
# constraints that it answers (six digits; fewer are refused).
FZ_TRACE_ALONG_DIGITS <- 1e-6

fz_ops$trace_product <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    single <- runif(1) < 0.6
    m <- if (single) 1L else sample(0:3, 1L)
    Bs <- replicate(m, fz_trace_matrix(p), simplify = FALSE)
    # Under the constraints, B = a a' for a row a along their row space: an
    # accurate trace (b' Sigma b, b its part off them) or the refusal that
    # says it cannot be had.
    g$along <- NULL
    if (isTRUE(g$constrained) && m && runif(1) < 0.3) {
      al <- fz_along_rows(p$A, 1L)
      a <- al$W[1L, ]
      Bs[[1L]] <- list(value = a %o% a, code = sprintf("{a <- %s; a %%o%% a}", fz_num(a)), expect = "valid")
      g$along <- al
    }
    # A named model may come back from a factor without its names: other
    # names on B are then no conflict.
    for (k in seq_along(Bs))
      if (identical(Bs[[k]]$bad, "names") && (is.null(p$names) || g$form$named == "may")) Bs[[k]]$expect <- "either"
    g$B <- lapply(Bs, `[[`, "value")
    codes <- vapply(Bs, `[[`, "", "code")
    labels <- NULL
    if (single) {
      g$lines <- c(g$lines, paste("B <-", codes))
    } else {
      labels <- if (m && runif(1) < 0.6) paste0("theta", seq_len(m)) else NULL
      items <- if (is.null(labels)) codes else paste(labels, "=", codes)
      g$lines <- c(g$lines, sprintf("B <- list(%s)", paste(items, collapse = ",\n  ")))
    }
    g$labels <- labels
    g$single <- single
    exp <- vapply(Bs, `[[`, "", "expect")
    if (any(exp == "refusal")) g$expect <- "refusal"
    else if (any(exp == "either") && g$expect == "valid") g$expect <- "either"
    g$call <- sprintf("trace_product(x, B%s)", g$factor_arg)
    g
  },
  check = function(res, p, g, env) {
    if (!is.numeric(res) || length(res) != length(g$B)) return("result is not one number per matrix")
    if (!identical(names(res), g$labels)) return(sprintf("result's names are %s", fz_dput(names(res))))
    r <- fz_case_reference(p, g)
    Sigma <- r$Sigma
    tol <- r$tol * 10 + FZ_ESTIMATE_FACTOR * fz_state$estimate
    for (k in seq_along(g$B)) {
      if (k == 1L && !is.null(g$along)) {
        a <- g$along$W[1L, ]
        b <- g$along$B[1L, ]
        want <- sum(b * (Sigma %*% b))
        lim <- fz_along_limit(a, b, Sigma, tol) + FZ_ESTIMATE_FACTOR * fz_state$estimate * fz_sum_scale(b %o% b, Sigma)
        # trace_product() answers such a trace only when it keeps six
        # digits, and refuses it otherwise: that is its promise here.
        lim <- max(lim, FZ_TRACE_ALONG_DIGITS * abs(want))
        if (!is.finite(res[[k]]) || !(abs(res[[k]] - want) <= lim))
          return(sprintf("trace 1 of a a' along the constraints: got %.17g, expected %.17g (error %.3g above %.3g)",
                         res[[k]], want, abs(res[[k]] - want), lim))
        next
      }
      want <- sum(Sigma * g$B[[k]])
      e <- abs(res[[k]] - want) / max(fz_sum_scale(g$B[[k]], Sigma), .Machine$double.xmin)
      if (!is.finite(e) || e > tol)
        return(sprintf("trace %d: got %.17g, expected %.17g (error %.3g above %.3g)", k, res[[k]], want, e, tol))
    }
    NULL
  },
  # A B off the factor's pattern is refused with the number of its lower
  # triangle's entries that selinv_matrix() does not store.
  refusal_ok = function(e, p, g, env) {
    msg <- conditionMessage(e)
    # Nearly dependent constraints raise the accuracy the object states, and
    # with it the loss the trace's check foresees for any B.
    if ((!is.null(g$along) || isTRUE(p$near_dependent)) && inherits(e, "quorvane_accuracy_error") &&
        grepl("^tr\\(Sigma B.*\\) cannot be computed to working accuracy: 'B.*' lies largely along the", msg))
      return(TRUE)
    if (!grepl("entr(y|ies) in its lower triangle outside the factor's pattern", msg)) return(FALSE)
    count <- as.numeric(gsub(",", "", sub("^'[^']*' has ([0-9,]+) entr.*", "\\1", msg)))
    label <- sub("^'([^']*)'.*", "\\1", msg)
    k <- if (label == "B") 1L else as.integer(sub("^B\\[\\[([0-9]+)\\]\\]$", "\\1", label))
    if (is.na(k) || k > length(g$B)) return(FALSE)
    nz <- which(g$B[[k]] != 0 & row(g$B[[k]]) > col(g$B[[k]]), arr.ind = TRUE)
    outside <- sum(!fz_answered(g, env, nz))
    outside > 0 && outside == count
  })

fz_ops$combination_variances <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    n <- p$n
    # Now and then enough rows of near coordinates for combination_variances()
    # to weigh a refactorization with their pairs.
    near <- runif(1) < 0.15
    m <- if (near) sample(40:120, 1L) else sample(0:6, 1L)
    W <- fz_combination_rows(p, m, near)
    # Under the constraints, rows along their row space: the off part B
    # gives the reference.
    g$along <- NULL
    if (isTRUE(g$constrained) && !near && runif(1) < 0.4) {
      m <- sample.int(6L, 1L)
      al <- fz_along_rows(p$A, m)
      W <- al$W
      g$along <- al
    }
    nz <- which(W != 0, arr.ind = TRUE)
    src <- sprintf("Matrix::sparseMatrix(i = %s, j = %s, x = %s, dims = c(%dL, %dL))",
                   fz_dput(as.integer(nz[, 1L])), fz_dput(as.integer(nz[, 2L])), fz_num(W[nz]), m, n)
    forms <- c(dgC = "%s", base = "as.matrix(%s)", dge = "as(%s, \"denseMatrix\")",
               dgT = "as(%s, \"TsparseMatrix\")", dgR = "as(%s, \"RsparseMatrix\")")
    form <- sample(names(forms), 1L)
    code <- sprintf(forms[[form]], src)
    rn <- if (m && runif(1) < 0.4) paste0("c", seq_len(m)) else NULL
    cn <- if (!is.null(p$names) && runif(1) < 0.4) p$names else NULL
    if (!is.null(rn) || !is.null(cn))
      code <- sprintf("{w <- %s; dimnames(w) <- list(%s, %s); w}", code,
                      if (is.null(rn)) "NULL" else fz_dput(rn), if (is.null(cn)) "NULL" else fz_dput(cn))
    g$W <- W
    g$rownames <- rn
    prior <- g$expect
    if (runif(1) < 0.2) {
      bad <- sample(c("narrow", "wide", "character", "logical", "nonfinite", "names", "vector"), 1L)
      if (bad == "nonfinite" && !m) bad <- "wide"
      g$expect <- "refusal"
      code <- switch(bad,
        narrow = sprintf("{w <- as.matrix(%s); w[, -1, drop = FALSE]}", code),
        wide = sprintf("{w <- as.matrix(%s); cbind(w, 1)}", code),
        character = sprintf("{w <- as.matrix(%s); storage.mode(w) <- \"character\"; w}", code),
        logical = sprintf("%s != 0", code),
        nonfinite = sprintf("{w <- as.matrix(%s); w[%d, %d] <- %s; w}", code, sample.int(m, 1L),
                            sample.int(n, 1L), sample(c("NA", "NaN", "Inf", "-Inf"), 1L)),
        names = sprintf("{w <- as.matrix(%s); colnames(w) <- paste0(\"w\", 1:%d); w}", code, n),
        vector = sprintf("as.vector(as.matrix(%s))", code))
      # Other column names conflict only with names the subject carries.
      if (bad == "names" && prior != "refusal")
        g$expect <- if (is.null(p$names)) "valid" else if (g$form$named == "may") "either" else "refusal"
    }
    g$lines <- c(g$lines, paste("W <-", code))
    g$call <- sprintf("combination_variances(x, W%s)", g$factor_arg)
    g
  },
  check = function(res, p, g, env) {
    m <- nrow(g$W)
    if (!is.numeric(res) || length(res) != m) return("result is not one variance per row")
    if (!identical(names(res), g$rownames)) return(sprintf("result's names are %s", fz_dput(names(res))))
    r <- fz_case_reference(p, g)
    Sigma <- r$Sigma
    tol <- r$tol * 10 + FZ_ESTIMATE_FACTOR * fz_state$estimate
    for (r in seq_len(m)) {
      a <- g$W[r, ]
      if (!is.null(g$along)) {
        b <- g$along$B[r, ]
        want <- sum(b * (Sigma %*% b))
        lim <- fz_along_limit(a, b, Sigma, tol) + FZ_ESTIMATE_FACTOR * fz_state$estimate * fz_sum_scale(b %o% b, Sigma)
        if (!is.finite(res[[r]]) || res[[r]] < 0 || !(abs(res[[r]] - want) <= lim))
          return(sprintf("row %d along the constraints (%s): got %.17g, expected %.17g (error %.3g above %.3g)",
                         r, if (g$along$pure[r]) "pure" else "plus a part off them", res[[r]], want,
                         abs(res[[r]] - want), lim))
        next
      }
      want <- sum(a * (Sigma %*% a))
      if (all(a == 0)) {
        if (!identical(unname(res[[r]]), 0)) return(sprintf("row %d is empty, yet its variance is %.17g", r, res[[r]]))
        next
      }
      e <- abs(res[[r]] - want) / max(fz_sum_scale(a %o% a, Sigma), .Machine$double.xmin)
      if (!is.finite(e) || e > tol)
        return(sprintf("row %d: got %.17g, expected %.17g (error %.3g above %.3g)", r, res[[r]], want, e, tol))
    }
    NULL
  })

# selinv(x, pattern = P): positions anywhere, added to the factor's pattern.
fz_ops$selinv_pattern <- list(
  gen = function(p, g) {
    n <- p$n
    f <- fz_form(p)
    if (runif(1) < 0.8) f <- fz_form(p, "matrix")
    g$form <- f
    g$lines <- c(g$lines, f$code)
    args <- character(0)
    if (f$factor) args <- c(args, "factor = TRUE")
    # A factor's pattern was fixed when it was factored.
    if (!f$matrix_input) g$expect <- "refusal"
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("perm =", fz_ordering(p$n)))
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("super =", fz_super()))
    g$constrained <- FALSE
    if (!is.null(p$A) && (p$intrinsic || runif(1) < 0.5)) {
      args <- c(args, "constraints = A")
      g$constrained <- TRUE
    } else if (p$intrinsic) g$expect <- "refusal"
    k <- sample.int(6L, 1L)
    ij <- cbind(sample.int(n, k, replace = TRUE), sample.int(n, k, replace = TRUE))
    g$pairs <- ij
    i <- fz_dput(ij[, 1L])
    j <- fz_dput(ij[, 2L])
    named <- !is.null(p$names) && !anyDuplicated(p$names)
    forms <- c(dgC = sprintf("Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL))", i, j, n, n),
               ngC = sprintf("Matrix::sparseMatrix(i = %s, j = %s, dims = c(%dL, %dL))", i, j, n, n),
               dsC = sprintf("Matrix::sparseMatrix(i = pmin(%s, %s), j = pmax(%s, %s), x = 1, dims = c(%dL, %dL), symmetric = TRUE)",
                             i, j, i, j, n, n),
               dge = sprintf("as(Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL)), \"denseMatrix\")", i, j, n, n),
               index = sprintf("cbind(%s, %s)", i, j),
               double = sprintf("cbind(as.numeric(%s), %s)", i, j))
    if (named) forms <- c(forms,
                          names = sprintf("cbind(%s, %s)", fz_dput(p$names[ij[, 1L]]), fz_dput(p$names[ij[, 2L]])),
                          named_sparse = sprintf("{P <- Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL)); dimnames(P) <- list(%s, %s); P}",
                                                 i, j, n, n, fz_dput(p$names), fz_dput(p$names)))
    form <- sample(names(forms), 1L)
    code <- forms[[form]]
    # By name, a subject without names cannot be matched.
    if (form == "names" && f$named == "may" && g$expect == "valid") g$expect <- "either"
    if (runif(1) < 0.2) {
      bad <- sample(c("size", "three", "zero", "over", "NA", "frac", "unknown", "list", "frame",
                      "square", "names"), 1L)
      if (bad == "square" && n == 2L) bad <- "three"
      other <- sprintf("paste0(\"w\", 1:%d)", n)
      code <- switch(bad,
        size = sprintf("Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL))", i, j, n + 1L, n + 1L),
        three = sprintf("cbind(%s, %s, 1L)", i, j),
        zero = sprintf("cbind(c(%s, 0L), c(%s, 1L))", i, j),
        over = sprintf("cbind(c(%s, %dL), c(%s, 1L))", i, n + 1L, j),
        `NA` = sprintf("cbind(c(%s, NA), c(%s, 1L))", i, j),
        frac = sprintf("cbind(c(%s, 1.5), c(%s, 1))", i, j),
        unknown = sprintf("cbind(c(%s, \"no_such_name\"), c(%s, \"no_such_name\"))", i, j),
        list = sprintf("list(%s, %s)", i, j),
        frame = sprintf("data.frame(i = %s, j = %s)", i, j),
        square = sprintf("as.matrix(Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL)))", i, j, n, n),
        names = sprintf("{P <- Matrix::sparseMatrix(i = %s, j = %s, x = 1, dims = c(%dL, %dL)); dimnames(P) <- list(%s, %s); P}",
                        i, j, n, n, other, other))
      if (bad != "names" || (!is.null(p$names) && f$named == "yes")) g$expect <- "refusal"
      else if (!is.null(p$names) && g$expect == "valid") g$expect <- "either"
    }
    g$lines <- c(g$lines, paste("P <-", code))
    g$call <- sprintf("selinv(x%s, pattern = P)", fz_args(args))
    g
  },
  check = function(res, p, g, env) {
    if (!inherits(res, "selinv")) return("result is not a \"selinv\" object")
    r <- fz_case_reference(p, g)
    bad <- fz_check_matrix(selinv_matrix(res), p, g, r)
    if (!is.null(bad)) return(paste("selinv_matrix() of the result:", bad))
    got <- tryCatch(selinv_entries(res, g$pairs), error = function(e) e)
    if (inherits(got, "error"))
      return(paste("selinv_entries() at the added positions:", conditionMessage(got)))
    bad <- fz_compare_ref(got, r, g$pairs[, 1L], g$pairs[, 2L], "entries at the added positions")
    if (!is.null(bad)) return(bad)
    NULL
  })

# The problem at update()'s new values, with its reference under the
# constraints of the case: a power-of-two multiple of the matrix scales the
# reference exactly; other values get a reference of their own.
fz_with_new_values <- function(p, g) {
  A <- if (isTRUE(g$constrained)) p$A else NULL
  if (!is.null(g$new_scale) && fz_same_space(A, p$A)) {
    c0 <- g$new_scale
    ref <- p$ref
    p$ref <- function(i, j) ref(i, j) / c0
    p$var <- p$var / c0
    if (!is.null(p$Sigma)) p$Sigma <- p$Sigma / c0
    if (!is.null(p$Qd)) p$Qd <- c0 * p$Qd
    return(p)
  }
  p$Qd <- g$new
  p$nonzero <- g$new != 0
  p$nz <- fz_nonzero_pairs(g$new)
  r <- fz_reference_for(p, g$new, fz_reference_rows(p, A))
  p[c("ref", "var", "zero", "ew", "Sigma", "tol")] <- r[c("ref", "var", "zero", "ew", "Sigma", "tol")]
  p["A"] <- list(A)
  p
}

fz_ops$update <- list(
  gen = function(p, g) {
    n <- p$n
    f <- fz_form(p, "matrix")
    from_factor <- !p$intrinsic && runif(1) < 0.08
    if (from_factor) f <- fz_form(p, c("chm", "triangular"))
    g$form <- f
    g$lines <- c(g$lines, f$code)
    opts <- character(0)
    if (f$factor) opts <- c(opts, "factor = TRUE")
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("perm =", fz_ordering(p$n)))
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("super =", fz_super()))
    g$constrained <- FALSE
    if (!is.null(p$A) && (p$intrinsic || runif(1) < 0.5)) {
      opts <- c(opts, "constraints = A")
      g$constrained <- TRUE
    }
    g$pairs <- matrix(integer(0), 0L, 2L)
    if (f$matrix_input && runif(1) < 0.4) {
      k <- sample.int(4L, 1L)
      g$pairs <- cbind(sample.int(n, k, replace = TRUE), sample.int(n, k, replace = TRUE))
      opts <- c(opts, sprintf("pattern = cbind(%s, %s)", fz_dput(g$pairs[, 1L]), fz_dput(g$pairs[, 2L])))
    }
    g$lines <- c(g$lines, sprintf("s <- selinv(x%s)", fz_args(opts)))
    # An object from a factor holds no matrix to refactor.
    if (from_factor) g$expect <- "refusal"
    if (p$intrinsic && !g$constrained) g$expect <- "refusal"
    nv <- fz_new_values(p)
    g$new <- nv$value
    g$new_scale <- nv$scale
    f2 <- fz_form(p, "matrix")
    while (f2$name == "unit_diagonal" && !identical(nv$value, p$Qd)) f2 <- fz_form(p, "matrix")
    if (f2$named == "may") g$form$named <- "may"
    new_code <- gsub("\\bQd\\b", "Qd2", gsub("\\bQ\\b", "Q2", f2$code))
    g$lines <- c(g$lines, paste("Qd2 <-", nv$code),
                 "Q2 <- Matrix::forceSymmetric(as(Qd2, \"CsparseMatrix\")); Q2@Dimnames <- Q@Dimnames",
                 new_code)
    g$call <- "update(s, x)"
    if (runif(1) < 0.2) {
      # Positions outside both the matrix's pattern and the added ones.
      free <- matrix(integer(0), 0L, 2L)
      if (!p$sparse_only) {
        taken <- p$nonzero
        taken[g$pairs] <- TRUE
        taken[g$pairs[, 2:1, drop = FALSE]] <- TRUE
        free <- which(!taken, arr.ind = TRUE)
      }
      bad <- sample(c("size", "outside", "factor", "object", "names", "missing", "vector"), 1L)
      # Without a dense matrix: the refusals that need none.
      if (p$sparse_only && bad %in% c("size", "vector")) bad <- "object"
      if (bad == "outside" && !nrow(free)) bad <- "size"
      if (bad == "names" && is.null(p$names)) bad <- "factor"
      g$expect <- "refusal"
      if (bad == "outside") {
        r <- free[sample.int(nrow(free), 1L), ]
        g$lines <- c(g$lines, sprintf("x <- {M <- as.matrix(x); M[%dL, %dL] <- M[%dL, %dL] <- %s; M}",
                                      r[1L], r[2L], r[2L], r[1L], fz_num(round(rnorm(1), 3) + 0.5)))
      } else g$lines <- c(g$lines, switch(bad,
        size = "x <- as.matrix(x)[-1, -1, drop = FALSE]",
        factor = "x <- Matrix::Cholesky(Q2, Imult = 1)",
        object = "x <- s",
        names = sprintf("x <- {M <- %s; dimnames(M) <- list(paste0(\"w\", 1:%d), paste0(\"w\", 1:%d)); M}",
                        if (p$sparse_only) "x" else "as.matrix(x)", n, n),
        missing = NULL,
        vector = "x <- as.vector(as.matrix(x))"))
      # Other names conflict only with the names the object carries.
      if (bad == "names" && g$form$named == "may") g$expect <- "either"
      if (bad == "missing") g$call <- "update(s)"
      # A new matrix that is not positive definite is refused too.
    }
    g
  },
  check = function(res, p, g, env) {
    if (!inherits(res, "selinv")) return("result is not a \"selinv\" object")
    p2 <- fz_with_new_values(p, g)
    r <- fz_case_reference(p2, g)
    bad <- fz_check_matrix(selinv_matrix(res), p2, g, r)
    if (!is.null(bad)) return(paste("selinv_matrix() of the result:", bad))
    if (nrow(g$pairs)) {
      got <- tryCatch(selinv_entries(res, g$pairs), error = function(e) e)
      if (inherits(got, "error"))
        return(paste("selinv_entries() at the added positions:", conditionMessage(got)))
      bad <- fz_compare_ref(got, r, g$pairs[, 1L], g$pairs[, 2L], "entries at the added positions")
      if (!is.null(bad)) return(bad)
    }
    NULL
  })

# ---------------------------------------------------------------------------
# Draws, determinants and densities of the model a "selinv" object describes
# ---------------------------------------------------------------------------

# The precision of the case's subject (Q + shift I) as a dense matrix.
fz_case_precision <- function(p, g) p$Qd + g$form$shift * diag(p$n)

fz_case_constraints <- function(p, g) if (isTRUE(g$constrained)) p$A else NULL

# The mean of the case's model: 'mu' (or Q^-1 b), moved under constraints to
# E[x | A x = e], the minimiser of (x - mu)'Q(x - mu) on A x = e (or the
# maximiser of -x'Qx/2 + b'x there). An intrinsic model whose constraints
# match its null space N in number moves along N alone; otherwise the
# bordered system is solved in coordinates scaled by powers of two (exact),
# and refined with residuals in double-double: a second-order walk's
# bordered system is conditioned like n^4, which a plain solve would pass on
# to the reference.
# The constraints A x = e as the references take them: nearly dependent
# rows T A0 (fz_family_near_dependent(), T = [1 m; 0 1]) as A0 x = T^-1 e,
# its one product in double-double.
fz_equivalent_rows <- function(p, A, e) {
  if (is.null(p$A_reference) || !identical(A, p$A)) return(list(A = A, e = e))
  m <- A[1L, 1L] - 1
  list(A = p$A_reference, e = c(dd_value(dd_sub(dd(e[1L]), dd_two_prod(m, e[2L]))), e[2L]))
}

fz_centre <- function(p, g, mu = NULL, b = NULL, e = NULL) {
  n <- p$n
  A <- fz_case_constraints(p, g)
  if (is.null(mu)) mu <- numeric(n)
  if (is.null(A) && is.null(b)) return(mu)
  if (!is.null(A)) {
    k <- nrow(A)
    if (is.null(e)) e <- numeric(k)
    eq <- fz_equivalent_rows(p, A, e)
    A <- eq$A
    e <- eq$e
    if (is.null(b) && p$intrinsic && k == p$null_dim)
      return(as.vector(mu + p$N %*% fz_equilibrated_solve(A %*% p$N, e - A %*% mu)))
  }
  Qc <- fz_case_precision(p, g)
  s <- ifelse(diag(Qc) > 0, 2^round(log2(sqrt(abs(diag(Qc))))), 1)
  S <- Qc / outer(s, s)
  if (is.null(A)) return(as.vector(fz_refined_solve(S, b / s)) / s)
  As <- A / rep(s, each = k)
  K <- rbind(cbind(S, t(As)), cbind(As, matrix(0, k, k)))
  if (is.null(b)) return(as.vector(mu + fz_refined_solve(K, c(numeric(n), e - A %*% mu))[seq_len(n)] / s))
  as.vector(fz_refined_solve(K, c(b / s, e))[seq_len(n)] / s)
}

# solve(K, r) refined with residuals in double-double until the correction
# no longer shrinks. The LU factor is taken whatever its reciprocal
# condition (tol = 0): constraints that are well posed can make the scaled
# bordered system look singular to solve()'s test (two rows dominated by one
# scaled column, 1e-16), and the refinement, whose residuals are exact to
# double-double, recovers the digits the factor loses while the condition
# stays below 1 / eps. A truly singular system gives non-finite values.
fz_refined_solve <- function(K, r, rounds = 10L) {
  Km <- as(as(Matrix::Matrix(K, sparse = TRUE), "CsparseMatrix"), "generalMatrix")
  z <- dd(matrix(solve(K, r, tol = 0)))
  if (!all(is.finite(z$hi))) stop("the reference's bordered system is singular")
  previous <- Inf
  for (round in seq_len(rounds)) {
    res <- dd_value(dd_sub(dd(matrix(r)), dd_product(Km, z)))
    dz <- solve(K, res, tol = 0)
    z <- dd_add(z, dd(matrix(dz)))
    correction <- max(abs(dz)) / max(abs(z$hi), .Machine$double.xmin)
    if (correction < 1e-30 || correction >= previous) break
    previous <- correction
  }
  drop(dd_value(z))
}

# solve(M, r) for a small square M whose rows and columns may lie many orders
# of magnitude apart (A N for a badly scaled null space N: one constraint per
# component, each component's basis vector scaled by 10^(-8..8)). Rows and
# columns are scaled to unit size by powers of two, which is exact, so that
# solve()'s condition test sees the matrix's conditioning and not its
# scaling; the refinement then keeps the digits of what remains.
fz_equilibrated_solve <- function(M, r) {
  M <- as.matrix(M)
  pow2 <- function(v) ifelse(v > 0, 2^round(log2(v)), 1)
  cs <- pow2(apply(abs(M), 2L, max))
  M <- M / rep(cs, each = nrow(M))
  rs <- pow2(apply(abs(M), 1L, max))
  fz_refined_solve(M / rs, as.vector(r) / rs) / cs
}

# The quadratic form d'Qd of the case's precision for each column of D: in
# double-double over the dense matrix (each term d_i Q_ij d_j exact before
# the sum), or the family's own form (a sum of squares) without one.
fz_quad <- function(p, g, D) {
  D <- as.matrix(D)
  if (p$sparse_only) return(apply(D, 2L, p$quad))
  Qc <- fz_case_precision(p, g)
  n <- p$n
  apply(D, 2L, function(d) {
    t1 <- dd_two_prod(as.vector(Qc), rep(d, each = n))
    dd_value(dd_sum(dd_mul(t1, dd(rep(d, times = n)))))
  })
}

# The size that rounding in d'Qd is relative to: sum |d_i| |Q_ij| |d_j|.
fz_quad_scale <- function(p, g, D) {
  D <- as.matrix(D)
  if (p$sparse_only) return(apply(D, 2L, p$quad_abs))
  Qa <- abs(fz_case_precision(p, g))
  colSums(abs(D) * (Qa %*% abs(D)))
}

# sum |c_i| |Q_ij| |d_j| for each column d of D: the scale of c'Q d (for
# a problem without a dense matrix, the bound (|c| + |d|)'|Q|(|c| + |d|) / 2).
fz_quad_scale_cross <- function(p, g, c, D) {
  D <- abs(as.matrix(D))
  if (p$sparse_only) return(vapply(seq_len(ncol(D)), function(k) p$quad_abs(abs(c) + D[, k]) / 2, 0))
  colSums(abs(c) * (abs(fz_case_precision(p, g)) %*% D))
}

# log det of the case's precision (its allowed values), and log det(B'QB)
# under its constraints.
fz_case_logdet <- function(p, g) {
  # Without constraints an object has no null directions to leave out: its
  # determinant is log det Q (the model is proper, or it was refused).
  if (!isTRUE(g$constrained) && !p$intrinsic) return(fz_case_logdet_q(p, g))
  if (g$form$shift == 0) return(p$logdet)
  fz_logdet_proper(fz_case_precision(p, g))
}

fz_case_logdet_c <- function(p, g) {
  if (g$form$shift == 0) return(p$logdet_c)
  fz_logdet_constrained(fz_case_precision(p, g), fz_reference_rows(p, p$A))
}

# The case's own log det Q when the model is proper.
fz_case_logdet_q <- function(p, g) {
  if (g$form$shift == 0) return(p$logdet_q)
  fz_logdet_proper(fz_case_precision(p, g))
}

# A vector of length n as code, sometimes with the coordinates' names.
fz_vector_code <- function(v, p, named = runif(1) < 0.3) {
  code <- fz_num(v)
  if (named && !is.null(p$names)) code <- sprintf("stats::setNames(%s, %s)", code, fz_dput(p$names))
  code
}

# Invalid values of mean, b and e (for k constraints), as (argument, code)
# pairs, each to be refused.
fz_bad_vectors <- function(p, k) {
  n <- p$n
  out <- list(c("mean", fz_num(rnorm(n + 1L))), c("mean", sprintf("c(%s, NA)", paste(rep("0", n - 1L), collapse = ", "))),
              c("mean", sprintf("rep(Inf, %dL)", n)), c("mean", sprintf("as.character(seq_len(%dL))", n)),
              c("mean", sprintf("matrix(0, %dL, 2L)", n)),
              c("mean", sprintf("stats::setNames(numeric(%dL), paste0(\"w\", seq_len(%dL)))", n, n)))
  if (n > 1L) out <- c(out, list(c("mean", fz_num(rnorm(n - 1L)))))
  if (k) out <- c(out, list(c("e", fz_num(rnorm(k + 1L))), c("e", sprintf("rep(NaN, %dL)", k))))
  else out <- c(out, list(c("e", "0")))
  out
}

fz_ops$simulate <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g, force_selinv = TRUE)
    n <- p$n
    k <- if (isTRUE(g$constrained)) nrow(p$A) else 0L
    # A few thousand draws of a small model check the mean and variances
    # statistically; otherwise a few draws, whose structure is checked.
    g$stat <- !p$sparse_only && n <= 20L && runif(1) < 0.15
    g$nsim <- if (g$stat) 4000L else sample(c(1L, 2L, 3L, 5L), 1L)
    g$seed <- if (runif(1) < 0.8) sample.int(100000L, 1L) else NULL
    u <- runif(1)
    if (u < 0.3) g$mu_values <- round(rnorm(n), 3) else if (u < 0.45 && !p$sparse_only) g$b_values <- round(rnorm(n), 3)
    if (k && runif(1) < 0.5) g$e_values <- round(rnorm(k), 3)
    args <- c(sprintf("nsim = %dL", g$nsim), if (!is.null(g$seed)) sprintf("seed = %dL", g$seed),
              if (!is.null(g$mu_values)) paste("mean =", fz_vector_code(g$mu_values, p)),
              if (!is.null(g$b_values)) paste("b =", fz_vector_code(g$b_values, p)),
              if (!is.null(g$e_values)) paste("e =", fz_num(g$e_values)))
    if (runif(1) < 0.2) {
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
      pick <- sample(c("nsim", "vector", "both", "seed"), 1L)
      if (pick == "nsim") {
        args[1L] <- paste("nsim =", sample(c("0", "2.5", "NA", "\"2\"", "c(1, 2)", "-1", "Inf", "integer(0)"), 1L))
      } else if (pick == "vector") {
        bad <- sample(fz_bad_vectors(p, k), 1L)[[1L]]
        args <- c(args[!startsWith(args, paste(bad[1L], "="))], paste(bad[1L], "=", bad[2L]))
        # Other names conflict only with names the object carries.
        if (grepl("setNames", bad[2L], fixed = TRUE) && (is.null(p$names) || g$form$named == "may")) {
          g$expect <- if (is.null(p$names)) "valid" else "either"
          g$refusal_class <- NULL
          g$mu_values <- rep(0, n)
          g$b_values <- NULL
          args <- args[!startsWith(args, "b =")]
        }
      } else if (pick == "both") {
        args <- c(args[!grepl("^(mean|b) =", args)], sprintf("mean = numeric(%dL)", n), sprintf("b = numeric(%dL)", n))
      } else {
        args <- c(args[!startsWith(args, "seed =")], paste("seed =", sample(c("\"a\"", "NA", "NaN", "1e10", "list(1)"), 1L)))
      }
    }
    g$call <- sprintf("simulate(x%s)", fz_args(args))
    g$args <- args
    g
  },
  before = function(env) get0(".Random.seed", envir = globalenv(), inherits = FALSE),
  check = function(res, p, g, env) {
    n <- p$n
    if (!is.data.frame(res)) return(sprintf("result is a %s, not a data frame", class(res)[1L]))
    if (!identical(dim(res), c(n, g$nsim))) return(sprintf("result has dimensions %s", fz_dput(dim(res))))
    if (!identical(names(res), paste0("sim_", seq_len(g$nsim)))) return("result's columns are not sim_1, sim_2, ...")
    automatic <- .row_names_info(res) < 0L
    if (is.null(p$names) && !automatic) return("result has row names the matrix has not")
    if (!is.null(p$names) && !anyDuplicated(p$names) && !automatic && !identical(row.names(res), p$names))
      return("result's row names are not the matrix's names")
    # Repeated names cannot be a data frame's row names: they stay out.
    if (!is.null(p$names) && !anyDuplicated(p$names) && g$form$named == "yes" && automatic)
      return("result lost the matrix's names")
    if (!is.null(g$seed)) {
      if (!identical(as.numeric(attr(res, "seed")), as.numeric(g$seed)))
        return("attribute \"seed\" is not the seed given")
      if (!identical(g$before, get0(".Random.seed", envir = globalenv(), inherits = FALSE)))
        return("a call with a seed changed the caller's random stream")
    }
    X <- unname(as.matrix(res))
    if (!is.numeric(X) || !all(is.finite(X))) return("draws are not finite numbers")
    # The same seed, or the state kept in attribute "seed", gives the same bits.
    again <- function(code) {
      e2 <- new.env(parent = globalenv())
      for (nm in ls(env, all.names = TRUE)) assign(nm, get(nm, env), e2)
      if (is.null(g$seed)) assign(".Random.seed", attr(res, "seed"), envir = globalenv())
      eval(parse(text = code), e2)
    }
    if (!identical(again(g$call), res)) return("the same seed did not give the same draws")
    r <- fz_case_reference(p, g)
    A <- fz_case_constraints(p, g)
    e <- if (is.null(g$e_values)) 0 else g$e_values
    if (!is.null(A)) {
      residual <- abs(A %*% X - e) / pmax(abs(A) %*% abs(X) + abs(e), .Machine$double.xmin)
      # Constraints hold to rounding in the terms they sum.
      if (max(residual) > fz_draw_residual_tol)
        return(sprintf("draws miss A x = e by %.3g of |A||x| + |e|", max(residual)))
    }
    if (!p$sparse_only || (p$intrinsic && is.null(g$b_values))) {
      centre <- fz_centre(p, g, g$mu_values, g$b_values, g$e_values)
      # Without mean, b and e the draws are those of the zero-mean model: the
      # difference is the mean, to rounding in the sums and the mean's own
      # accuracy, on the scale of the covariance (its floor) and of itself;
      # a mean from b is a sum Sigma b, whose terms set its scale.
      if (!is.null(g$seed) && (!is.null(g$mu_values) || !is.null(g$b_values) || !is.null(g$e_values))) {
        X0 <- unname(as.matrix(again(sprintf("simulate(x, nsim = %dL, seed = %dL)", g$nsim, g$seed))))
        sd <- sqrt(pmax(r$var, 0))
        tol <- if (is.null(r$ew)) 10 * r$tol else r$ew$own + r$ew$floor
        terms <- if (is.null(g$b_values)) 0 else sd * sum(sd * abs(g$b_values))
        # The stated accuracy where it says more (nearly dependent
        # constraints), on the scale of the whole mean: it comes from solves
        # whose rounding is that of its largest entries.
        lim <- 8 * .Machine$double.eps * (abs(X) + abs(X0)) +
          tol * (abs(centre) + sd + terms + max(abs(centre)) * 1e-6) +
          FZ_ESTIMATE_FACTOR * fz_state$estimate * (max(abs(centre)) + sd + terms)
        err <- abs((X - X0) - centre)
        if (any(!(err <= lim))) {
          w <- which.max(err / lim)
          return(sprintf("the draws' mean at %d is %.17g, reference %.17g (error %.3g, tolerance %.3g)",
                         (w - 1L) %% n + 1L, (X - X0)[w], rep(centre, g$nsim)[w], err[w], lim[w]))
        }
      }
      if (g$stat) {
        m <- g$nsim
        sd <- sqrt(pmax(r$var, 0))
        # Less the rounding the centre itself may carry (as above): on a
        # nearly singular model it can exceed a standard error of many draws.
        tol <- if (is.null(r$ew)) 10 * r$tol else r$ew$own + r$ew$floor
        terms <- if (is.null(g$b_values)) 0 else sd * sum(sd * abs(g$b_values))
        slack <- tol * (abs(centre) + terms)
        z <- pmax(abs(rowMeans(X) - centre) - slack, 0) / pmax(sd / sqrt(m), 1e-300)
        live <- r$var > 1e-12 * max(r$var)
        # Six standard errors: a true model fails this at one coordinate in
        # 5e8, so a failure is the model's.
        if (any(z[live] > 6)) return(sprintf("sample mean %.3g standard errors off at %d", max(z[live]), which(live)[which.max(z[live])]))
        ratio <- apply(X, 1L, stats::var)[live] / r$var[live]
        if (any(abs(ratio - 1) > 6 * sqrt(2 / (m - 1))))
          return(sprintf("sample variance %.4g times the reference at %d", ratio[which.max(abs(ratio - 1))],
                         which(live)[which.max(abs(ratio - 1))]))
      }
    }
    NULL
  },
  # c(1, 2) as a seed is set.seed()'s first value.
  refusal_ok = function(e, p, g, env) FALSE)

# A draw meets its constraints to rounding: residuals relative to the terms
# they sum are measured at a few eps; 1e-10 leaves room for a k x k solve.
fz_draw_residual_tol <- 1e-10

fz_ops$determinant <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g, force_selinv = TRUE)
    form <- sample(c("determinant(x)", "determinant(x, logarithm = TRUE)", "determinant(x, FALSE)",
                     "determinant(x, logarithm = FALSE)"), 1L)
    g$log <- !grepl("FALSE", form)
    g$call <- form
    if (runif(1) < 0.15) {
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
      g$call <- sprintf("determinant(x, logarithm = %s)", sample(c("NA", "\"yes\"", "c(TRUE, FALSE)", "1", "NULL", "logical(0)"), 1L))
    }
    g
  },
  check = function(res, p, g, env) {
    if (!inherits(res, "det") || !identical(names(res), c("modulus", "sign")))
      return("result is not a \"det\" list of modulus and sign")
    if (!identical(res$sign, 1L)) return(sprintf("sign is %s", fz_dput(res$sign)))
    if (!identical(attr(res$modulus, "logarithm"), g$log)) return("attribute \"logarithm\" is not the one asked for")
    value <- as.vector(res$modulus)
    want <- fz_case_logdet(p, g)
    tol <- p$logdet_tol
    got <- if (g$log) value else log(value)
    ok <- any(abs(got - want) <= tol)
    # exp() of a log-determinant out of double's range is 0 or Inf; below
    # its normal range it keeps only the bits a subnormal holds.
    if (!g$log && (value == 0 || value == Inf)) ok <- any(is.infinite(log(exp(want + c(-tol, tol)))))
    if (!g$log && value > 0 && value < .Machine$double.xmin)
      ok <- any(abs(value - exp(want)) <= 2 * 2^-1074 + exp(want) * tol)
    if (!ok) return(sprintf("log-determinant %.17g, reference %s (tolerance %.3g)", got,
                            paste(sprintf("%.17g", want), collapse = " or "), tol))
    NULL
  })

fz_ops$log_density <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g, force_selinv = TRUE)
    n <- p$n
    A <- fz_case_constraints(p, g)
    k <- if (is.null(A)) 0L else nrow(A)
    if (runif(1) < 0.4) g$mu_values <- round(rnorm(n), 3)
    if (k && runif(1) < 0.4) g$e_values <- round(rnorm(k), 3)
    m <- sample.int(3L, 1L)
    # Points around the mean at the covariance's scale, projected onto
    # A x = e; a fixed coordinate gets its one value.
    ok <- TRUE
    if (g$expect != "refusal") {
      centre <- tryCatch(fz_centre(p, g, g$mu_values, NULL, g$e_values), error = function(e) NULL)
      if (is.null(centre)) ok <- FALSE
    }
    if (!ok || g$expect == "refusal") centre <- if (is.null(g$mu_values)) numeric(n) else g$mu_values
    sd <- sqrt(pmax(p$var, 0))
    X <- centre + matrix(rnorm(n * m), n, m) * sd
    if (k) {
      e <- if (is.null(g$e_values)) numeric(k) else g$e_values
      eq <- fz_equivalent_rows(p, A, e)
      X <- X - fz_right_inverse(eq$A) %*% (eq$A %*% X - eq$e)
      # A coordinate that a constraint of its own fixes gets that value
      # exactly, not the projection's rounding.
      for (j in which(p$fixed)) {
        own <- which(A[, j] != 0 & rowSums(A != 0) == 1L)
        if (length(own)) X[j, ] <- e[own[1L]] / A[own[1L], j]
      }
    }
    vector <- m == 1L && runif(1) < 0.6
    g$X <- X
    g$lines <- c(g$lines, if (vector) paste("pt <-", fz_vector_code(as.vector(X), p))
                          else sprintf("pt <- %s", fz_dput(unname(X))))
    if (!vector && !is.null(p$names) && runif(1) < 0.3) g$lines <- c(g$lines, sprintf("rownames(pt) <- %s", fz_dput(p$names)))
    args <- as.character(c(if (!is.null(g$mu_values)) paste("mean =", fz_vector_code(g$mu_values, p)),
                           if (!is.null(g$e_values)) paste("e =", fz_num(g$e_values))))
    g$call <- sprintf("log_density(x, pt%s)", fz_args(args))
    if (runif(1) < 0.25) {
      prior <- g$expect
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
      picks <- c("short", "long", "NA", "Inf", "character", "list", "array", "names", "vector", "object")
      if (k) picks <- c(picks, "off", "off")
      pick <- sample(picks, 1L)
      if (pick == "short" && n < 2L) pick <- "long"
      if (pick == "off") {
        # One coordinate moved off A x = e by far more than rounding.
        # The coordinate must be one the constraint acts on: a coordinate it
        # fixes has neither value nor spread to weigh.
        a <- abs(A[1L, ])
        on <- which(a > 0)
        j <- on[which.max((a * (abs(X[, 1L]) + sd))[on])]
        bump <- 1e-3 * max(abs(X[j, 1L]) + sd[j], 1e-3 * max(abs(X) + sd))
        g$lines <- c(g$lines, sprintf("pt <- {z <- as.matrix(pt); z[%dL, 1L] <- z[%dL, 1L] + %s; z}", j, j, fz_num(bump)))
      } else if (pick == "vector") {
        bad <- sample(fz_bad_vectors(p, k), 1L)[[1L]]
        args <- c(args[!startsWith(args, paste(bad[1L], "="))], paste(bad[1L], "=", bad[2L]))
        g$call <- sprintf("log_density(x, pt%s)", fz_args(args))
        if (grepl("setNames", bad[2L], fixed = TRUE) && (is.null(p$names) || g$form$named == "may")) {
          g$expect <- if (is.null(p$names)) prior else "either"
          g$refusal_class <- NULL
          g$mu_values <- rep(0, n)
        }
      } else if (pick == "object") {
        g$call <- sub("^log_density\\(x,", "log_density(Q,", g$call)
      } else {
        g$lines <- c(g$lines, switch(pick,
          short = "pt <- as.matrix(pt)[-1, , drop = FALSE]",
          long = "pt <- rbind(as.matrix(pt), 0)",
          `NA` = "pt <- {z <- as.matrix(pt); z[1L, 1L] <- NA; z}",
          `Inf` = "pt <- {z <- as.matrix(pt); z[1L, 1L] <- -Inf; z}",
          character = "pt <- {z <- as.matrix(pt); storage.mode(z) <- \"character\"; z}",
          list = "pt <- as.list(as.matrix(pt))",
          array = "pt <- array(as.matrix(pt), c(dim(as.matrix(pt)), 1L))",
          names = sprintf("pt <- {z <- as.matrix(pt); rownames(z) <- paste0(\"w\", seq_len(%dL)); z}", n)))
        # Other names conflict only with names the object carries.
        if (pick == "names" && (is.null(p$names) || g$form$named == "may")) {
          g$expect <- if (is.null(p$names)) prior else "either"
          g$refusal_class <- NULL
        }
      }
      if (prior == "refusal") { g$expect <- "refusal"; g$refusal_class <- NULL }
    }
    g
  },
  check = function(res, p, g, env) {
    X <- g$X
    m <- ncol(X)
    if (!is.numeric(res) || length(res) != m || !is.null(dim(res))) return("result is not one number per point")
    A <- fz_case_constraints(p, g)
    n <- p$n
    centre <- fz_centre(p, g, g$mu_values, NULL, g$e_values)
    D <- X - centre
    q <- fz_quad(p, g, D)
    qs <- fz_quad_scale(p, g, D)
    if (is.null(A)) {
      want <- -n / 2 * log(2 * pi) + fz_case_logdet_q(p, g) / 2 - q / 2
    } else {
      want <- -(n - nrow(A)) / 2 * log(2 * pi) + fz_case_logdet_c(p, g) / 2 - q / 2
    }
    # The log-determinant's tolerance, and d'Qd's: rounding in the factor
    # and the mean, eps kappa on the scale of sum |d_i||Q_ij||d_j|; and the
    # centre's own rounding (eps kappa of |centre| + |mean|), which enters
    # d'Qd through 2 delta'Q d.
    size <- abs(centre) + if (is.null(g$mu_values)) 0 else abs(g$mu_values)
    qs <- qs + 2 * fz_quad_scale_cross(p, g, size, D)
    tol <- p$logdet_tol + fz_quad_factor * .Machine$double.eps * max(p$kappa, 1) * qs
    # The object's stated accuracy where it says more than eps kappa
    # (nearly dependent constraints): on the quadratic form, centre's
    # rounding included, and on each of the n terms of the log-determinant.
    tol <- tol + FZ_ESTIMATE_FACTOR * fz_state$estimate * (qs + n)
    err <- abs(as.vector(res) - want)
    if (any(!(err <= tol))) {
      w <- which.max(err / tol)
      return(sprintf("log-density of point %d: got %.17g, reference %.17g (error %.3g, tolerance %.3g)",
                     w, res[w], want[w], err[w], tol[w]))
    }
    NULL
  })

# Rounding in the quadratic form of log_density(), in units of eps kappa
# sum |d_i||Q_ij||d_j|.
fz_quad_factor <- 100

# ---------------------------------------------------------------------------
# laplace() and update() of its fits
# ---------------------------------------------------------------------------
#
# A laplace() case draws a small model from the plain families (at most
# FZ_LP_MAX_N coordinates, so that the dense reference is cheap), one of the
# four built-in families or a user's own, and data at extreme counts,
# trials, sizes, precisions, offsets and weights, with missing
# observations, projectors and constraints. Its check holds the value to
# FZ_LP_VALUE_TOL of the value's parts, the gradient to FZ_LP_GRADIENT_TOL
# of its scale and the mode to FZ_LP_MODE_TOL of the posterior spread,
# against fz_lp_value() and fz_lp_gradient() (fuzz/references.R).

FZ_LP_MAX_N <- 25L
# What ?laplace states: the value within 1e-10 relative (here of the sum of
# its parts' sizes, so that a value near zero is not held to nothing), the
# gradient within 1e-7 of its scale.
FZ_LP_VALUE_TOL <- 1e-10
FZ_LP_GRADIENT_TOL <- 1e-7
# The mode's own test: 1e-9 entry by entry in ?laplace's models; here
# relative to each coordinate's posterior standard deviation, with room
# for the conditioning of the fuzzer's models.
FZ_LP_MODE_TOL <- 1e-7
# A coordinate whose posterior sd is at rounding (one the constraints fix)
# cannot be held to its sd, which is noise: it is held to this many
# roundings of the scale of the mode and constraint values instead
# (fz_lp_value()'s x_rounding). The reference's own error there was 0.5 of
# one rounding at most in the cases that showed it (seed 20261217, cases
# 10877 and 14401: a fit's exact 0 against references of -2e-23 and
# 1.3e-16).
FZ_LP_FIXED_ROUNDINGS <- 100

# Users' families as R code: the log-likelihood and derivatives of
# Student-t observations (not log-concave), a Poisson written out by hand,
# and probit-linked binary outcomes; each with the draw of its response.
fz_lp_user_families <- list(
  student = list(
    code = paste("laplace_family(\"student-t\",",
                 "loglik = function(y, eta) dt((y - eta) / 0.5, df = 3, log = TRUE) - log(0.5),",
                 "derivatives = function(y, eta) { r <- (y - eta) / 0.5; u <- 3 + r^2;",
                 "list(d1 = 4 * r / u / 0.5, d2 = -4 * (3 - r^2) / u^2 / 0.5^2, d3 = -8 * r * (9 - r^2) / u^3 / 0.5^3) })"),
    draw = function(eta) round(eta + 0.5 * rt(length(eta), df = 3), 4), concave = FALSE),
  poisson_by_hand = list(
    code = paste("laplace_family(\"my-poisson\",",
                 "loglik = function(y, eta) dpois(y, exp(eta), log = TRUE),",
                 "derivatives = function(y, eta) list(d1 = y - exp(eta), d2 = -exp(eta), d3 = -exp(eta)))"),
    draw = function(eta) rpois(length(eta), exp(eta)), concave = TRUE),
  probit = list(
    code = paste("laplace_family(\"probit\",",
                 "loglik = function(y, eta) pnorm(ifelse(y == 1, eta, -eta), log.p = TRUE),",
                 "derivatives = function(y, eta) { sg <- ifelse(y == 1, 1, -1); a <- sg * eta;",
                 "r <- exp(dnorm(a, log = TRUE) - pnorm(a, log.p = TRUE)); r1 <- -r * (a + r);",
                 "list(d1 = sg * r, d2 = r1, d3 = sg * (-r1 * (a + r) - r * (1 + r1))) })"),
    draw = function(eta) as.numeric(runif(length(eta)) < pnorm(eta)), concave = TRUE))

# A small problem for laplace(): a plain family's model of at most
# FZ_LP_MAX_N coordinates, with names that are not repeated.
fz_lp_problem <- function() {
  repeat {
    p <- fz_problem(sample(fz_plain_families, 1L))
    if (p$n <= FZ_LP_MAX_N && p$n >= 2L) break
  }
  if (!is.null(p$names) && anyDuplicated(p$names)) p$names <- NULL
  p
}

# The data and arguments of one laplace() call, drawn for problem p, and the
# code that builds them. Returns list(lp = the model for the reference,
# lines, args = the call's arguments as code, extreme = whether a
# convergence refusal is allowed, concave).
fz_lp_draw <- function(p) {
  n <- p$n
  lines <- character(0)
  args <- character(0)
  use_constraints <- !is.null(p$A) && (p$intrinsic || runif(1) < 0.6)
  Ac <- if (use_constraints) p$A else NULL
  k <- if (is.null(Ac)) 0L else nrow(Ac)
  P <- NULL
  if (runif(1) < 0.5) {
    t <- sample.int(2L * n, 1L)
    P <- matrix(round(rnorm(t * n), 2) * (runif(t * n) < 0.35), t, n)
    P[cbind(seq_len(t), sample.int(n, t, replace = TRUE))] <- 1
    lines <- c(lines, sprintf(if (runif(1) < 0.6) "P <- Matrix::Matrix(%s, sparse = TRUE)" else "P <- %s",
                              fz_dput(P)))
    args <- c(args, "A = P")
  }
  t <- if (is.null(P)) n else nrow(P)
  x_true <- rnorm(n) * 0.5
  eta <- (if (is.null(P)) x_true else as.vector(P %*% x_true))
  kind <- sample(c("poisson", "binomial", "nbinomial", "gaussian", "user"), 1L,
                 prob = c(3, 3, 2, 2, 2))
  regime <- sample(c("plain", "large", "small"), 1L, prob = c(2, 1, 1))
  extreme <- regime != "plain"
  offset <- NULL
  shift <- switch(regime, plain = 0, large = log(10^runif(1, 4, 9)), small = -runif(1, 8, 30))
  if (kind %in% c("poisson", "nbinomial") && regime != "plain" || runif(1) < 0.4) {
    offset <- round(rnorm(t) * 0.3, 3) + if (kind %in% c("poisson", "nbinomial")) shift else 0
    args <- c(args, "offset = off")
    lines <- c(lines, sprintf("off <- %s", fz_num(offset)))
  }
  eta <- eta + if (is.null(offset)) 0 else offset
  w <- NULL
  fam <- list(kind = kind)
  concave <- TRUE
  if (kind == "poisson") {
    y <- rpois(t, exp(eta))
    fam_code <- sample(c("\"poisson\"", "poisson()", "laplace_family(\"poisson\")"), 1L)
  } else if (kind == "nbinomial") {
    fam$size <- signif(10^runif(1, -2, if (regime == "large") 10 else 6), 4)
    y <- rnbinom(t, size = fam$size, mu = exp(eta))
    fam_code <- sprintf("laplace_family(\"nbinomial\", size = %s)", fz_num(fam$size))
  } else if (kind == "gaussian") {
    fam$precision <- signif(10^runif(1, -4, if (regime == "large") 8 else 3), 4)
    y <- round(eta + rnorm(t) / sqrt(fam$precision), 6)
    fam_code <- sprintf("laplace_family(\"gaussian\", precision = %s)", fz_num(fam$precision))
  } else if (kind == "binomial") {
    m <- rep(sample(c(1, 10, 1e3, 1e6), 1L), t)
    if (regime == "small") m[] <- 1
    s <- rbinom(t, m, plogis(eta + shift / 4))
    fam_code <- sample(c("\"binomial\"", "binomial()", "laplace_family(\"binomial\")"), 1L)
    y <- cbind(s, m - s)
  } else {
    name <- sample(names(fz_lp_user_families), 1L)
    uf <- fz_lp_user_families[[name]]
    y <- uf$draw(eta)
    fam_code <- uf$code
    env <- new.env(parent = globalenv())
    made <- eval(parse(text = fam_code), env)
    fam$loglik <- made$loglik
    fam$derivatives <- made$derivatives
    fam$name <- name
    concave <- uf$concave
  }
  # Missing observations, never all of them.
  missing <- if (t > 1L && runif(1) < 0.25) sample.int(t, sample.int(t - 1L, 1L)) else integer(0)
  if (kind == "binomial") {
    y[missing, ] <- NA
    form <- if (all(m == 1) && runif(1) < 0.5) "outcomes" else sample(c("cbind", "proportions"), 1L)
    if (form == "cbind") {
      lines <- c(lines, sprintf("y <- %s", fz_dput(unname(y))))
      # Prior weights, multiplying each observation's log-likelihood.
      if (runif(1) < 0.3) {
        w <- sample(c(0, 1e-8, 0.5, 1, 3, 1e4), t, replace = TRUE)
        args <- c(args, "weights = w")
        lines <- c(lines, sprintf("w <- %s", fz_num(w)))
      }
    } else if (form == "proportions") {
      lines <- c(lines, sprintf("y <- %s", fz_num(y[, 1L] / m)))
      if (any(m != 1)) { w <- m; args <- c(args, "weights = w"); lines <- c(lines, sprintf("w <- %s", fz_num(w))) }
    } else {
      lines <- c(lines, sprintf(if (runif(1) < 0.5) "y <- %s" else "y <- as.logical(%s)", fz_num(y[, 1L])))
    }
  } else {
    y[missing] <- NA
    lines <- c(lines, sprintf("y <- %s", fz_num(y)))
    if (runif(1) < 0.4) {
      w <- sample(c(0, 1e-8, 0.5, 1, 3, 1e4, round(runif(1), 3)), t, replace = TRUE)
      args <- c(args, "weights = w")
      lines <- c(lines, sprintf("w <- %s", fz_num(w)))
    }
  }
  lines <- c(lines, sprintf("fam <- %s", fam_code))
  if (use_constraints) {
    args <- c(args, "constraints = A")
    e <- if (runif(1) < 0.3) round(rnorm(k), 3) else numeric(k)
    if (any(e != 0)) { args <- c(args, "e = ce"); lines <- c(lines, sprintf("ce <- %s", fz_num(e))) }
  } else e <- NULL
  mu <- numeric(n)
  if (runif(1) < 0.3) {
    mu <- round(rnorm(n), 3)
    args <- c(args, "mean = mu")
    lines <- c(lines, sprintf("mu <- %s", fz_num(mu)))
  }
  which <- character(0)
  if (runif(1) < 0.5) {
    prior_trace <- n - k
    with_delta <- all(diag(p$Qd) > 0) && runif(1) < 0.4
    der <- if (runif(1) < 0.3) sprintf("list(tau = list(dQ = Q, prior_trace = %s))", fz_num(prior_trace))
           else "list(tau = Q)"
    if (with_delta) der <- sub(")$", sprintf(", delta = Matrix::Diagonal(%dL))", n), der)
    which <- c("tau", if (with_delta) "delta")
    lines <- c(lines, sprintf("der <- %s", der))
    args <- c(args, "derivatives = der")
  }
  if (!is.null(fam$size)) which <- c(which, "size")
  if (!is.null(fam$precision)) which <- c(which, "precision")
  observed <- if (kind == "binomial") !is.na(y[, 1L]) else !is.na(y)
  yo <- if (kind == "binomial") cbind(y[observed, 1L], rowSums(y[observed, , drop = FALSE])) else y[observed]
  # Proportions take their trials as weights; cbind() takes prior weights.
  wo <- if (is.null(w) || (kind == "binomial" && form != "cbind")) rep(1, sum(observed)) else w[observed]
  lp <- list(Qd = p$Qd, P = P, offset = if (is.null(offset)) numeric(t) else offset,
             family = fam, yo = yo, wo = wo, observed = observed, Ac = Ac, e = e, mean = mu,
             gradient = which, kind = kind)
  list(lp = lp, lines = lines, args = args, extreme = extreme, concave = concave, t = t, k = k)
}

fz_lp_call <- function(args) sprintf("laplace(Q, y, fam%s)", fz_args(args))

# The refusals a laplace() call may meet on valid data: no convergence, or a
# posterior curvature singular to working precision, at extreme data
# (weights of 1e4 on counts of 1e9 against a prior of unit scale); a
# Hessian not positive definite at the mode of a family that is not
# log-concave; a gradient's trace along the constraints' row space, which
# cannot be had to working accuracy.
fz_lp_may_refuse <- function(d) {
  c(if (d$extreme) c("quorvane_convergence_error", "quorvane_singular_error"),
    if (!d$concave) c("quorvane_not_positive_definite_error", "quorvane_convergence_error"),
    if (!is.null(d$lp$Ac) && any(d$lp$gradient %in% c("tau", "delta"))) "quorvane_accuracy_error")
}

# An accuracy refusal of a valid call is the package's documented answer
# (?selinv: a covariance whose estimate passes 1e-4 is refused, whatever the
# data) where the posterior curvature H = Q + P'WP at the mode is too
# ill-conditioned for that estimate to stay below its limit. The estimate is
# eps c max_j Sigma_jj H_jj over the free block of the constrained route (or
# all of H): at most n eps kappa, kappa the condition of H scaled to unit
# diagonal (the block is a principal submatrix, whose scaled condition
# interlacing keeps below H's; c, the entries of the factor's longest
# column, is at most n), or twice an error measured with the factor, of the
# same order. So the refusal is allowed where 2 n eps kappa reaches the
# limit, and only there: one binomial observation of 1e6 trials through a
# predictor that mixes coordinates of prior spreads 1e-4 to 1e3 gives kappa
# 6.4e11 and an estimate of 1.03e-4 on plain data (seed 45000000, case
# 4876); its entries, forced out, were within 2.7e-8 of the refined dense
# solve, which the estimate bounds.
FZ_LP_ACCURACY_LIMIT <- 1e-4

fz_lp_accuracy_refusal <- function(e, lp) {
  if (!inherits(e, "quorvane_accuracy_error")) return(FALSE)
  # A reference that fails allows nothing.
  kappa <- tryCatch(fz_lp_curvature_condition(lp), error = function(e) NA_real_)
  !is.na(kappa) && 2 * nrow(lp$Qd) * fz_eps * kappa >= FZ_LP_ACCURACY_LIMIT
}

# The condition number of H at the reference's mode, scaled to unit
# diagonal: Inf where the reference's H is not positive definite to
# rounding, NA where it finds no mode.
fz_lp_curvature_condition <- function(lp) {
  ref <- fz_lp_value(lp)
  if (is.null(ref)) return(NA_real_)
  if (identical(ref, "indefinite")) return(Inf)
  n <- nrow(lp$Qd)
  Po <- (if (is.null(lp$P)) diag(n) else lp$P)[lp$observed, , drop = FALSE]
  H <- lp$Qd + crossprod(Po, ref$curvature * Po)
  if (!all(is.finite(H))) return(NA_real_)
  d <- sqrt(diag(H))
  ev <- eigen(H / outer(d, d), symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) <= 0) Inf else max(ev) / min(ev)
}

# One malformed argument of a laplace() call: its code lines (replacing the
# data's) and call; all are refused as argument errors.
fz_lp_mutate <- function(d, call_args) {
  kind <- d$lp$kind
  t <- d$t
  picks <- c("offset_length", "offset_inf", "weights_negative", "weights_length", "y_length",
             "y_character", "projector_columns", "mean_length", "control", "start_length",
             "derivatives_unnamed", "missing_y", "family_name")
  if (kind %in% c("poisson", "nbinomial")) picks <- c(picks, "negative_count", "fractional_count")
  if (kind == "binomial") picks <- c(picks, "too_many_successes")
  if (is.null(d$lp$Ac)) picks <- c(picks, "e_alone")
  if (kind == "user") picks <- c(picks, "user_shape", "user_nonfinite")
  pick <- sample(picks, 1L)
  lines <- character(0)
  args <- call_args
  set <- function(name, code) c(args[!startsWith(args, paste(name, "="))], paste(name, "=", code))
  call <- NULL
  switch(pick,
    offset_length = { args <- set("offset", fz_num(numeric(t + 1L))) },
    offset_inf = { args <- set("offset", sprintf("replace(numeric(%dL), 1L, Inf)", t)) },
    weights_negative = { args <- set("weights", sprintf("replace(rep(1, %dL), 1L, -1)", t)) },
    weights_length = { args <- set("weights", sprintf("rep(1, %dL)", t + 1L)) },
    y_length = { lines <- "y <- if (is.matrix(y)) y[-1L, , drop = FALSE] else y[-1L]" },
    y_character = { lines <- "y <- {z <- y; storage.mode(z) <- \"character\"; z}" },
    projector_columns = { args <- set("A", sprintf("Matrix::Matrix(1, %dL, %dL, sparse = TRUE)", t, nrow(d$lp$Qd) + 1L)) },
    mean_length = { args <- set("mean", fz_num(numeric(nrow(d$lp$Qd) + 1L))) },
    control = { args <- set("control", sample(c("list(maxit = -1)", "list(tol = \"a\")", "list(maxiter = 10)",
                                               "list(maxit = 10, maxit = 20)"), 1L)) },
    start_length = { args <- set("start", fz_num(numeric(nrow(d$lp$Qd) - 1L))) },
    derivatives_unnamed = { args <- set("derivatives", "list(Q)") },
    missing_y = { call <- sprintf("laplace(Q, family = fam%s)", fz_args(args)) },
    family_name = { lines <- "fam <- \"poissn\"" },
    negative_count = { lines <- "y <- {z <- y; z[which(!is.na(z))[1L]] <- -1; z}" },
    fractional_count = { lines <- "y <- {z <- y; z[which(!is.na(z))[1L]] <- 0.5; z}" },
    too_many_successes = { lines <- if (d$binomial_form == "cbind") "y <- {z <- y; z[which(!is.na(z[, 1L]))[1L], 2L] <- -1; z}"
                                    else "y <- {z <- as.numeric(y); z[which(!is.na(z))[1L]] <- 1.5; z}" },
    e_alone = { args <- set("e", "0") },
    user_shape = { lines <- "fam <- laplace_family(\"short\", loglik = function(y, eta) numeric(0), derivatives = function(y, eta) list(d1 = numeric(0), d2 = numeric(0), d3 = numeric(0)))" },
    user_nonfinite = { lines <- "fam <- laplace_family(\"nan\", loglik = function(y, eta) -eta^2, derivatives = function(y, eta) list(d1 = -2 * eta, d2 = NaN * eta, d3 = 0 * eta))" })
  list(pick = pick, lines = lines, call = if (is.null(call)) fz_lp_call(args) else call)
}

# The reference of a laplace() call and its comparison with a fit.
fz_lp_check <- function(res, d) {
  if (!inherits(res, "laplace")) return(sprintf("result of class %s, not a laplace fit", class(res)[1L]))
  # A family that is not log-concave may have several modes: the reference
  # starts from the fit's, and must find a mode there.
  at_fit <- function() {
    S <- fz_lp_space(d$lp, d$lp$Qd)
    as.vector(qr.solve(S$B, as.vector(res$mode) - S$x0))
  }
  start <- if (!d$concave) at_fit()
  ref <- fz_lp_value(d$lp, z = start)
  # A log-concave family has one mode, so where the reference's own path
  # fails it starts again from the fit's: on the way from the prior's mean
  # its H can pass a condition of 1e16 in its scaled coordinates, and its
  # Cholesky factor then fails, where the mode's H factors (seed 15000000,
  # case 9673: counts of 4e9 at weights of 1e4 on the badly scaled family,
  # the fourth iterate's). From there it must still converge by its own
  # steps, so a fit off the mode is still seen.
  if (is.null(ref) && d$concave && all(is.finite(res$mode))) ref <- fz_lp_value(d$lp, z = at_fit())
  if (is.null(ref)) return("the fit has a mode where the dense reference found none")
  if (identical(ref, "indefinite")) return("a fit where the dense reference's H is not positive definite at the mode")
  got <- as.numeric(logLik(res))
  scale <- ref$scale
  if (!is.finite(got) || !isTRUE(abs(got - ref$value) <= FZ_LP_VALUE_TOL * scale + ref$determinant_rounding))
    return(sprintf("logLik %.17g, reference %.17g: error %.3g of the terms' scale %.3g (tolerance %g)",
                   got, ref$value, abs(got - ref$value) / scale, scale, FZ_LP_VALUE_TOL))
  mode <- as.vector(res$mode)
  if (length(mode) != length(ref$x))
    return(sprintf("mode of length %d, expected %d", length(mode), length(ref$x)))
  # The objective is stationary in the mode: an error of delta posterior sd
  # moves it by about delta^2 / 2, so the value's tolerance allows a mode
  # off by sqrt(2 tol scale) sd, which is what the package's stopping test
  # (a change of the objective at rounding) gives.
  mode_tol <- max(FZ_LP_MODE_TOL, sqrt(2 * FZ_LP_VALUE_TOL * scale))
  # A coordinate the constraints fix has a posterior sd at rounding, and
  # the reference's value there is rounding too: such a coordinate is held
  # to rounding of the scale that the constraints place it from, not to its
  # sd. Every other coordinate is held to its sd.
  fixed_lim <- FZ_LP_FIXED_ROUNDINGS * ref$x_rounding
  fixed <- ref$sd <= fixed_lim
  lim <- ifelse(fixed, fixed_lim, mode_tol * (ref$sd + 1e-10 * abs(ref$x)))
  err_mode <- ifelse(mode == ref$x, 0, abs(mode - ref$x) / pmax(lim, 1e-300))
  if (any(!(err_mode <= 1))) {
    j <- which.max(err_mode)
    if (fixed[j])
      return(sprintf("mode[%d] %.17g, reference %.17g: a coordinate the constraints fix (sd %.3g), off by %.3g (tolerance %.3g)",
                     j, mode[j], ref$x[j], ref$sd[j], abs(mode[j] - ref$x[j]), fixed_lim[j]))
    return(sprintf("mode[%d] %.17g, reference %.17g: %.3g posterior sd off (tolerance %.3g)",
                   j, mode[j], ref$x[j], abs(mode[j] - ref$x[j]) / (ref$sd[j] + 1e-10 * abs(ref$x[j])), mode_tol))
  }
  if (!identical(nobs(res), sum(d$lp$observed)))
    return(sprintf("nobs() %s, expected %d", format(nobs(res)), sum(d$lp$observed)))
  which <- d$lp$gradient
  if (!length(which)) {
    if (!is.null(res$gradient)) return("a gradient without derivatives or a family parameter")
    return(NULL)
  }
  if (is.null(res$gradient) || !identical(names(res$gradient), which))
    return(sprintf("gradient named %s, expected %s", fz_dput(names(res$gradient)), fz_dput(which)))
  want <- fz_lp_gradient(d$lp, ref, which)
  # The gradient's scale: its largest entry per relative change of its
  # parameter (tau, delta at the smallest eigenvalue, the family parameter
  # at its value), each entry held to that over its parameter's scale; the
  # reference's own rounding, six standard errors of its fitted slope; and
  # for the family parameter, rounding of the terms its derivative sums.
  noise <- attr(want, "noise")
  scales <- attr(want, "scales")
  g <- as.vector(res$gradient)
  G <- max(abs(want) * scales)
  for (j in seq_along(which)) {
    nm <- which[j]
    terms <- if (nm %in% c("size", "precision"))
      100 * fz_eps * fz_lp_parameter_terms(d$lp, ref$eta[d$lp$observed]) else 0
    # A gradient far below the value's own rounding per relative change of
    # its parameter (the data barely see it) is zero to working precision.
    floor <- 100 * fz_eps * ref$scale / scales[[nm]]
    tol <- FZ_LP_GRADIENT_TOL * G / scales[[nm]] + 6 * noise[[nm]] + terms + floor
    # Written so that a reference or tolerance that is not finite allows
    # nothing: the comparison is then NA, and a fault, not a crash.
    if (!is.finite(g[j]) || !isTRUE(abs(g[j] - want[j]) <= tol))
      return(sprintf("gradient[%s] %.12g, reference %.12g: error %.3g of the gradient's scale %.3g (tolerance %.3g)",
                     nm, g[j], want[j], abs(g[j] - want[j]) * scales[[nm]] / G, G / scales[[nm]],
                     tol * scales[[nm]] / G))
  }
  NULL
}

fz_ops$laplace <- list(
  gen = function(p, g) {
    d <- fz_lp_draw(p)
    g$lines <- d$lines
    g$call <- fz_lp_call(d$args)
    g$form <- list(may_refuse = fz_lp_may_refuse(d))
    if (runif(1) < 0.25) {
      d$binomial_form <- if (any(grepl("^y <- structure\\(", d$lines))) "cbind" else "vector"
      bad <- fz_lp_mutate(d, d$args)
      g$lines <- c(g$lines, bad$lines)
      g$call <- bad$call
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
      g$mutation <- bad$pick
    }
    g$lp <- d
    g
  },
  check = function(res, p, g, env) fz_lp_check(res, g$lp),
  refusal_ok = function(e, p, g, env) fz_lp_accuracy_refusal(e, g$lp$lp))

# update() of a fit: the fit is made in the setup (judged like the call),
# then one argument changes; the reference is the dense fit at the new
# arguments. A new Q without derivatives, where the fit had them, must be
# refused.
fz_ops$laplace_update <- list(
  gen = function(p, g) {
    d <- fz_lp_draw(p)
    g$lines <- c(d$lines, sprintf("fit <- %s", fz_lp_call(d$args)))
    g$form <- list(may_refuse = fz_lp_may_refuse(d))
    had_derivatives <- any(startsWith(d$args, "derivatives ="))
    n <- p$n
    change <- sample(c("Q", "Q_no_derivatives", "Q_drop_derivatives", "y", "offset", "mean", "start",
                       "family", "invalid"), 1L)
    if (change == "Q_no_derivatives" && !had_derivatives) change <- "Q"
    lp <- d$lp
    if (change %in% c("Q", "Q_no_derivatives", "Q_drop_derivatives")) {
      c2 <- signif(exp(runif(1, -1, 1)), 3)
      g$lines <- c(g$lines, sprintf("Q2 <- %s * Q", fz_num(c2)))
      lp$Qd <- c2 * lp$Qd
      if (change == "Q") {
        if (had_derivatives) {
          der <- sub("dQ = Q,", "dQ = Q2,", sub("tau = Q", "tau = Q2", d$lines[startsWith(d$lines, "der <- ")]))
          # The prior's trace of a new Q = c2 Q: (n - k) / tau at tau = 1 of Q2.
          g$lines <- c(g$lines, sub("^der <- ", "der2 <- ", der))
          g$call <- "update(fit, Q = Q2, derivatives = der2)"
        } else g$call <- "update(fit, Q = Q2)"
      } else if (change == "Q_drop_derivatives") {
        g$call <- "update(fit, Q = Q2, derivatives = NULL)"
        lp$gradient <- intersect(lp$gradient, c("size", "precision"))
      } else {
        g$call <- "update(fit, Q = Q2)"
        g$expect <- "refusal"
        g$refusal_class <- "quorvane_argument_error"
      }
    } else if (change == "y") {
      # The same data once more, with every other observation missing where
      # there are several.
      keep <- which(lp$observed)
      if (length(keep) > 1L) {
        drop <- keep[seq(1L, length(keep), by = 2L)]
        g$lines <- c(g$lines, sprintf("y2 <- {z <- y; if (is.matrix(z)) z[%s, ] <- NA else z[%s] <- NA; z}",
                                      fz_dput(drop), fz_dput(drop)))
        at <- match(setdiff(keep, drop), keep)
        lp$yo <- if (is.matrix(lp$yo)) lp$yo[at, , drop = FALSE] else lp$yo[at]
        lp$wo <- lp$wo[at]
        lp$observed[drop] <- FALSE
        g$call <- "update(fit, y = y2)"
      } else g$call <- "update(fit)"
    } else if (change == "offset") {
      t <- length(lp$offset)
      delta <- round(rnorm(t) * 0.2, 3)
      lp$offset <- lp$offset + delta
      g$lines <- c(g$lines, sprintf("off2 <- %s", fz_num(lp$offset)))
      g$call <- "update(fit, offset = off2)"
    } else if (change == "mean") {
      lp$mean <- round(rnorm(n), 3)
      g$lines <- c(g$lines, sprintf("mu2 <- %s", fz_num(lp$mean)))
      g$call <- "update(fit, mean = mu2)"
    } else if (change == "start") {
      g$call <- sprintf("update(fit, start = %s)", fz_num(round(rnorm(n) * 0.1, 3)))
    } else if (change == "family") {
      if (lp$kind == "nbinomial") {
        lp$family$size <- signif(lp$family$size * exp(runif(1, -1, 1)), 4)
        g$call <- sprintf("update(fit, family = laplace_family(\"nbinomial\", size = %s))", fz_num(lp$family$size))
      } else if (lp$kind == "gaussian") {
        lp$family$precision <- signif(lp$family$precision * exp(runif(1, -1, 1)), 4)
        g$call <- sprintf("update(fit, family = laplace_family(\"gaussian\", precision = %s))", fz_num(lp$family$precision))
      } else g$call <- "update(fit, control = list(maxit = 100))"
    } else {
      g$call <- sample(c("update(fit, Q)", "update(fit, Qx = Q)", "update(fit, y = y, y = y)",
                         "update(fit, family = \"gaussian\")"), 1L)
      g$expect <- "refusal"
      g$refusal_class <- "quorvane_argument_error"
    }
    g$lp_fit <- d$lp
    d$lp <- lp
    g$lp <- d
    g
  },
  check = function(res, p, g, env) fz_lp_check(res, g$lp),
  refusal_ok = function(e, p, g, env) fz_lp_accuracy_refusal(e, g$lp$lp),
  # The fit that update() starts from, made in the setup, at its own data.
  setup_refusal_ok = function(e, p, g) fz_lp_accuracy_refusal(e, g$lp_fit))
