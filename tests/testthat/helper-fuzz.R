# A differential fuzzer of the R interface. Each case draws a small precision
# matrix from one of several model families, hands it over in one of the forms
# the interface accepts (or a malformed one), calls one exported function with
# random valid or invalid arguments, and checks the outcome against a dense
# reference computed here with solve() and qr(): a result within tolerance, or
# one of the package's own errors; never a crash, a foreign error, a warning
# leaking through, or a changed argument. Every case is R code, so a failure
# prints as a reproducer. tools/fuzz-interface.R runs the long version.
#
# The operations form a table (fz_ops): one generator that writes the call and
# one check against the reference per exported function, so a new function is
# one more entry.

fz_eps <- .Machine$double.eps

# ---------------------------------------------------------------------------
# Problems: a dense precision Qd, its constraints A (needed by intrinsic
# models), dimnames, and the covariance that every answer is checked against.
# ---------------------------------------------------------------------------

fz_lattice <- function(k1, k2) {
  n <- k1 * k2
  W <- matrix(0, n, n)
  id <- matrix(seq_len(n), k1, k2)
  if (k1 > 1L) W[cbind(id[-k1, ], id[-1L, ])] <- 1
  if (k2 > 1L) W[cbind(id[, -k2], id[, -1L])] <- 1
  W + t(W)
}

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

fz_rw <- function(n, order) {
  D <- diff(diag(n), differences = order)
  crossprod(D)
}

fz_families <- c("car", "random_spd", "diagonal", "scaled", "disconnected",
                 "icar_lattice", "icar_graph", "rw1", "rw2")

fz_problem <- function(family = sample(fz_families, 1L)) {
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
    if (nrow(A) >= n) return(fz_problem(family))
  } else if (n >= 2L && runif(1) < 0.3) {
    k <- sample.int(min(3L, n - 1L), 1L)
    A <- matrix(rnorm(k * n) * (runif(k * n) < 0.6), k, n)
    A[cbind(seq_len(k), sample.int(n, k))] <- 1
  }
  names <- NULL
  if (runif(1) < 0.4) names <- paste0("v", sample.int(10L * n, n))
  if (!is.null(names) && n > 1L && runif(1) < 0.1) names[2L] <- names[1L]
  p <- list(family = family, n = n, Qd = Qd, A = A, intrinsic = intrinsic, names = names,
            scale = scale)
  p$Sigma <- fz_reference(Qd, A)
  p$tol <- fz_tolerance(p$Sigma)
  p$nonzero <- Qd != 0
  p
}

# Dense covariance: solve(Q), or under constraints A x = e the covariance
# B (B'QB)^-1 B' with B an orthonormal basis of A's null space (of numerical
# rank, so that repeated constraints count once), computed in the coordinates
# y = s * x, s = sqrt(diag(Q)), in which a badly scaled matrix is well
# conditioned.
fz_reference <- function(Qd, A = NULL) {
  n <- nrow(Qd)
  s <- ifelse(diag(Qd) > 0, sqrt(abs(diag(Qd))), 1)
  S <- Qd / s / rep(s, each = n)
  if (is.null(A)) {
    C <- solve(S)
  } else {
    As <- A / rep(s, each = nrow(A))
    sv <- svd(t(As), nu = n)
    rank <- sum(sv$d > 1e-10 * max(sv$d))
    B <- sv$u[, -seq_len(rank), drop = FALSE]
    C <- B %*% solve(crossprod(B, S %*% B), t(B))
  }
  C <- (C + t(C)) / 2
  C <- C / s / rep(s, each = n)
  if (!is.null(A)) {
    attr(C, "constrained") <- TRUE
    # Conditioning a proper model on A x = e goes through (A Sigma A')^-1.
    S0 <- tryCatch(solve(S), error = function(e) NULL)
    if (!is.null(S0) && rcond(S) > 1e-12) {
      # A Sigma A' is formed from products whose rounding is that of
      # |A| |Sigma| |A|': relative to its smallest eigenvalue, that is the
      # amplification (large when A Sigma A' is itself a cancellation).
      ASA <- As %*% S0 %*% t(As)
      absASA <- abs(As) %*% abs(S0) %*% t(abs(As))
      attr(C, "kappa_constraints") <-
        max(eigen(absASA, symmetric = TRUE, only.values = TRUE)$values) /
        min(eigen((ASA + t(ASA)) / 2, symmetric = TRUE, only.values = TRUE)$values)
      # Sigma_c = Sigma - (a low-rank term) is computed as a difference:
      # its rounding is that of the unconstrained Sigma, relative to the
      # largest constrained value ('squeeze'), or to each constrained
      # variance in turn ('squeeze_each').
      v0 <- diag(S0) / s^2
      attr(C, "squeeze") <- max(v0) / max(abs(C))
      vc <- diag(C)
      free <- vc > 1e-10 * v0
      attr(C, "squeeze_each") <- if (any(free)) max(v0[free] / vc[free]) else 1
    }
    # Coordinates that the constraints fix: those whose unit vector lies in
    # A's row space, so that an orthonormal basis of A's own null space (in
    # the original coordinates, where a badly scaled coordinate is not
    # mistaken for a fixed one) has a zero row there.
    sv0 <- svd(t(A), nu = n)
    B0 <- sv0$u[, -seq_len(sum(sv0$d > 1e-10 * max(sv0$d))), drop = FALSE]
    attr(C, "fixed") <- rowSums(B0^2) <= 1e-10
  }
  C
}

