# The interface fuzzer's references (the fuzzer itself: fuzz/runner.R):
# the dense covariance that every answer is checked against, computed with
# solve() and an orthonormal basis of the constraints' null space in the
# diagonally scaled coordinates; the tolerance that its conditioning allows;
# and the comparisons of a result's values, names and stored pattern with it.

fz_eps <- .Machine$double.eps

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

# The plain dense covariance that a case's subject stands for, with the
# attributes fz_reference() gives (scale_precision() reads them).
fz_sigma <- function(p, g) {
  A <- if (isTRUE(g$constrained)) (if (is.null(g$A_eff)) p$A else g$A_eff) else NULL
  if (g$form$shift == 0 && identical(A, p$A) && is.null(p$ew)) return(p$Sigma)
  fz_reference(p$Qd + g$form$shift * diag(p$n), fz_reference_rows(p, A))
}

fz_tol <- function(p, g, Sigma) if (identical(Sigma, p$Sigma)) p$tol else fz_tolerance(Sigma)

# The tolerance on a sum of terms w_ij Sigma_ij: the entries' own
# tolerance, on the scale of sum |w_ij| sqrt(Sigma_ii Sigma_jj).
fz_sum_scale <- function(W, Sigma) {
  d <- diag(Sigma)
  floor <- 1e-6 * max(d)
  if (isTRUE(attr(Sigma, "constrained"))) return(sum(abs(W)) * max(abs(Sigma)))
  s <- sqrt(pmax(d, floor))
  sum(abs(W) * outer(s, s))
}

fz_compare <- function(got, want, Sigma, i, j, tol, what) {
  e <- fz_error(got, want, Sigma, i, j)
  if (!is.finite(e) || e > tol)
    return(sprintf("%s: error %.3g above tolerance %.3g (worst at (%d, %d): got %.17g, expected %.17g)",
                   what, e, tol, i[which.max(abs(got - want))], j[which.max(abs(got - want))],
                   got[which.max(abs(got - want))], want[which.max(abs(got - want))]))
  NULL
}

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

# Stored pairs (both orders) of a symmetric Matrix result, 1-based.
fz_stored <- function(S) {
  Tm <- as(as(S, "CsparseMatrix"), "TsparseMatrix")
  cbind(c(Tm@i, Tm@j) + 1L, c(Tm@j, Tm@i) + 1L, c(Tm@x, Tm@x))
}

