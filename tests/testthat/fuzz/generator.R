# The interface fuzzer's generator (the fuzzer itself: fuzz/runner.R).
# Everything random about a case: the problem (a precision from one of
# several model families, its constraints A, names), the form in which the
# case hands it over as x, and the arguments of the call, valid and not. All
# of it is written as R code, so that a case prints as its own reproducer.

# ---------------------------------------------------------------------------
# Problems: a precision (dense Qd, or only the code of a sparse one for long
# random walks), its constraints A (needed by intrinsic models), dimnames,
# and the covariance that every answer is checked against.
# ---------------------------------------------------------------------------

# The adjacency of a k1 x k2 first-order lattice (lattice_graph()), dense.
fz_lattice <- function(k1, k2) as.matrix(lattice_graph(c(k1, k2)))

# A random graph on n nodes, possibly disconnected, possibly with isolated nodes.
fz_graph <- function(n) {
  W <- matrix(0, n, n)
  if (n < 2L) return(W)
  p <- runif(1, 0.5, 3) / n
  W[lower.tri(W)] <- as.numeric(runif(n * (n - 1) / 2) < p)
  W + t(W)
}

# Connected components of the graph of a matrix's non-zero off-diagonal
# entries, by breadth-first search.
fz_components <- function(M) {
  n <- nrow(M)
  comp <- integer(n)
  g <- 0L
  for (s in seq_len(n)) {
    if (comp[s] > 0L) next
    g <- g + 1L
    comp[s] <- g
    queue <- s
    while (length(queue)) {
      v <- queue[1L]
      queue <- queue[-1L]
      nb <- which(M[v, ] != 0 & comp == 0L)
      nb <- nb[nb != v]
      comp[nb] <- g
      queue <- c(queue, nb)
    }
  }
  comp
}

fz_indicators <- function(comp) {
  A <- matrix(0, max(comp), length(comp))
  A[cbind(comp, seq_along(comp))] <- 1
  A
}

fz_random_spd <- function(n) {
  M <- matrix(0, n, n)
  if (n > 1L) {
    p <- runif(1, 0.05, 0.5)
    M[lower.tri(M)] <- rnorm(n * (n - 1) / 2) * (runif(n * (n - 1) / 2) < p)
    M <- M + t(M)
  }
  diag(M) <- rowSums(abs(M)) + runif(n, 0.1, 2)
  M
}

# The RW1 or RW2 precision on n points (rw_precision()), dense.
fz_rw <- function(n, order) as.matrix(rw_precision(n, order))

# The families checked against the plain dense reference, relative to each
# entry's scale; and those checked entry by entry (fuzz/families.R).
fz_plain_families <- c("car", "random_spd", "diagonal", "scaled", "disconnected",
                       "icar_lattice", "icar_graph", "rw1", "rw2")
fz_families <- c(fz_plain_families, names(fz_exact_families))

fz_problem <- function(family = sample(fz_families, 1L), long = FALSE) {
  if (family %in% names(fz_exact_families)) {
    # A draw whose reference cannot be had to double-double accuracy (the
    # refinement stalls on constraints dependent to rounding) is drawn again.
    for (attempt in 1:5) {
      p <- tryCatch(fz_exact_families[[family]](long), fz_no_reference = function(e) e)
      if (!inherits(p, "fz_no_reference")) return(fz_finish(p, long))
    }
    stop("no reference for family ", family, ": ", conditionMessage(p))
  }
  n <- sample.int(60L, 1L, prob = 1 / sqrt(seq_len(60L)))
  intrinsic <- family %in% c("icar_lattice", "icar_graph", "rw1", "rw2")
  if (family == "rw1") n <- max(n, 3L)
  if (family == "rw2") n <- max(n, 4L)
  if (intrinsic) n <- max(n, 2L)
  scale <- NULL
  A <- NULL
  if (family == "car" || family == "icar_lattice") {
    k1 <- sample.int(max(1L, min(8L, n)), 1L)
    k2 <- max(1L, n %/% k1)
    if (family == "icar_lattice" && k1 * k2 < 2L) k2 <- 2L
    W <- fz_lattice(k1, k2)
    n <- nrow(W)
    if (family == "car") Qd <- exp(rnorm(1)) * (diag(rowSums(W) + runif(1, 0.05, 1), n) - runif(1, 0.2, 1) * W)
    else {
      Qd <- exp(rnorm(1)) * (diag(rowSums(W), n) - W)
      A <- fz_indicators(fz_components(W))
    }
  } else if (family == "icar_graph") {
    W <- fz_graph(n)
    Qd <- exp(rnorm(1)) * (diag(rowSums(W), n) - W)
    A <- fz_indicators(fz_components(W))
  } else if (family == "rw1" || family == "rw2") {
    order <- if (family == "rw1") 1L else 2L
    Qd <- exp(rnorm(1)) * fz_rw(n, order)
    A <- rbind(rep(1, n), if (order == 2L) seq_len(n) - (n + 1) / 2)
  } else if (family == "random_spd") {
    Qd <- fz_random_spd(n)
  } else if (family == "diagonal") {
    Qd <- diag(exp(runif(n, -3, 3)), n)
  } else if (family == "scaled") {
    # Entries over many orders of magnitude, well conditioned once the
    # diagonal scaling is taken out.
    scale <- 10^runif(n, -4, 4)
    Qd <- scale * t(scale * fz_random_spd(n))
  } else if (family == "disconnected") {
    n1 <- sample.int(n, 1L)
    Qd <- matrix(0, n, n)
    Qd[seq_len(n1), seq_len(n1)] <- fz_random_spd(n1)
    if (n1 < n) Qd[-seq_len(n1), -seq_len(n1)] <- fz_random_spd(n - n1)
    shuffle <- sample.int(n)
    Qd <- Qd[shuffle, shuffle]
  }
  Qd <- (Qd + t(Qd)) / 2
  if (intrinsic) {
    # An isolated node of an ICAR graph is a null direction of its own; its
    # sum-to-zero row pins it.
    A <- A[rowSums(A != 0) > 0L, , drop = FALSE]
    if (nrow(A) >= n) return(fz_problem(family, long))
  } else if (n >= 2L && runif(1) < 0.3) {
    k <- sample.int(min(3L, n - 1L), 1L)
    A <- matrix(rnorm(k * n) * (runif(k * n) < 0.6), k, n)
    A[cbind(seq_len(k), sample.int(n, k))] <- 1
  }
  names <- NULL
  if (runif(1) < 0.4) names <- paste0("v", sample.int(10L * n, n))
  if (!is.null(names) && n > 1L && runif(1) < 0.1) names[2L] <- names[1L]
  p <- list(family = family, n = n, Qd = Qd, A = A, intrinsic = intrinsic, names = names,
            scale = scale, sparse_only = FALSE, null_dim = if (intrinsic) nrow(A) else 0L)
  p$Sigma <- fz_reference(Qd, A)
  p$tol <- fz_tolerance(p$Sigma)
  p$nonzero <- Qd != 0
  p$nz <- fz_nonzero_pairs(Qd)
  p$qdiag <- diag(Qd)
  # The references every problem carries (the plain families' from Sigma).
  p$fixed <- fz_fixed(A, n)
  p$zero <- fz_zero_rule(p$fixed, fz_blocks(n, p$nz, A, p$fixed))
  p$ref <- fz_dense_ref(p$Sigma)
  p$var <- diag(p$Sigma)
  p$kappa <- max(p$var * p$qdiag)
  if (intrinsic) {
    # Their constraints span the null space.
    p$N <- t(A)
    p$logdet <- fz_logdet_intrinsic(Qd, nrow(A))
    p$logdet_c <- fz_logdet_constrained(Qd, A)
  } else {
    p$logdet <- fz_logdet_proper(Qd)
    if (!is.null(A)) p$logdet_c <- fz_logdet_constrained(Qd, A)
  }
  fz_finish(p, long, names_drawn = TRUE)
}