# Tolerance from the condition number of the diagonally scaled covariance on
# its range (constraints add null directions, which do not count).
fz_tolerance <- function(Sigma) {
  d <- diag(Sigma)
  keep <- d > 1e-12 * max(d)
  C <- Sigma[keep, keep, drop = FALSE] / sqrt(outer(d[keep], d[keep]))
  ev <- eigen(C, symmetric = TRUE, only.values = TRUE)$values
  ev <- ev[ev > 1e-11 * max(ev)]
  kappa <- max(ev) / min(ev)
  for (k2 in list(attr(Sigma, "kappa_constraints"), attr(Sigma, "squeeze")))
    if (!is.null(k2) && is.finite(k2)) kappa <- max(kappa, k2)
  max(1e-10, 2e3 * fz_eps * kappa)
}

# Largest error, each entry relative to the scale sqrt(Sigma_ii Sigma_jj) of
# its row and column (never less than a small fraction of the largest
# variance): a badly scaled model's small entries are checked as strictly as
# its large ones.
fz_error <- function(got, want, Sigma, i, j) {
  if (!length(got)) return(0)
  d <- diag(Sigma)
  floor <- 1e-6 * max(d)
  den <- sqrt(pmax(d[i], floor) * pmax(d[j], floor))
  # Under constraints, a variance that the constraints nearly fix is a
  # difference of large terms: relative to the largest value there.
  if (isTRUE(attr(Sigma, "constrained"))) den <- max(abs(Sigma))
  max(abs(got - want) / den)
}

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
    if (all(p$Qd[row(p$Qd) != col(p$Qd)] == 0)) forms <- c(forms, fz_diagonal_forms)
    if (!all(diag(p$Qd) == 1)) forms$unit_diagonal <- NULL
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

# ---------------------------------------------------------------------------
# Arguments, valid and not.
# ---------------------------------------------------------------------------