fz_check_matrix <- function(S, p, g, r, ordering = "original") {
  if (!is(S, "dsCMatrix")) return(sprintf("result is a %s, not a dsCMatrix", class(S)[1L]))
  if (!all(S@Dim == p$n)) return("result has the wrong dimension")
  bad <- fz_check_variances(Matrix::diag(S), "the diagonal")
  if (!is.null(bad)) return(bad)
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
      want <- sort(r$var)
      tol <- if (is.null(r$ew)) r$tol else r$ew$own + r$ew$floor
      e <- max(abs(got - want) / pmax(want, 1e-6 * max(want)))
      if (!is.finite(e) || e > tol)
        return(sprintf("sorted diagonal: error %.3g above tolerance %.3g", e, tol))
      return(NULL)
    }
  }
  st <- fz_stored(S)
  i <- ord[st[, 1L]]
  j <- ord[st[, 2L]]
  if (!all(st[, 1L] %in% st[st[, 1L] == st[, 2L], 1L]) || sum(st[, 1L] == st[, 2L]) != 2L * p$n)
    return("result does not store every diagonal entry")
  bad <- fz_compare_ref(st[, 3L], r, i, j, "stored entries")
  if (!is.null(bad)) return(bad)
  # Every non-zero of the matrix lies on the factor's pattern.
  if (!g$form$factor && g$form$shift == 0) {
    key <- paste(i, j)
    if (!all(paste(p$nz[, 1L], p$nz[, 2L]) %in% key)) return("a non-zero of the matrix is not stored")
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

# ---------------------------------------------------------------------------
# The reference of a case, entry by entry where the family has an exact one
# ---------------------------------------------------------------------------

fz_rank <- function(M) {
  if (is.null(M) || !length(M)) return(0L)
  M <- M / pmax(sqrt(rowSums(M^2)), .Machine$double.xmin)
  d <- svd(M, nu = 0L, nv = 0L)$d
  sum(d > 1e-10 * max(d))
}

# Whether two sets of constraints have the same row space (the same
# constrained covariance).
fz_same_space <- function(A1, A2) {
  if (is.null(A1) || is.null(A2)) return(is.null(A1) && is.null(A2))
  if (identical(A1, A2)) return(TRUE)
  if (ncol(A1) != ncol(A2)) return(FALSE)
  r <- fz_rank(A1)
  r == fz_rank(A2) && r == fz_rank(rbind(A1, A2))
}

# The problem's reference fields for another covariance of the same dense
# matrix: Qd + shift I, or other constraints A. An exact family gets the
# refined solve and keeps its tolerance; the others the plain dense one.
fz_reference_for <- function(p, Qc, A) {
  n <- p$n
  r <- list(nz = p$nz, A = A)
  fixed <- fz_fixed(A, n)
  zero <- fz_zero_rule(fixed, fz_blocks(n, p$nz, A, fixed))
  if (!is.null(p$ew)) {
    Sigma <- fz_refined(Qc, A)
    Sigma[zero(row(Sigma), col(Sigma))] <- 0
    if (!is.null(A)) attr(Sigma, "constrained") <- TRUE
    kappa <- max(diag(Sigma) * diag(Qc))
    r$ew <- list(own = p$ew$own, floor = max(p$ew$factor * .Machine$double.eps * kappa, 1e-15),
                 factor = p$ew$factor)
    r$tol <- max(fz_tolerance(Sigma), r$ew$floor)
  } else {
    Sigma <- fz_reference(Qc, A)
    r$tol <- fz_tolerance(Sigma)
  }
  r$Sigma <- Sigma
  r$ref <- fz_dense_ref(Sigma)
  r$var <- diag(Sigma)
  r$zero <- zero
  r
}

# Constraints as the references take them: for nearly dependent ones
# (fz_family_near_dependent()) the well conditioned rows of the same space,
# which the refined solve takes as they are.
fz_reference_rows <- function(p, A) if (!is.null(p$A_reference) && identical(A, p$A)) p$A_reference else A

# The reference of a case: the covariance its subject stands for, that of
# the factored matrix Q + shift I under the constraints the call gave.
fz_case_reference <- function(p, g) {
  A <- if (isTRUE(g$constrained)) (if (is.null(g$A_eff)) p$A else g$A_eff) else NULL
  shift <- if (is.null(g$form$shift)) 0 else g$form$shift
  if (shift == 0 && fz_same_space(A, p$A))
    return(list(ref = p$ref, var = p$var, zero = p$zero, ew = p$ew, Sigma = p$Sigma, tol = p$tol, A = p$A))
  if (p$sparse_only) stop("a case of a problem without a dense matrix asked for another covariance")
  fz_reference_for(p, p$Qd + shift * diag(p$n), fz_reference_rows(p, A))
}

# What the package states of the accuracy of the objects a call used or
# made: the largest accuracy estimate of a constrained "selinv" among them
# (0 when none states one), set by fz_run() before each check. ?selinv
# states that the errors are within a factor of three of the estimate (on
# the entries' scale), which counts the fill an ordering brings; the
# families' own floors do not know the ordering.
fz_state <- new.env()
fz_state$estimate <- 0
FZ_ESTIMATE_FACTOR <- 4

fz_stated_accuracy <- function(res, env) {
  objects <- c(list(res), mget(ls(env, all.names = TRUE), envir = env))
  estimates <- vapply(objects, function(o) if (inherits(o, "selinv") && is.numeric(o$accuracy))
    max(o$accuracy) else 0, numeric(1))
  max(0, estimates)
}

# Compares values got at pairs (i, j) with the reference r: structural
# zeros exactly; an exact family's entries each within its tolerance
# (own |ref| + floor sqrt(var_i var_j)), times 'mult'; the others as before,
# relative to sqrt(Sigma_ii Sigma_jj).
fz_compare_ref <- function(got, r, i, j, what, mult = 1) {
  if (!length(got)) return(NULL)
  want <- r$ref(i, j)
  zero <- r$zero(i, j)
  off <- which(zero & got != 0)
  if (length(off))
    return(sprintf("%s: (%d, %d) is 0 by structure (a fixed coordinate, or coordinates the constraints leave apart), got %.17g",
                   what, i[off[1L]], j[off[1L]], got[off[1L]]))
  if (is.null(r$ew)) return(fz_compare(got, want, r$Sigma, i, j, r$tol * mult, what))
  scale <- sqrt(pmax(r$var[i], 0) * pmax(r$var[j], 0))
  lim <- mult * pmax(r$ew$own * abs(want) + r$ew$floor * scale,
                     FZ_ESTIMATE_FACTOR * fz_state$estimate * scale)
  err <- abs(got - want)
  bad <- which(!zero & !(err <= lim))
  if (!length(bad)) return(NULL)
  w <- bad[which.max(err[bad] / pmax(lim[bad], .Machine$double.xmin))]
  sprintf("%s: (%d, %d) got %.17g, reference %.17g: error %.3g of the entry, %.3g of its scale (tolerance %.3g of the entry + %.3g of the scale)",
          what, i[w], j[w], got[w], want[w], err[w] / abs(want[w]), err[w] / scale[w],
          mult * r$ew$own, mult * r$ew$floor)
}

fz_check_variances <- function(v, what) {
  if (any(v < 0)) return(sprintf("%s: a negative variance, %.17g at %d", what, v[v < 0][1L], which(v < 0)[1L]))
  NULL
}