# What every problem carries beyond its family's model: names (drawn here
# unless the family chose them), the dense covariance and the plain
# tolerance where there is a dense matrix, the log-determinant tolerance.
fz_finish <- function(p, long, names_drawn = FALSE) {
  n <- p$n
  p$long <- long
  if (is.null(p$closed_form)) p$closed_form <- FALSE
  if (is.null(p$constraints_expect)) p$constraints_expect <- "valid"
  if (!names_drawn && p$family != "named") {
    p$names <- NULL
    if (runif(1) < 0.4) p$names <- paste0("v", sample.int(10L * n, n))
    if (!is.null(p$names) && n > 1L && runif(1) < 0.1) p$names[2L] <- p$names[1L]
  }
  if (!p$sparse_only && is.null(p$Sigma)) {
    p$nonzero <- p$Qd != 0
    ij <- cbind(as.vector(row(p$Qd)), as.vector(col(p$Qd)))
    p$Sigma <- matrix(p$ref(ij[, 1L], ij[, 2L]), n, n)
    if (!is.null(p$A)) attr(p$Sigma, "constrained") <- TRUE
    # Sums of covariances (trace products, contractions, combinations) are
    # held to the plain tolerance, or to the family's floor where that is
    # larger (a nearly singular model's conditioning escapes the plain one).
    p$tol <- max(fz_tolerance(p$Sigma), p$ew$floor)
  }
  # log det Q of a proper model (log_density() without constraints), and
  # the condition that its tolerance rests on: max_j (Q^-1)_jj Q_jj.
  if (!p$intrinsic && is.null(p$logdet_q)) p$logdet_q <- p$logdet[1L]
  if (!p$intrinsic && !p$sparse_only) {
    s <- sqrt(p$qdiag)
    inv <- tryCatch(diag(solve(p$Qd / outer(s, s))), error = function(e) Inf)
    p$kappa <- max(p$kappa, inv)
  }
  p$logdet_tol <- fz_logdet_tol(p)
  p
}

# Whether a problem's constraints come with column names: named ones, or
# component_constraints() of a named matrix.
fz_named_constraints <- function(p)
  p$family == "named" || (identical(p$a_code, "component_constraints(Q)") && !is.null(p$names))

# Whether a problem's matrix is diagonal.
fz_is_diagonal <- function(p) !p$sparse_only && all(p$Qd[row(p$Qd) != col(p$Qd)] == 0)

# ---------------------------------------------------------------------------
# Forms: R code that hands the problem over as x, from Q (a dsCMatrix) and Qd
# in the case's environment. 'shift' is a multiple of I that the factor adds
# to Q; 'order' is code for the factor's ordering of the coordinates when it
# is known; 'named' says whether results must carry the names ("yes") or may
# drop them ("may").
# ---------------------------------------------------------------------------

fz_matrix_forms <- list(
  dsCMatrix = "x <- Q",
  dsCMatrix_upper = "x <- Matrix::forceSymmetric(Q, uplo = \"U\")",
  dgCMatrix = "x <- as(Q, \"generalMatrix\")",
  dsTMatrix = "x <- as(Q, \"TsparseMatrix\")",
  dgTMatrix = "x <- as(as(Q, \"TsparseMatrix\"), \"generalMatrix\")",
  dsyMatrix = "x <- as(Q, \"denseMatrix\")",
  dpoMatrix = "x <- as(as(Q, \"denseMatrix\"), \"dpoMatrix\")",
  dspMatrix = "x <- Matrix::pack(as(Q, \"denseMatrix\"))",
  dgeMatrix = "x <- as(as(Q, \"denseMatrix\"), \"generalMatrix\")",
  base = "x <- as.matrix(Q)",
  base_row_names = "x <- as.matrix(Q); colnames(x) <- NULL",
  dgCMatrix_column_names = "x <- as(Q, \"generalMatrix\"); rownames(x) <- NULL",
  cached = "x <- Q; invisible(Matrix::Cholesky(x))")