fz_dput <- function(v) paste(deparse(v, width.cutoff = 500L, control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")), collapse = "")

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
  invalid <- lapply(c("cbind(A, 1)", "{B <- A; B[1, 1] <- NA; B}", "{B <- A; B[k, n] <- Inf; B}",
                      "A[0, , drop = FALSE]", "list(A)", "{B <- A; storage.mode(B) <- \"character\"; B}",
                      "as.data.frame(A)", "t(A)", "rbind(A, matrix(1, n - k, n))"), nothing)
  if (n >= 2L) invalid <- c(invalid, list(nothing("A[, -1, drop = FALSE]")))
  if (k > 1L) invalid <- c(invalid, list(nothing("as(A[1, ], \"sparseVector\")")))
  if (p$intrinsic) {
    # Constraints that leave a null direction of the model free.
    N <- fz_null_space(p$Qd)
    B <- A
    B[1L, ] <- 0
    B[1L, 1:2] <- c(1, -1)
    rank <- function(M) if (!length(M)) 0L else { d <- svd(M)$d; sum(d > 1e-8 * max(1, d[1L])) }
    removes <- function(B) nrow(B) > 0L && rank(B %*% N) == ncol(N) && rank(B) == nrow(B)
    alt <- list(code = "{B <- A; B[1, ] <- 0; B[1, 1:2] <- c(1, -1); B}", A_eff = B)
    if (removes(B)) valid <- c(valid, list(alt)) else invalid <- c(invalid, list(nothing(alt$code)))
    if (!removes(A[-1L, , drop = FALSE])) invalid <- c(invalid, list(nothing("A[-1, , drop = FALSE]")))
  }
  what <- sample(c("valid", "either", "invalid"), 1L, prob = c(0.7, 0.1, 0.2))
  pick <- sample(get(what), 1L)[[1L]]
  list(code = sprintf("{k <- nrow(A); n <- ncol(A); %s}", pick$code), what = what,
       A_eff = pick$A_eff)
}

# The null space of a positive semi-definite matrix, from its eigenvalues.
fz_null_space <- function(Qd) {
  e <- eigen(Qd, symmetric = TRUE)
  e$vectors[, abs(e$values) <= 1e-9 * max(abs(e$values)), drop = FALSE]
}

# Stray, misspelt or malformed options, each to be refused.
fz_stray <- c("fator = TRUE", "LDL = TRUE", "perm. = FALSE", "supper = TRUE",
              "constraints_ = NULL", "tol = 1e-8")
fz_bad_flag <- c("NA", "c(TRUE, FALSE)", "\"yes\"", "1", "NULL", "logical(0)")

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

# ---------------------------------------------------------------------------
# The operations: gen(p) returns the call's code lines and what to expect;
# check(res, p, g, env) returns NULL when the result agrees, else a description.
# ---------------------------------------------------------------------------

# Code for the subject of an accessor: a form, or a "selinv" object built
# from one (always so for an intrinsic model, whose constraints are needed).
fz_subject <- function(p, g) {
  f <- fz_form(p)
  g$form <- f
  g$lines <- c(g$lines, f$code)
  g$factor_arg <- if (f$factor) ", factor = TRUE" else ""
  use_selinv <- p$intrinsic || runif(1) < 0.35
  g$constrained <- FALSE
  if (use_selinv) {
    opts <- character(0)
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("perm =", fz_flag()))
    if (f$matrix_input && runif(1) < 0.5) opts <- c(opts, paste("super =", fz_flag()))
    if (!is.null(p$A) && (p$intrinsic || runif(1) < 0.6)) {
      g$constrained <- TRUE
      opts <- c(opts, "constraints = A")
    }
    g$lines <- c(g$lines, sprintf("x <- selinv(x%s%s)", g$factor_arg, fz_args(opts)))
    if (!f$matrix_input || !any(grepl("perm = FALSE", opts))) g$perm_opt <- "TRUE" else g$perm_opt <- "FALSE"
    g$super_opt <- if (any(grepl("super = TRUE", opts))) "TRUE" else "FALSE"
    g$factor_arg <- ""
  }
  g$selinv_subject <- use_selinv
  if (p$intrinsic && !g$constrained) g$expect <- "refusal"
  g
}

# The covariance that a case's subject stands for: the model's, or that of
# the factored matrix Q + shift I, under the constraints the call gave.
fz_sigma <- function(p, g) {
  A <- if (isTRUE(g$constrained)) (if (is.null(g$A_eff)) p$A else g$A_eff) else NULL
  if (g$form$shift == 0 && identical(A, p$A)) return(p$Sigma)
  fz_reference(p$Qd + g$form$shift * diag(p$n), A)
}

fz_tol <- function(p, g, Sigma) if (identical(Sigma, p$Sigma)) p$tol else fz_tolerance(Sigma)

fz_check_names <- function(got, p, g, what) {
  if (is.null(p$names)) {
    if (!is.null(got)) return(sprintf("%s carry names %s but the matrix has none", what, fz_dput(head(got))))
    return(NULL)
  }
  if (is.null(got) && g$form$named == "may") return(NULL)
  if (!identical(as.character(got), p$names))
    return(sprintf("%s carry names %s, expected %s", what, fz_dput(head(got, 4)), fz_dput(head(p$names, 4))))
  NULL
}

fz_compare <- function(got, want, Sigma, i, j, tol, what) {
  e <- fz_error(got, want, Sigma, i, j)
  if (!is.finite(e) || e > tol)
    return(sprintf("%s: error %.3g above tolerance %.3g (worst at (%d, %d): got %.17g, expected %.17g)",
                   what, e, tol, i[which.max(abs(got - want))], j[which.max(abs(got - want))],
                   got[which.max(abs(got - want))], want[which.max(abs(got - want))]))
  NULL
}

