# The interface fuzzer's operations (the fuzzer itself: helper-fuzz-runner.R):
# the table fz_ops, one entry per exported function. gen(p, g) writes the
# call's code lines and says what to expect ("valid", "refusal" or
# "either"); check(res, p, g, env) returns NULL when the result agrees with
# the reference, else a description; the optional refusal_ok(e, p, g, env)
# accepts a refusal that the call earned, such as a pair off the factor's
# pattern; the optional before(env) runs just before the call (its value is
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
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("perm =", fz_flag()))
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("super =", fz_flag()))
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
    # The factor's ordering, when it is the fuzzer's to know.
    if (g$ordering == "factor") {
      if (!is.null(g$form$order)) g$order_code <- g$form$order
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
    Tw <- matrix(0, h, ncol(g$index))
    for (k in seq_len(obs)) {
      S <- Sigma[g$index[k, ], g$index[k, ], drop = FALSE]
      LS <- g$design %*% S
      Qw[k, , ] <- LS %*% t(g$design)
      Tw <- Tw + matrix(g$curvature[k, , ], h) %*% LS
    }
    if (!identical(dim(res$Q), dim(Qw))) return(sprintf("Q has dimensions %s", fz_dput(dim(res$Q))))
    if (!identical(dim(res$factor_trace), dim(Tw))) return(sprintf("factor_trace has dimensions %s", fz_dput(dim(res$factor_trace))))
    tol <- r$tol
    # Contractions mix coordinates of any scale: relative to the largest value.
    scaleQ <- max(abs(Qw), max(abs(Sigma)) * 1e-12)
    scaleT <- max(abs(Tw), max(abs(Sigma)) * 1e-12)
    eQ <- max(abs(res$Q - Qw)) / scaleQ
    eT <- max(abs(res$factor_trace - Tw)) / scaleT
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
      if (p$family %in% c("rw2", "rw2_exact")) g$expect <- "refusal"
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
        Sm <- fz_reference(Qd[m, m, drop = FALSE], matrix(1, 1L, sum(m)))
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

fz_ops$trace_product <- list(
  gen = function(p, g) {
    g <- fz_subject(p, g)
    single <- runif(1) < 0.6
    m <- if (single) 1L else sample(0:3, 1L)
    Bs <- replicate(m, fz_trace_matrix(p), simplify = FALSE)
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
    tol <- r$tol * 10
    for (k in seq_along(g$B)) {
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
    m <- sample(0:6, 1L)
    W <- fz_combination_rows(p, m)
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
    tol <- r$tol * 10
    for (r in seq_len(m)) {
      a <- g$W[r, ]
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
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("perm =", fz_flag()))
    if (f$matrix_input && runif(1) < 0.5) args <- c(args, paste("super =", fz_flag()))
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
  r <- fz_reference_for(p, g$new, A)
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
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("perm =", fz_flag()))
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("super =", fz_flag()))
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