fz_diagonal_forms <- list(
  ddiMatrix = "x <- Matrix::Diagonal(x = diag(Qd)); x@Dimnames <- Q@Dimnames",
  dtCMatrix_diag = paste("x <- Matrix::sparseMatrix(i = seq_len(nrow(Qd)), j = seq_len(nrow(Qd)),",
                         "x = diag(Qd), triangular = TRUE, dimnames = Q@Dimnames)"),
  unit_diagonal = "x <- Matrix::Diagonal(nrow(Qd))")

fz_factor_forms <- c(
  "x <- Matrix::Cholesky(Q, perm = %s, LDL = %s, super = %s)",
  "x <- Matrix::Cholesky(Q, perm = %s, LDL = %s, super = %s, Imult = %s)",
  "x <- Matrix::update(Matrix::Cholesky(2 * Q, perm = %s, LDL = %s, super = %s), Q)",
  "x <- Matrix::update(Matrix::Cholesky(2 * Q, perm = %s, LDL = %s, super = %s), Q, mult = %s)")

fz_triangular_forms <- list(
  upper_sparse = "x <- Matrix::chol(Q)",
  lower_sparse = "x <- Matrix::t(Matrix::chol(Q))",
  upper_dense_Matrix = "x <- Matrix::chol(as(Q, \"denseMatrix\"))",
  upper_base = "x <- chol(as.matrix(Q))",
  lower_base = "x <- t(chol(as.matrix(Q)))",
  pivoted_base = "x <- chol(as.matrix(Q), pivot = TRUE)")

fz_flag <- function() sample(c("TRUE", "FALSE"), 1L)

# selinv()'s perm: TRUE or FALSE, or a permutation of the n coordinates
# written out (the factor is then that of x[p, p]).
fz_ordering <- function(n)
  if (runif(1) < 0.3) sprintf("c(%s)", paste(sample.int(n), collapse = ", ")) else fz_flag()

# selinv()'s super: TRUE, FALSE or NA (the factorization chosen by its
# predicted cost; simplicial below 2,000 coordinates, so always here).
fz_super <- function() sample(c("TRUE", "FALSE", "NA"), 1L)

# ", a, b" for arguments a, b; "" for none.
fz_args <- function(args) if (length(args)) paste0(", ", args, collapse = "") else ""

# A form of p for an accessor or selinv(): a list of code lines, whether
# factor = TRUE must be passed, the shift, the ordering, the naming rule.
fz_form <- function(p, kinds = c("matrix", "chm", "triangular")) {
  n <- p$n
  if (p$intrinsic) kinds <- intersect(kinds, "matrix")
  kind <- sample(kinds, 1L)
  out <- list(kind = kind, factor = FALSE, shift = 0, order = NULL, named = "yes",
              matrix_input = FALSE)
  if (kind == "matrix") {
    forms <- fz_matrix_forms
    # A positive-definite class, or a factor cached by Cholesky(), needs a
    # positive-definite matrix.
    if (p$intrinsic) forms$dpoMatrix <- forms$cached <- NULL
    # A problem without a dense matrix is handed over sparse.
    if (p$sparse_only) forms <- forms[c("dsCMatrix", "dsCMatrix_upper", "dgCMatrix", "dsTMatrix", "dgTMatrix",
                                        if (!p$intrinsic) "cached")]
    if (fz_is_diagonal(p)) forms <- c(forms, fz_diagonal_forms)
    if (!all(p$qdiag == 1)) forms$unit_diagonal <- NULL
    name <- sample(names(forms), 1L)
    out$code <- forms[[name]]
    out$name <- name
    out$matrix_input <- TRUE
    if (name == "unit_diagonal") out$named <- "may"
    return(out)
  }
  if (kind == "chm") {
    k <- sample.int(length(fz_factor_forms), 1L)
    perm <- fz_flag()
    mult <- format(signif(exp(runif(1, -3, 1)), 3))
    flags <- c(perm, fz_flag(), fz_flag())
    code <- if (k %in% c(2L, 4L)) sprintf(fz_factor_forms[k], flags[1L], flags[2L], flags[3L], mult)
            else sprintf(fz_factor_forms[k], flags[1L], flags[2L], flags[3L])
    out$code <- code
    out$name <- c("Cholesky", "Cholesky_Imult", "update", "update_mult")[k]
    if (k %in% c(2L, 4L)) out$shift <- as.numeric(mult)
    out$order <- "if (length(x@perm) == nrow(Q)) x@perm + 1L else seq_len(nrow(Q))"
    out$named <- "may"
    return(out)
  }
  name <- sample(names(fz_triangular_forms), 1L)
  out$code <- fz_triangular_forms[[name]]
  out$name <- name
  out$factor <- TRUE
  out$named <- "may"
  out$order <- if (name == "pivoted_base") "attr(x, \"pivot\")" else "seq_len(nrow(Q))"
  # chol(pivot = TRUE) stops at a rank it judges against the largest
  # diagonal entry, which a badly scaled matrix can fall short of.
  if (name == "pivoted_base") out$may_refuse <- "quorvane_singular_error"
  out
}