# Stored pairs (both orders) of a symmetric Matrix result, 1-based.
fz_stored <- function(S) {
  Tm <- as(as(S, "CsparseMatrix"), "TsparseMatrix")
  cbind(c(Tm@i, Tm@j) + 1L, c(Tm@j, Tm@i) + 1L, c(Tm@x, Tm@x))
}

fz_check_matrix <- function(S, p, g, Sigma, ordering = "original") {
  if (!is(S, "dsCMatrix")) return(sprintf("result is a %s, not a dsCMatrix", class(S)[1L]))
  if (!all(S@Dim == p$n)) return("result has the wrong dimension")
  ord <- seq_len(p$n)
  if (ordering == "factor") {
    ord <- NULL
    if (!is.null(p$names) && !anyDuplicated(p$names) && !is.null(S@Dimnames[[1L]]))
      ord <- match(S@Dimnames[[1L]], p$names)
    else if (!is.null(g$order_value)) ord <- g$order_value
    if (is.null(ord) || anyNA(ord)) {
      # The factor's ordering is not known here: the diagonal, at least, must
      # be a permutation of the reference's.
      got <- sort(Matrix::diag(S))
      want <- sort(diag(Sigma))
      e <- max(abs(got - want) / pmax(want, 1e-6 * max(want)))
      if (!is.finite(e) || e > fz_tol(p, g, Sigma))
        return(sprintf("sorted diagonal: error %.3g above tolerance %.3g", e, fz_tol(p, g, Sigma)))
      return(NULL)
    }
  }
  st <- fz_stored(S)
  i <- ord[st[, 1L]]
  j <- ord[st[, 2L]]
  if (!all(st[, 1L] %in% st[st[, 1L] == st[, 2L], 1L]) || sum(st[, 1L] == st[, 2L]) != 2L * p$n)
    return("result does not store every diagonal entry")
  bad <- fz_compare(st[, 3L], Sigma[cbind(i, j)], Sigma, i, j, fz_tol(p, g, Sigma), "stored entries")
  if (!is.null(bad)) return(bad)
  # Every non-zero of the matrix lies on the factor's pattern.
  if (!g$form$factor && g$form$shift == 0) {
    nz <- which(p$nonzero, arr.ind = TRUE)
    key <- paste(i, j)
    if (!all(paste(nz[, 1L], nz[, 2L]) %in% key)) return("a non-zero of the matrix is not stored")
  }
  nm <- S@Dimnames[[1L]]
  if (!is.null(nm) || !is.null(p$names)) {
    if (!is.null(p$names) && !is.null(nm) && !anyDuplicated(p$names) && !identical(nm, p$names[ord]))
      return("result's dimnames are not the matrix's, in the result's ordering")
    if (is.null(p$names) && !is.null(nm)) return("result has dimnames the matrix has not")
    if (is.null(nm) && g$form$named == "yes") return("result lost the matrix's dimnames")
  }
  NULL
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
    Sigma <- fz_sigma(p, g)
    bad <- fz_check_matrix(selinv_matrix(res), p, g, Sigma)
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
    Sigma <- fz_sigma(p, g)
    k <- seq_len(p$n)
    bad <- fz_compare(unname(res), diag(Sigma), Sigma, k, k, fz_tol(p, g, Sigma), "variances")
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
    fz_check_matrix(res, p, g, fz_sigma(p, g), g$ordering)
  })