# Code for the subject of an accessor: a form, or a "selinv" object built
# from one (always so for an intrinsic model, whose constraints are needed).
fz_subject <- function(p, g, force_selinv = FALSE) {
  f <- fz_form(p)
  g$form <- f
  g$lines <- c(g$lines, f$code)
  g$factor_arg <- if (f$factor) ", factor = TRUE" else ""
  use_selinv <- force_selinv || p$intrinsic || runif(1) < 0.35
  g$constrained <- FALSE
  if (use_selinv) {
    opts <- character(0)
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("perm =", fz_ordering(p$n)))
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("super =", fz_super()))
    if (!is.null(p$A) && (p$intrinsic || runif(1) < 0.6)) {
      g$constrained <- TRUE
      opts <- c(opts, "constraints = A")
    }
    g$lines <- c(g$lines, sprintf("x <- selinv(x%s%s)", g$factor_arg, fz_args(opts)))
    ordering <- sub("^perm = ", "", grep("^perm = ", opts, value = TRUE))
    g$perm_opt <- if (f$matrix_input && length(ordering)) ordering else "TRUE"
    g$super_opt <- if (any(grepl("super = TRUE", opts))) "TRUE" else "FALSE"
    g$factor_arg <- ""
  }
  g$selinv_subject <- use_selinv
  if (p$intrinsic && !g$constrained) g$expect <- "refusal"
  g
}

# ---------------------------------------------------------------------------
# Arguments, valid and not, as R code.
# ---------------------------------------------------------------------------