# Pairs (i, j) of a problem: on the diagonal, on the matrix's non-zeros (on
# the pattern by construction), or anywhere (maybe off the pattern).
fz_pairs <- function(p) {
  m <- sample(0:12, 1L)
  nz <- which(p$nonzero, arr.ind = TRUE)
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
    Sigma <- fz_sigma(p, g)
    fz_compare(as.vector(res), Sigma[g$pairs], Sigma, g$pairs[, 1L], g$pairs[, 2L], fz_tol(p, g, Sigma), "entries")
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

# selinv_matrix() of the case's subject, for the pattern.
fz_rebuild_matrix <- function(g, env) {
  e2 <- new.env(parent = globalenv())
  for (nm in ls(env, all.names = TRUE)) assign(nm, get(nm, env), e2)
  tryCatch(eval(parse(text = sprintf("selinv_matrix(x%s)", g$factor_arg)), e2), error = function(e) NULL)
}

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
    Sigma <- fz_sigma(p, g)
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
    tol <- fz_tol(p, g, Sigma)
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
      # a second-order random walk free.
      if (p$family == "rw2") g$expect <- "refusal"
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

# Malformed subjects, stray or malformed options, factor = TRUE where there
# is no triangular factor: each call must then be refused.
fz_mutate <- function(p, g) {
  u <- runif(1)
  diagonal <- all(p$Qd[row(p$Qd) != col(p$Qd)] == 0)
  if (u < 0.06 && g$op %in% c("selinv", "marginal_variances", "selinv_matrix", "scale_precision")) {
    bad <- fz_bad_subjects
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
  } else if (u < 0.12 && !g$op %in% c("selinv_caps", "print")) {
    stray <- sample(c(fz_stray, paste("factor =", fz_bad_flag)), 1L)
    if (g$op == "selinv" && runif(1) < 0.5)
      stray <- paste(sample(c("perm", "super"), 1L), "=", sample(fz_bad_flag, 1L))
    if (g$op == "scale_precision" && grepl("^factor", stray)) stray <- "factor = TRUE"
    # One value per argument: a second one would be R's error, not ours.
    arg <- sub(" =.*", "", stray)
    if (arg %in% c("factor", "perm", "super"))
      g$call <- gsub(sprintf(", %s = (TRUE|FALSE)", arg), "", g$call)
    g$call <- sub("\\)$", paste0(", ", stray, ")"), g$call)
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
    }
  }
  g
}

# ---------------------------------------------------------------------------
# Running a case.
# ---------------------------------------------------------------------------

fz_case <- function(seed, i, op = NULL) {
  set.seed(seed + i)
  p <- fz_problem()
  if (is.null(op)) op <- sample(names(fz_ops), 1L, prob = fz_weights[names(fz_ops)])
  g <- list(op = op, lines = character(0), expect = "valid")
  g <- fz_ops[[op]]$gen(p, g)
  g <- fz_mutate(p, g)
  list(seed = seed, i = i, op = op, p = p, g = g, uplo = sample(c("L", "U"), 1L))
}

fz_weights <- c(selinv = 3, marginal_variances = 2, selinv_matrix = 2, selinv_entries = 3,
                local_contractions = 2, scale_precision = 1, print = 0.3, selinv_caps = 0.2,
                trace_product = 2, combination_variances = 2, selinv_pattern = 2, update = 2)

# The R code of a case: the data, the subject, the call.
fz_code <- function(cs) {
  p <- cs$p
  Qd <- p$Qd
  if (!is.null(p$names)) dimnames(Qd) <- list(p$names, p$names)
  c("library(Quorvane)",
    sprintf("Qd <- %s", fz_dput(unname(p$Qd))),
    sprintf("Q <- Matrix::forceSymmetric(as(Qd, \"CsparseMatrix\"), uplo = \"%s\")", cs$uplo),
    if (!is.null(p$names)) sprintf("dimnames(Q) <- list(%s, %s)", fz_dput(p$names), fz_dput(p$names)),
    if (!is.null(p$A)) sprintf("A <- %s", fz_dput(p$A)),
    cs$g$lines,
    cs$g$call)
}

fz_snapshot <- function(env) {
  nm <- sort(ls(env, all.names = TRUE))
  stats::setNames(lapply(nm, function(v) serialize(get(v, env), NULL)), nm)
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
  # The setup builds the subject; a line that calls the package (selinv())
  # is judged like the call itself, any other that fails skips the case.
  for (line in code[seq_len(n_setup)]) {
    package_line <- grepl("selinv(", line, fixed = TRUE)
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
    if (g$expect %in% c("refusal", "either") || (!is.null(g$form$may_refuse) && inherits(e, g$form$may_refuse)))
      return(list(outcome = "refused", what = kind, message = conditionMessage(e)))
    return(fault(sprintf("refused a valid subject: [%s] %s", kind, conditionMessage(e))))
  }
  if (!is.null(g$order_code)) {
    g$order_value <- tryCatch(suppressWarnings(eval(parse(text = g$order_code), env)), error = function(e) NULL)
    if (!is.null(g$order_value) && length(g$order_value) != p$n) g$order_value <- NULL
  }
  before <- fz_snapshot(env)
  warnings <- character(0)
  res <- tryCatch(withCallingHandlers(eval(parse(text = code[length(code)]), env),
                                      warning = function(w) {
                                        warnings <<- c(warnings, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) e)
  after <- fz_snapshot(env)
  changed <- setdiff(names(before), "y")
  changed <- changed[!vapply(changed, function(v) identical(before[[v]], after[[v]]), TRUE)]
  if (length(changed)) return(fault(paste("changed its argument(s):", paste(changed, collapse = ", "))))
  if (length(warnings)) return(fault(paste("warning leaked:", warnings[1L])))
  op <- fz_ops[[cs$op]]
  if (inherits(res, "error")) {
    msg <- conditionMessage(res)
    # A function without '...' meets a stray argument with R's own error.
    if (g$expect == "refusal" && cs$op == "selinv_caps" && grepl("^unused argument", msg))
      return(list(outcome = "refused", what = "R: unused argument", message = msg))
    if (!inherits(res, "quorvane_error"))
      return(fault(sprintf("foreign error (%s): %s", class(res)[1L], msg)))
    kind <- setdiff(class(res), c("quorvane_error", "error", "condition"))[1L]
    if (g$expect %in% c("refusal", "either"))
      return(list(outcome = "refused", what = kind, message = msg))
    if (!is.null(g$form$may_refuse) && inherits(res, g$form$may_refuse))
      return(list(outcome = "refused", what = kind, message = msg))
    if (!is.null(op$refusal_ok) && op$refusal_ok(res, p, g, env))
      return(list(outcome = "refused", what = kind, message = msg))
    return(fault(sprintf("refused a valid call: [%s] %s", kind, msg)))
  }
  if (g$expect == "refusal") return(fault("accepted an invalid call"))
  bad <- tryCatch(op$check(res, p, g, env), error = function(e) paste("check failed:", conditionMessage(e)))
  if (!is.null(bad)) return(fault(bad))
  list(outcome = "ok")
}

# Runs cases from..to of a seed; returns the counts per operation and outcome
# and the faults with their reproducers.
fz_fuzz <- function(seed, from, to) {
  # The cases seed themselves: leave the caller's random stream as it was.
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  rows <- vector("list", to - from + 1L)
  faults <- list()
  skipped <- list()
  for (i in from:to) {
    cs <- fz_case(seed, i)
    r <- fz_run(cs)
    rows[[i - from + 1L]] <- c(cs$op, r$outcome, if (r$outcome == "refused") r$what else "")
    if (r$outcome == "fault")
      faults[[length(faults) + 1L]] <- list(seed = seed, i = i, op = cs$op, family = cs$p$family,
                                            outcome = r$outcome, what = r$what, code = r$code)
    if (r$outcome == "skipped")
      skipped[[length(skipped) + 1L]] <- list(seed = seed, i = i, op = cs$op, what = r$what)
  }
  tab <- do.call(rbind, rows)
  list(table = data.frame(op = tab[, 1L], outcome = tab[, 2L], kind = tab[, 3L], stringsAsFactors = FALSE),
       faults = faults, skipped = skipped)
}

fz_format_fault <- function(f) {
  c(sprintf("## seed %s, case %d (%s, %s): %s", format(f$seed, scientific = FALSE), f$i, f$op, f$family, f$what),
    sprintf("## rebuild: source(\"tests/testthat/helper-fuzz.R\"); fz_run(fz_case(%s, %d))",
            format(f$seed, scientific = FALSE), f$i),
    f$code, "")
}

# ---------------------------------------------------------------------------
# The workflow: trace products, variances of combinations, extra positions in
# the pattern, update() at new parameter values.
# ---------------------------------------------------------------------------

# A number as R code that reads back to the same double.
fz_num <- function(v) fz_dput(as.numeric(v))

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
  nz <- which(p$nonzero & row(p$Qd) > col(p$Qd), arr.ind = TRUE)
  unname(nz)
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

# The tolerance on a sum of terms w_ij Sigma_ij: the entries' own
# tolerance, on the scale of sum |w_ij| sqrt(Sigma_ii Sigma_jj).
fz_sum_scale <- function(W, Sigma) {
  d <- diag(Sigma)
  floor <- 1e-6 * max(d)
  if (isTRUE(attr(Sigma, "constrained"))) return(sum(abs(W)) * max(abs(Sigma)))
  s <- sqrt(pmax(d, floor))
  sum(abs(W) * outer(s, s))
}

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
    Sigma <- fz_sigma(p, g)
    tol <- fz_tol(p, g, Sigma) * 10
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

# Rows of a combination matrix: a coordinate with one neighbour (a pair on
# the pattern), a coordinate alone, a few coordinates anywhere (solves), all
# of them (an aggregate), or none.
fz_combination_rows <- function(p, m) {
  n <- p$n
  W <- matrix(0, m, n)
  off <- fz_offdiagonal(p)
  for (r in seq_len(m)) {
    kind <- sample(c("pair", "single", "few", "all", "empty"), 1L, prob = c(3, 2, 3, 1, 1))
    if (kind == "pair" && !nrow(off)) kind <- "single"
    at <- switch(kind,
                 pair = off[sample.int(nrow(off), 1L), ],
                 single = sample.int(n, 1L),
                 few = sample.int(n, min(n, sample.int(6L, 1L))),
                 all = seq_len(n),
                 empty = integer(0))
    W[r, at] <- if (kind == "all" && runif(1) < 0.5) 1 else round(rnorm(length(at)), 3)
  }
  W
}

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
    Sigma <- fz_sigma(p, g)
    tol <- fz_tol(p, g, Sigma) * 10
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
    Sigma <- fz_sigma(p, g)
    bad <- fz_check_matrix(selinv_matrix(res), p, g, Sigma)
    if (!is.null(bad)) return(paste("selinv_matrix() of the result:", bad))
    got <- tryCatch(selinv_entries(res, g$pairs), error = function(e) e)
    if (inherits(got, "error"))
      return(paste("selinv_entries() at the added positions:", conditionMessage(got)))
    bad <- fz_compare(got, Sigma[g$pairs], Sigma, g$pairs[, 1L], g$pairs[, 2L], fz_tol(p, g, Sigma),
                      "entries at the added positions")
    if (!is.null(bad)) return(bad)
    NULL
  })