fz_dput <- function(v) paste(deparse(v, width.cutoff = 500L, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")), collapse = "")

# A number as R code that reads back to the same double.
fz_num <- function(v) fz_dput(as.numeric(v))

# The constraints as code reading A (a base matrix in the environment): what
# they denote (A_eff, NULL when nothing), and whether they are "valid",
# "either" (repeated rows: the right answer or a refusal) or "invalid".
fz_constraint_code <- function(p) {
  A <- p$A
  k <- nrow(A)
  n <- p$n
  same <- function(code) list(code = code, A_eff = A)
  valid <- list(same("A"), same("Matrix::Matrix(A, sparse = TRUE)"),
                same("Matrix::Matrix(A, sparse = FALSE)"),
                same("as(Matrix::Matrix(A, sparse = TRUE), \"TsparseMatrix\")"),
                same("A * 1L"))
  if (k == 1L) valid <- c(valid, list(same("as.vector(A)"), same("drop(A)")))
  if (all(A %in% c(0, 1)))
    valid <- c(valid, list(same("A != 0"), same("Matrix::Matrix(A != 0, sparse = TRUE)")))
  if (all(A == round(A)))
    valid <- c(valid, list(same("{B <- A; storage.mode(B) <- \"integer\"; B}")))
  either <- list(list(code = "rbind(A, 2 * A[1, ])", A_eff = rbind(A, 2 * A[1, ])),
                 list(code = "rbind(A, A[1, ] - A[k, ])", A_eff = rbind(A, A[1, ] - A[k, ])))
  if (k == 1L) either <- c(either, list(same("as(A[1, ], \"sparseVector\")")))
  nothing <- function(code) list(code = code, A_eff = NULL)
  # Named constraints, a named vector among them, are passed as they are:
  # their names are what the case is about (fz_case() sets what to expect).
  # So are nearly dependent ones: variants of them would need a reference of
  # their own under rows the refined solve cannot take as they are.
  if (p$family == "named" || isTRUE(p$near_dependent)) return(list(code = "A", what = "valid", A_eff = A))
  invalid <- lapply(c("cbind(A, 1)", "{B <- A; B[1, 1] <- NA; B}", "{B <- A; B[k, n] <- Inf; B}",
                      "A[0, , drop = FALSE]", "list(A)", "{B <- A; storage.mode(B) <- \"character\"; B}",
                      "as.data.frame(A)", "t(A)", "rbind(A, matrix(1, n - k, n))"), nothing)
  if (n >= 2L) invalid <- c(invalid, list(nothing("A[, -1, drop = FALSE]")))
  if (k > 1L) invalid <- c(invalid, list(nothing("as(A[1, ], \"sparseVector\")")))
  if (p$sparse_only) invalid[vapply(invalid, function(v) grepl("matrix(1, n - k, n)", v$code, fixed = TRUE), TRUE)] <- NULL
  if (p$intrinsic && !p$sparse_only) {
    # Constraints that leave a null direction of the model free.
    N <- fz_null_space(p$Qd)
    B <- A
    B[1L, ] <- 0
    B[1L, 1:2] <- c(1, -1)
    # Rows normalised: constraints of very different scales are not dependent.
    # Judged in the coordinates scaled to unit diagonal, as the package judges
    # it: there a badly scaled model's null direction has no component at
    # rounding, and x1 - x2 = 0 pins one whose entries at 1 and 2 lie 1e12
    # below its largest (seed 16000000, case 5324) as surely as any other.
    rank <- function(M) if (!length(M)) 0L else { d <- svd(M)$d; sum(d > 1e-8 * max(1, d[1L])) }
    d <- diag(p$Qd)
    s <- ifelse(d > 0, 1 / sqrt(abs(d)), 1)
    Ns <- if (ncol(N)) qr.Q(qr(N / s)) else N
    removes <- function(B) {
      Bs <- B * rep(s, each = nrow(B))
      Bs <- Bs / sqrt(rowSums(Bs^2))
      nrow(B) > 0L && rank(Bs %*% Ns) == ncol(Ns) && rank(Bs) == nrow(Bs)
    }
    alt <- list(code = "{B <- A; B[1, ] <- 0; B[1, 1:2] <- c(1, -1); B}", A_eff = B)
    if (removes(B)) valid <- c(valid, list(alt)) else invalid <- c(invalid, list(nothing(alt$code)))
    if (!removes(A[-1L, , drop = FALSE])) invalid <- c(invalid, list(nothing("A[-1, , drop = FALSE]")))
  }
  what <- sample(c("valid", "either", "invalid"), 1L, prob = c(0.7, 0.1, 0.2))
  pick <- sample(get(what), 1L)[[1L]]
  # The variants are written for a base matrix: constraints that a case
  # builds as a Matrix (component_constraints()) are passed as they are, or
  # made one first.
  if (pick$code == "A") return(list(code = "A", what = what, A_eff = pick$A_eff))
  list(code = sprintf("local({A <- as.matrix(A); k <- nrow(A); n <- ncol(A); %s})", pick$code), what = what,
       A_eff = pick$A_eff)
}

# The null space of a positive semi-definite matrix, from its eigenvalues.
fz_null_space <- function(Qd) {
  # On the diagonally scaled matrix: a badly scaled model's small non-zero
  # eigenvalues are not null directions, however small beside its largest.
  d <- diag(Qd)
  s <- ifelse(d > 0, 1 / sqrt(abs(d)), 1)
  e <- eigen(Qd * outer(s, s), symmetric = TRUE)
  N <- s * e$vectors[, abs(e$values) <= 1e-9 * max(abs(e$values)), drop = FALSE]
  if (ncol(N)) qr.Q(qr(N)) else N
}

# Pairs (i, j) of a problem: on the diagonal, on the matrix's non-zeros (on
# the pattern by construction), or anywhere (maybe off the pattern).
fz_pairs <- function(p) {
  m <- sample(0:12, 1L)
  nz <- p$nz
  # Most calls stay on the pattern, so that values get checked.
  kinds <- if (runif(1) < 0.7) c("diag", "nonzero") else c("diag", "nonzero", "any")
  mode <- sample(kinds, m, replace = TRUE)
  i <- j <- integer(m)
  for (k in seq_len(m)) {
    if (mode[k] == "diag") { i[k] <- j[k] <- sample.int(p$n, 1L) }
    else if (mode[k] == "nonzero") { r <- nz[sample.int(nrow(nz), 1L), ]; i[k] <- r[1L]; j[k] <- r[2L] }
    else { i[k] <- sample.int(p$n, 1L); j[k] <- sample.int(p$n, 1L) }
  }
  cbind(i, j)
}

# ---------------------------------------------------------------------------
# Arguments of the workflow: trace products, variances of combinations,
# update() at new parameter values.
# ---------------------------------------------------------------------------

# Random symmetric values on a set of lower-triangle positions (i >= j), as a
# dense matrix.
fz_symmetric <- function(n, i, j, x) {
  M <- matrix(0, n, n)
  M[cbind(i, j)] <- x
  M[cbind(j, i)] <- x
  M
}

# R code for a sparse symmetric n x n matrix from its lower triangle: a
# dsCMatrix holding the upper triangle, which the class forms then convert.
fz_sparse_code <- function(M) {
  nz <- which(M != 0 & row(M) >= col(M), arr.ind = TRUE)
  sprintf("Matrix::sparseMatrix(i = %s, j = %s, x = %s, dims = c(%dL, %dL), symmetric = TRUE)",
          fz_dput(as.integer(nz[, 2L])), fz_dput(as.integer(nz[, 1L])), fz_num(M[nz]),
          nrow(M), ncol(M))
}

# Lower-triangle positions of the matrix's pattern that are off the diagonal.
fz_offdiagonal <- function(p) {
  nz <- p$nz[p$nz[, 1L] > p$nz[, 2L], , drop = FALSE]
  unname(nz[order(nz[, 2L], nz[, 1L]), , drop = FALSE])
}

# One matrix B for trace_product(): its dense value (NULL when the call must
# be refused whatever the subject), its code, and what to expect of it.
fz_trace_matrix <- function(p) {
  n <- p$n
  off <- fz_offdiagonal(p)
  kind <- sample(c("own", "derivative", "diagonal", "scalar", "part", "outside"), 1L,
                 prob = c(2, 3, 2, 1, 2, 2))
  i <- j <- integer(0)
  if (kind %in% c("derivative", "part", "outside") && nrow(off)) {
    k <- if (kind == "part") sample.int(nrow(off), sample.int(nrow(off), 1L)) else seq_len(nrow(off))
    i <- off[k, 1L]
    j <- off[k, 2L]
  }
  d <- seq_len(n)
  if (kind == "part") d <- sample.int(n, sample(0:n, 1L))
  Bd <- switch(kind,
               own = p$Qd,
               scalar = diag(1, n),
               diagonal = diag(round(rnorm(n), 3), n),
               fz_symmetric(n, c(i, d), c(j, d), round(rnorm(length(i) + length(d)), 3)))
  if (kind == "derivative" && runif(1) < 0.5) Bd <- Bd * (p$Qd != 0)
  if (kind == "outside" && n > 2L) {
    # Positions off the matrix's own pattern: on the factor's fill, or not.
    free <- which(!p$nonzero & row(p$Qd) > col(p$Qd), arr.ind = TRUE)
    if (nrow(free)) {
      k <- sample.int(nrow(free), min(nrow(free), sample.int(3L, 1L)))
      Bd[free[k, , drop = FALSE]] <- round(rnorm(length(k)), 3) + 2
      Bd[free[k, 2:1, drop = FALSE]] <- Bd[free[k, , drop = FALSE]]
    }
  }
  src <- if (kind == "own") "Q" else fz_sparse_code(Bd)
  diagonal <- all(Bd[row(Bd) != col(Bd)] == 0)
  forms <- c(dsC_upper = "Matrix::forceSymmetric(%s, uplo = \"U\")",
             dsC_lower = "Matrix::forceSymmetric(%s, uplo = \"L\")",
             dgC = "as(as(%s, \"CsparseMatrix\"), \"generalMatrix\")",
             base = "as.matrix(%s)",
             dsy = "as(%s, \"denseMatrix\")")
  if (diagonal) forms <- c(forms, ddi = "Matrix::Diagonal(x = Matrix::diag(%s))")
  form <- sample(names(forms), 1L)
  code <- sprintf(forms[[form]], src)
  names_ok <- TRUE
  # Names: none, the matrix's own, or (to be refused) others.
  if (form != "ddi" && runif(1) < 0.3 && !is.null(p$names))
    code <- sprintf("{b <- %s; dimnames(b) <- list(%s, %s); b}", code, fz_dput(p$names), fz_dput(p$names))
  if (kind == "own" && form != "ddi" && runif(1) < 0.3)
    code <- sprintf("{b <- %s; dimnames(b) <- list(NULL, NULL); b}", code)
  out <- list(value = Bd, code = code, expect = "valid", form = form)
  if (runif(1) < 0.15) {
    bad <- sample(c("size", "asymmetric", "triangle", "nonfinite", "names", "nonnumeric"), 1L)
    if (bad %in% c("asymmetric", "triangle") && diagonal) bad <- "size"
    out$expect <- "refusal"
    out$code <- switch(bad,
      size = sprintf("{b <- as.matrix(%s); b[-1, -1, drop = FALSE]}", code),
      asymmetric = sprintf("{b <- as.matrix(%s); k <- which(row(b) > col(b) & b != 0)[1]; b[k] <- b[k] + 1; b}", code),
      triangle = sprintf("Matrix::tril(as(as(%s, \"CsparseMatrix\"), \"generalMatrix\"))", code),
      nonfinite = sprintf("{b <- as.matrix(%s); b[%d, %d] <- %s; b}", code,
                          sample.int(n, 1L), sample.int(n, 1L), sample(c("NA", "Inf", "NaN", "-Inf"), 1L)),
      names = sprintf("{b <- as.matrix(%s); dimnames(b) <- list(paste0(\"w\", 1:%d), NULL); b}", code, n),
      nonnumeric = sprintf("{b <- as.matrix(%s); b != 0}", code))
    out$bad <- bad
    # Other names are refused only where the subject has names of its own.
    if (bad != "names") out$value <- NULL
  }
  out
}

# Rows of a combination matrix: a coordinate with one neighbour (a pair on
# the pattern), a coordinate alone, a few coordinates anywhere (solves), all
# of them (an aggregate), or none.
fz_combination_rows <- function(p, m, near = FALSE) {
  n <- p$n
  W <- matrix(0, m, n)
  off <- fz_offdiagonal(p)
  for (r in seq_len(m)) {
    kind <- if (near) "near" else
      sample(c("pair", "single", "few", "all", "empty"), 1L, prob = c(3, 2, 3, 1, 1))
    if (kind %in% c("pair", "near") && !nrow(off)) kind <- "single"
    at <- switch(kind,
                 pair = off[sample.int(nrow(off), 1L), ],
                 # A coordinate, a neighbour and a neighbour's neighbour:
                 # rows that a refactorization with their pairs can cover.
                 near = {uv <- off[sample.int(nrow(off), 1L), ]
                         nb <- c(off[off[, 1L] == uv[2L], 2L], off[off[, 2L] == uv[2L], 1L])
                         unique(c(uv, nb[sample.int(length(nb), 1L)]))},
                 single = sample.int(n, 1L),
                 few = sample.int(n, min(n, sample.int(6L, 1L))),
                 all = seq_len(n),
                 empty = integer(0))
    W[r, at] <- if (kind == "all" && runif(1) < 0.5) 1 else round(rnorm(length(at)), 3)
  }
  W
}

# The matrix at new parameter values, as code reading Qd: the same values, a
# scaled precision, a rescaling of the coordinates, an added diagonal, or a
# pattern that loses a pair (a subset of the analysed one). Each keeps the
# matrix positive (semi-)definite.
fz_new_values <- function(p) {
  n <- p$n
  # Structured models keep their exact reference: the same values, or a
  # power of two times them.
  if (p$closed_form || p$sparse_only) {
    src <- if (p$sparse_only) "Q" else "Qd"
    if (runif(1) < 0.25) return(list(code = src, value = p$Qd, scale = 1))
    c0 <- 2^sample(-4:4, 1L)
    return(list(code = sprintf("%s * %s", fz_num(c0), src), value = if (!p$sparse_only) c0 * p$Qd, scale = c0))
  }
  off <- fz_offdiagonal(p)
  kind <- sample(c("same", "scale", "coordinates", "diagonal", "subset"), 1L, prob = c(1, 3, 2, 2, 2))
  # Dropping a pair keeps a diagonally dominant matrix so; a second-order
  # random walk is not one.
  if (kind == "subset" && (!nrow(off) || p$family == "rw2" || isTRUE(p$trend_null))) kind <- "scale"
  switch(kind,
    same = list(code = "Qd", value = p$Qd),
    scale = {
      c0 <- signif(exp(rnorm(1, 0, 2)), 4)
      list(code = sprintf("%s * Qd", fz_num(c0)), value = c0 * p$Qd)
    },
    coordinates = {
      d <- signif(exp(runif(n, -1, 1)), 3)
      list(code = sprintf("{d <- %s; d * t(d * Qd)}", fz_num(d)), value = d * t(d * p$Qd))
    },
    diagonal = {
      # Only where the diagonal is stored already (an isolated node of an
      # ICAR model has none).
      d <- signif(runif(n, 0, 2), 3) * (diag(p$Qd) != 0)
      list(code = sprintf("Qd + diag(%s, %dL)", fz_num(d), n), value = p$Qd + diag(d, n))
    },
    subset = {
      r <- off[sample.int(nrow(off), 1L), ]
      M <- p$Qd
      M[r[1L], r[2L]] <- M[r[2L], r[1L]] <- 0
      list(code = sprintf("{M <- Qd; M[%dL, %dL] <- M[%dL, %dL] <- 0; M}", r[1L], r[2L], r[2L], r[1L]),
           value = M)
    })
}

# ---------------------------------------------------------------------------
# Invalid calls: malformed subjects, stray or malformed options.
# ---------------------------------------------------------------------------

# Stray, misspelt or malformed options, each to be refused.
fz_stray <- c("fator = TRUE", "LDL = TRUE", "perm. = FALSE", "supper = TRUE",
              "constraints_ = NULL", "tol = 1e-8")

fz_bad_flag <- c("NA", "c(TRUE, FALSE)", "\"yes\"", "1", "NULL", "logical(0)")
# perm and super take more than a flag (a permutation vector, NA).
fz_bad_option <- list(perm = c("NA", "c(TRUE, FALSE)", "\"yes\"", "0", "NULL", "logical(0)", "c(1, 1)"),
                      super = c("c(TRUE, FALSE)", "\"yes\"", "1", "NULL", "logical(0)"))

# Malformed subjects x, each to be refused by every function.
fz_bad_subjects <- c(
  "x <- {M <- as.matrix(Q); M[1, 1] <- -abs(M[1, 1]) - 1; M}",
  "x <- {M <- as.matrix(Q); M[1, 1] <- NA; M}",
  "x <- {M <- as.matrix(Q); M[1, 1] <- Inf; M}",
  "x <- {M <- as.matrix(Q); if (nrow(M) > 1) M[1, 2] <- M[1, 2] + 1; if (nrow(M) == 1) M[1, 1] <- -1; M}",
  "x <- as.matrix(Q)[, -1, drop = FALSE]",
  "x <- {M <- as.matrix(Q); dimnames(M) <- list(paste0(\"r\", 1:n), paste0(\"c\", 1:n)); M}",
  "x <- matrix(numeric(0), 0, 0)",
  "x <- {M <- as.matrix(Q); storage.mode(M) <- \"character\"; M}",
  "x <- as.matrix(Q) != 0",
  "x <- as.data.frame(as.matrix(Q))",
  "x <- list(Q)",
  "x <- as.vector(as.matrix(Q))",
  "x <- as(Q, \"nMatrix\")",
  "x <- -Q",
  "x <- Matrix::Cholesky(-Q + 0, LDL = TRUE, super = FALSE)",
  "x <- {M <- as.matrix(Q); diag(M) <- 0; M}",
  "x <- Matrix::tril(as(Q, \"generalMatrix\"))",
  "x <- {R <- chol(as.matrix(Q) + diag(n)); R[1, 1] <- -R[1, 1]; R}")

# The function an operation calls, whose name a refusal's call must carry.
fz_function_of <- function(op) switch(op, selinv_pattern = "selinv", op)

# Calls of an operation's function with a required argument left out, as
# code reading the case's subject x (s for update()). simulate() and
# determinant() without an object never reach the package: their generics
# dispatch on it.
fz_missing_calls <- function(g) {
  switch(g$op,
    selinv = , selinv_pattern = c("selinv()", "selinv(factor = FALSE)", "selinv(constraints = NULL)"),
    marginal_variances = "marginal_variances()",
    selinv_matrix = c("selinv_matrix()", "selinv_matrix(ordering = \"factor\")"),
    selinv_entries = c("selinv_entries(x)", "selinv_entries(j = 1L)", "selinv_entries()"),
    local_contractions = {
      parts <- c(index = fz_dput(g$index), design = fz_dput(g$design), curvature = fz_dput(g$curvature))
      keep <- sample(names(parts), sample(0:2, 1L))
      sprintf("local_contractions(x%s)", fz_args(if (length(keep)) paste(keep, "=", parts[keep])))
    },
    scale_precision = c("scale_precision()", "scale_precision(constraints = NULL)",
                        "component_constraints()", "component_constraints(Q, foo = 1)",
                        "component_constraints(Q, 1)"),
    trace_product = c("trace_product(x)", "trace_product()"),
    combination_variances = c("combination_variances(x)", "combination_variances()"),
    update = c("update(s)"),
    log_density = c("log_density(x)", "log_density(x = 0)"),
    character(0))
}

# Alterations of a "selinv" object held in 'v', as code: fields removed,
# shortened, of the wrong type, an object built by hand; for a constrained
# one, its constraints' parts apart.
fz_alterations <- function(v, constrained) {
  field <- c("%1$s$x <- NULL", "%1$s$p <- NULL", "%1$s$position <- %1$s$position[-1L]",
             "%1$s$i <- %1$s$i[-1L]", "%1$s$x <- %1$s$x[-1L]", "%1$s$factor_x <- %1$s$factor_x[-1L]",
             "%1$s$x <- as.character(%1$s$x)", "%1$s$p <- as.double(%1$s$p)",
             "%1$s$dimension <- as.character(%1$s$dimension)", "%1$s$source <- NULL",
             "%1$s$report <- NULL", "%1$s$pinned <- NULL", "%1$s$accuracy <- \"small\"",
             "%1$s$accuracy <- NULL", "%1$s$names <- rep(\"a\", %1$s$dimension + 1L)",
             "%1$s <- structure(list(), class = \"selinv\")",
             "%1$s <- structure(list(dimension = %1$s$dimension), class = \"selinv\")")
  if (constrained)
    field <- c(field, "%1$s$constraints <- NULL", "%1$s$lowrank <- NULL", "%1$s$conditioning$G <- NULL",
               "%1$s$conditioning <- NULL", "%1$s$lowrank$U <- %1$s$lowrank$U[-1L, , drop = FALSE]",
               "%1$s$constraints <- %1$s$constraints[, -1L, drop = FALSE]")
  sprintf(field, v)
}

# Malformed subjects, stray or malformed options, factor = TRUE where there
# is no triangular factor, required arguments left out, "selinv" objects
# altered: each call must then be refused.
fz_mutate <- function(p, g) {
  u <- runif(1)
  diagonal <- fz_is_diagonal(p)
  # Refusals that must name the argument and the user's call: a required
  # argument left out, or (where the call takes a "selinv" object) that
  # object altered.
  if (u >= 0.96 && g$expect == "valid") {
    subject <- if (g$op == "update") "s" else "x"
    alterable <- isTRUE(g$selinv_subject) || g$op == "update"
    missing_calls <- fz_missing_calls(g)
    if (alterable && (runif(1) < 0.6 || !length(missing_calls))) {
      g$lines <- c(g$lines, sample(fz_alterations(subject, isTRUE(g$constrained)), 1L))
      g$refusal_class <- "quorvane_invalid_object_error"
    } else if (length(missing_calls)) {
      g$call <- sample(missing_calls, 1L)
      g$refusal_class <- "quorvane_argument_error"
    } else return(g)
    g$expect <- "refusal"
    g$refusal_call <- if (g$refusal_class == "quorvane_invalid_object_error") fz_function_of(g$op)
                      else sub("\\(.*", "", g$call)
    return(g)
  }
  if (u < 0.06 && g$op %in% c("selinv", "marginal_variances", "selinv_matrix", "scale_precision")) {
    bad <- fz_bad_subjects
    if (p$sparse_only) bad <- bad[!grepl("as.matrix|data.frame", bad)]
    # A zero or negative matrix without neighbours is a set of isolated nodes,
    # which scale_precision() gives unit precision by design; a diagonal
    # lower triangle is a diagonal matrix.
    if (diagonal) bad <- setdiff(bad, "x <- Matrix::tril(as(Q, \"generalMatrix\"))")
    if (g$op == "scale_precision" && diagonal)
      bad <- setdiff(bad, c("x <- {M <- as.matrix(Q); diag(M) <- 0; M}"))
    g$lines <- c("n <- nrow(Q)", sample(bad, 1L))
    g$form <- list(kind = "bad", factor = FALSE, shift = 0, named = "may", matrix_input = FALSE)
    g$call <- sprintf("%s(x)", g$op)
    g$expect <- "refusal"
    g$refusal_class <- NULL
  } else if (u < 0.12 && !g$op %in% c("selinv_caps", "print")) {
    stray <- sample(c(fz_stray, paste("factor =", fz_bad_flag)), 1L)
    if (g$op == "selinv" && runif(1) < 0.5)
      stray <- {option <- sample(c("perm", "super"), 1L)
                paste(option, "=", sample(fz_bad_option[[option]], 1L))}
    if (g$op == "scale_precision" && grepl("^factor", stray)) stray <- "factor = TRUE"
    # One value per argument: a second one would be R's error, not ours.
    arg <- sub(" =.*", "", stray)
    if (arg %in% c("factor", "perm", "super"))
      g$call <- gsub(sprintf(", %s = (TRUE|FALSE|NA|c\\([^)]*\\))", arg), "", g$call)
    g$call <- sub("\\)$", paste0(", ", stray, ")"), g$call)
    # An argument the function does not have is refused as such, in the
    # user's call, where nothing else was wrong with it.
    if (g$expect == "valid" && stray %in% fz_stray) {
      g$refusal_class <- "quorvane_argument_error"
      g$refusal_call <- fz_function_of(g$op)
    } else g$refusal_class <- NULL
    g$expect <- "refusal"
  } else if (u < 0.16 && g$op %in% c("marginal_variances", "selinv_matrix", "selinv_entries",
                                     "local_contractions") && !grepl("factor = TRUE", g$call, fixed = TRUE)) {
    # A CHMfactor is a factor already: factor = TRUE is then harmless.
    if (g$form$kind == "chm" && !isTRUE(g$selinv_subject)) {
      g$call <- sub("\\)$", ", factor = TRUE)", g$call)
      if (g$expect == "valid") g$expect <- "either"
    } else if (!(g$form$kind == "matrix" && diagonal && !isTRUE(g$selinv_subject))) {
      g$call <- sub("\\)$", ", factor = TRUE)", g$call)
      g$expect <- "refusal"
      g$refusal_class <- NULL
    }
  }
  g
}

# ---------------------------------------------------------------------------
# Rows along the constraints' row space: c * (a constraint row, or a small
# integer combination of rows when they are integers) plus, for most, w e_j;
# c from 1 to 1e6. Each row a is returned with its part off the row space,
# b = a - c lambda'A, exactly as double-double leaves it (the product c A_i
# and the sum at j are split with two_prod and two_sum), so that a reference
# b' Sigma b keeps its digits whatever the size of c: Sigma annihilates the
# rows of A.
# ---------------------------------------------------------------------------
fz_along_rows <- function(A, m) {
  k <- nrow(A)
  n <- ncol(A)
  integer_rows <- all(A == round(A)) && max(abs(A)) * 3 * k < 2^20
  W <- B <- matrix(0, m, n)
  pure <- logical(m)
  for (r in seq_len(m)) {
    kind <- sample(c("plus", "pure", "combination"), 1L, prob = c(3, 1, 1))
    v <- if (kind == "combination" && k > 1L && integer_rows) {
      lambda <- sample(c(-3:-1, 1:3), k, replace = TRUE)
      as.vector(lambda %*% A)
    } else A[sample.int(k, 1L), ]
    c0 <- round(10^runif(1, 0, 6))
    u <- dd_two_prod(c0, v)
    a <- u$hi
    b <- -u$lo
    if (kind != "pure") {
      j <- sample.int(n, 1L)
      w <- if (runif(1) < 0.5) 1 else round(rnorm(1), 3)
      s <- dd_two_sum(a[j], w)
      a[j] <- s$hi
      b[j] <- b[j] + (w - s$lo)
    }
    W[r, ] <- a
    B[r, ] <- b
    pure[r] <- kind == "pure"
  }
  list(W = W, B = B, pure = pure)
}

# Tolerance of a variance b' Sigma b got from a row a along the constraints:
# the plain one on b's own scale, and rounding of a's (what double precision
# leaves of the cancellation along the row space, squared by the solves that
# remove it).
fz_along_limit <- function(a, b, Sigma, tol) {
  tol * fz_sum_scale(b %o% b, Sigma) + 1e3 * .Machine$double.eps^2 * fz_sum_scale(a %o% a, Sigma)
}