# The matrix at new parameter values, as code reading Qd: the same values, a
# scaled precision, a rescaling of the coordinates, an added diagonal, or a
# pattern that loses a pair (a subset of the analysed one). Each keeps the
# matrix positive (semi-)definite.
fz_new_values <- function(p) {
  n <- p$n
  off <- fz_offdiagonal(p)
  kind <- sample(c("same", "scale", "coordinates", "diagonal", "subset"), 1L, prob = c(1, 3, 2, 2, 2))
  # Dropping a pair keeps a diagonally dominant matrix so; a second-order
  # random walk is not one.
  if (kind == "subset" && (!nrow(off) || p$family == "rw2")) kind <- "scale"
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
      taken <- p$nonzero
      taken[g$pairs] <- TRUE
      taken[g$pairs[, 2:1, drop = FALSE]] <- TRUE
      free <- which(!taken, arr.ind = TRUE)
      bad <- sample(c("size", "outside", "factor", "object", "names", "missing", "vector"), 1L)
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
        names = sprintf("x <- {M <- as.matrix(x); dimnames(M) <- list(paste0(\"w\", 1:%d), paste0(\"w\", 1:%d)); M}", n, n),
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
    p2 <- p
    p2$Qd <- g$new
    p2$nonzero <- g$new != 0
    p2$Sigma <- fz_reference(g$new, if (g$constrained) p$A)
    p2$tol <- fz_tolerance(p2$Sigma)
    Sigma <- fz_sigma(p2, g)
    bad <- fz_check_matrix(selinv_matrix(res), p2, g, Sigma)
    if (!is.null(bad)) return(paste("selinv_matrix() of the result:", bad))
    if (nrow(g$pairs)) {
      got <- tryCatch(selinv_entries(res, g$pairs), error = function(e) e)
      if (inherits(got, "error"))
        return(paste("selinv_entries() at the added positions:", conditionMessage(got)))
      bad <- fz_compare(got, Sigma[g$pairs], Sigma, g$pairs[, 1L], g$pairs[, 2L], fz_tol(p2, g, Sigma),
                        "entries at the added positions")
      if (!is.null(bad)) return(bad)
    }
    NULL
  })
