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
      # be a permutation of the reference's, each variance held as
      # fz_compare_ref() holds it: an exact family's within its own and
      # floor, or four times the accuracy the object states where that is
      # larger (an RW2 of 665 pinned at both ends states 1.8e-6 and is off
      # by 8.7e-7; nearly dependent constraints raise it).
      got <- sort(Matrix::diag(S))
      want <- sort(r$var)
      tol <- if (is.null(r$ew)) r$tol
             else max(r$ew$own + r$ew$floor, FZ_ESTIMATE_FACTOR * fz_state$estimate)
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

# ---------------------------------------------------------------------------
# laplace(): a dense reference
# ---------------------------------------------------------------------------
#
# The model of a laplace() call as the fuzzer drew it (fz_lp_draw(): Qd,
# projector P or NULL, offset, response, weights, family, constraints Ac and
# e, mean mu), solved densely on its constrained space. Coordinates are
# scaled by s = sqrt(diag Q), and the constrained space is x0 + B z with
# B = D^-1 B_s, B_s an orthonormal basis of the null space of Ac D^-1. The
# value does not depend on the basis (p and p_G are densities on the same
# space, so the Jacobian of any basis cancels in log p - log p_G): with
# C = B'QB, z0 the prior's conditional mean and H = C + (PB)'W(PB) at the
# mode,
#
#   log p~(y) = l(eta^) - 1/2 (z^ - z0)'C(z^ - z0) + 1/2 log det C - 1/2 log det H,
#
# the log-likelihood from R's own densities (dpois, dbinom, dnbinom, dnorm,
# which keep their digits at counts of 1e9 where y eta - exp(eta) -
# lgamma(y + 1) would not), each determinant from a Cholesky factor of the
# matrix scaled to unit diagonal: C and H each span many orders of
# magnitude (badly scaled models, weights of 1e4 on a million trials) but
# are well conditioned once scaled, and a whitened form I + K'WK would not
# be (it mixes the columns that the scaling keeps apart). The mode comes
# from a damped Newton iteration in z of this file's own.

# The observed log-likelihood's value (in full) and its first two derivatives
# in eta, per observation, for a family description (kind, size, precision, or a
# user's functions) and the observed response and weights.
fz_lp_family_terms <- function(fam, y, w, eta) {
  # An observation of weight 0 contributes nothing, its derivatives
  # included: its predictor is held by the prior alone and may reach counts
  # whose exp() overflows (a Newton step of a badly scaled model), where
  # 0 * Inf would be NaN and stop the iteration (seed 45000000, cases 8185
  # and 14230).
  nz <- function(w, v) ifelse(w == 0, 0, w * v)
  switch(fam$kind,
    poisson = {
      mu <- exp(eta)
      list(ll = nz(w, stats::dpois(y, mu, log = TRUE)), d1 = nz(w, y - mu), d2 = nz(w, -mu))
    },
    binomial = {
      s <- y[, 1L]
      m <- y[, 2L]
      p <- stats::plogis(eta)
      q <- stats::plogis(-eta)
      # dbinom() takes the smaller of p and 1 - p exactly (its 1 - p is then
      # good to one rounding).
      ll <- ifelse(eta > 0, stats::dbinom(m - s, m, q, log = TRUE), stats::dbinom(s, m, p, log = TRUE))
      # Past exp(-708) the smaller probability underflows; the log form has
      # no cancellation there (its terms are all of one sign and large).
      far <- !is.finite(ll)
      ll[far] <- lchoose(m[far], s[far]) + s[far] * stats::plogis(eta[far], log.p = TRUE) +
        (m[far] - s[far]) * stats::plogis(-eta[far], log.p = TRUE)
      # Weights with cbind(successes, failures) multiply the log-likelihood.
      list(ll = nz(w, ll), d1 = nz(w, s - m * p), d2 = nz(w, -m * p * q))
    },
    nbinomial = {
      size <- fam$size
      # The shares mu / (size + mu) and size / (size + mu), each from its
      # own plogis(): at counts of 1e10 and sizes near 1 the second is
      # 1e-10, and 1 - q would keep only six of its digits, which the
      # curvature, and log det H with it, would carry (2e-7 of the value in
      # seed 45000000, case 6808).
      q <- stats::plogis(eta - log(size))
      p <- stats::plogis(log(size) - eta)
      list(ll = nz(w, stats::dnbinom(y, size = size, mu = exp(eta), log = TRUE)),
           d1 = nz(w, y * p - size * q), d2 = nz(w, -(y + size) * q * p))
    },
    gaussian = {
      tau <- fam$precision
      list(ll = ifelse(w > 0, stats::dnorm(y, eta, 1 / sqrt(pmax(w, 1e-300) * tau), log = TRUE), 0),
           d1 = nz(w, tau * (y - eta)), d2 = nz(w, -tau + 0 * eta))
    },
    user = {
      d <- fam$derivatives(y, eta)
      list(ll = nz(w, fam$loglik(y, eta)), d1 = nz(w, d$d1), d2 = nz(w, d$d2))
    })
}

# A symmetric positive definite matrix's Cholesky factor after scaling to
# unit diagonal, with the scaling: list(R, d), A = D R'R D; NULL if it is not
# positive definite.
fz_lp_chol <- function(A) {
  d <- sqrt(diag(A))
  if (!all(is.finite(d) & d > 0)) return(NULL)
  R <- tryCatch(chol((A + t(A)) / 2 / outer(d, d)), error = function(e) NULL)
  if (is.null(R)) NULL else list(R = R, d = d)
}
fz_lp_logdet <- function(f) 2 * sum(log(diag(f$R))) + 2 * sum(log(f$d))
fz_lp_solve <- function(f, b) backsolve(f$R, backsolve(f$R, b / f$d, transpose = TRUE)) / f$d

# The dense pieces of a model at precision Qd: basis B, x0, the prior's
# conditional mean z0 in z, C and its factor, the predictors' rows PB.
fz_lp_space <- function(M, Qd) {
  n <- nrow(Qd)
  s <- ifelse(diag(Qd) > 0, sqrt(abs(diag(Qd))), 1)
  kappa_constraints <- 1
  if (is.null(M$Ac)) {
    Bs <- diag(n)
    x0 <- numeric(n)
  } else {
    As <- M$Ac / rep(s, each = nrow(M$Ac))
    sv <- svd(t(As), nu = n)
    k <- nrow(M$Ac)
    Bs <- sv$u[, -seq_len(k), drop = FALSE]
    # The least-squares solution of As y = e, refined once.
    y0 <- sv$u[, seq_len(k), drop = FALSE] %*% (crossprod(sv$v, M$e) / sv$d[seq_len(k)])
    y0 <- y0 + sv$u[, seq_len(k), drop = FALSE] %*% (crossprod(sv$v, M$e - As %*% y0) / sv$d[seq_len(k)])
    x0 <- as.vector(y0) / s
    kappa_constraints <- max(sv$d) / min(sv$d[seq_len(k)])
  }
  B <- Bs / s
  C <- crossprod(B, Qd %*% B)
  C <- (C + t(C)) / 2
  Cf <- fz_lp_chol(C)
  # z0: the prior's conditional mean, x0 + B z0 minimising (x - mu)'Q(x - mu).
  z0 <- fz_lp_solve(Cf, -crossprod(B, Qd %*% (x0 - M$mean)))
  PB <- if (is.null(M$P)) B else M$P %*% B
  Px0 <- if (is.null(M$P)) x0 else as.vector(M$P %*% x0)
  list(B = B, x0 = x0, C = C, Cf = Cf, z0 = as.vector(z0), PB = PB, Px0 = Px0, s = s,
       kappa_constraints = kappa_constraints)
}

# The observations' terms at z.
fz_lp_at <- function(M, S, z) {
  eta <- S$Px0 + as.vector(S$PB %*% z) + M$offset
  f <- fz_lp_family_terms(M$family, M$yo, M$wo, eta[M$observed])
  dz <- z - S$z0
  list(eta = eta, f = f, quadratic = sum(dz * (S$C %*% dz)),
       objective = sum(f$ll) - 0.5 * sum(dz * (S$C %*% dz)))
}

# The mode by Newton's method in z, with a backtracking line search far from
# it; NULL when it does not converge. The steps take the exact curvature
# wherever H is positive definite with it, and W clamped at zero only where
# it is not (a family that is not log-concave, far from the mode): the value
# is not stationary in the mode (log det H moves with it, to first order, by
# the family's third derivatives), so the mode must be had to rounding, and
# only Newton's own steps converge fast enough to get there.
fz_lp_mode <- function(M, S, z = NULL) {
  m <- ncol(S$B)
  if (is.null(z) || length(z) != m) z <- S$z0
  at <- fz_lp_at(M, S, z)
  # A prior mean whose predictors overflow the likelihood or its curvature
  # (a vague coordinate moved far by the constraints' values): start from
  # x0.
  W0 <- pmax(-at$f$d2, 0)
  if (!is.finite(at$objective) || !all(is.finite(W0)) ||
      is.null(fz_lp_chol(S$C + crossprod(S$PB[M$observed, , drop = FALSE], W0 * S$PB[M$observed, , drop = FALSE])))) {
    z <- numeric(m)
    at <- fz_lp_at(M, S, z)
  }
  Go <- S$PB[M$observed, , drop = FALSE]
  settled <- 0L
  for (it in seq_len(300L)) {
    if (!is.finite(at$objective)) return(NULL)
    Hf <- if (all(is.finite(at$f$d2))) fz_lp_chol(S$C + crossprod(Go, -at$f$d2 * Go))
    if (is.null(Hf)) Hf <- fz_lp_chol(S$C + crossprod(Go, pmax(-at$f$d2, 0) * Go))
    if (is.null(Hf)) return(NULL)
    g <- as.vector(crossprod(Go, at$f$d1)) - as.vector(S$C %*% (z - S$z0))
    d <- as.vector(fz_lp_solve(Hf, g))
    decrement <- sum(g * d)
    # The objective rounds to a few ulps of its terms; the decrement (twice
    # the gain a Newton step promises) is at rounding below that, and the
    # value is off from the mode's by half the decrement. Predictors that
    # sum large terms (coordinates of spread 1e4 that cancel in eta) carry
    # their rounding into the likelihood.
    eta_size <- (abs(S$Px0) + as.vector(abs(S$PB) %*% abs(z)) + abs(M$offset))[M$observed]
    rounding <- 1e3 * fz_eps * (sum(abs(at$f$ll)) + at$quadratic + 1 + sum(abs(at$f$d1) * eta_size))
    # Three Newton steps in a row at rounding: what is left is noise. No
    # absolute floor on the decrement: where the likelihood is tiny (counts
    # of 0 at rates of 1e-7) a decrement of 1e-26 still leaves the mode off
    # in the directions the prior barely holds, and the value with it.
    done <- decrement < rounding
    settled <- if (done) settled + 1L else 0L
    if (settled >= 3L) return(list(z = z, at = at, decrement = decrement))
    step <- 1
    repeat {
      trial <- fz_lp_at(M, S, z + step * d)
      # Close to the mode the objective's change is below its rounding:
      # the full step is Newton's.
      if (decrement < rounding || (is.finite(trial$objective) && trial$objective >= at$objective)) break
      step <- step / 2
      if (step < 1e-12) return(if (done) list(z = z, at = at, decrement = decrement) else NULL)
    }
    z <- z + step * d
    at <- trial
  }
  NULL
}

# The reference at precision Qd and family description fam: value, its parts, mode,
# predictor and posterior standard deviations; NULL when the mode is not
# found, "indefinite" when H is not positive definite there.
fz_lp_value <- function(M, Qd = M$Qd, fam = M$family, z = NULL) {
  M$family <- fam
  S <- fz_lp_space(M, Qd)
  mode <- fz_lp_mode(M, S, z)
  if (is.null(mode)) return(NULL)
  Go <- S$PB[M$observed, , drop = FALSE]
  Hf <- fz_lp_chol(S$C + crossprod(Go, -mode$at$f$d2 * Go))
  if (is.null(Hf)) return("indefinite")
  parts <- c(likelihood = sum(mode$at$f$ll), quadratic = -0.5 * mode$at$quadratic,
             logdet = 0.5 * fz_lp_logdet(S$Cf) - 0.5 * fz_lp_logdet(Hf))
  # What double precision leaves of the two determinants: eps times the
  # condition of each scaled matrix, over its m pivots (weights of 1e6 on a
  # badly scaled model make H's 4e11, and three dense routes then differ
  # by 1e-5).
  condition <- function(f) {
    # The scaled matrix R'R has unit diagonal: its condition from R's
    # singular values.
    sv <- svd(f$R, nu = 0L, nv = 0L)$d
    (max(sv) / min(sv))^2
  }
  determinant_rounding <- ncol(S$B) * fz_eps * (condition(S$Cf) + condition(Hf))
  x <- S$x0 + as.vector(S$B %*% mode$z)
  # Posterior standard deviations: B H^-1 B' on its diagonal.
  V <- t(backsolve(Hf$R, t(S$B / rep(Hf$d, each = nrow(S$B))), transpose = TRUE))
  # One rounding of each coordinate of the mode as the constraints place it:
  # in the scaled coordinates every coordinate is formed from values of the
  # size of the largest scaled mode or constraint value, amplified by the
  # constraints' condition there. A coordinate that the constraints fix has
  # no spread beyond this (the reference's own B has rows at rounding there).
  size <- max(abs(S$s * x), abs(S$s * S$x0))
  list(value = sum(parts), parts = parts, z = mode$z, x = x, eta = mode$at$eta,
       curvature = -mode$at$f$d2, sd = sqrt(rowSums(V^2)), scale = sum(abs(parts)) + fz_lp_density_size(M, Qd, -mode$at$f$d2),
       determinant_rounding = determinant_rounding,
       x_rounding = fz_eps * S$kappa_constraints * size / S$s)
}

# The size of the terms that the two log-densities of the value sum and
# that cancel in it: (n - k) log(2 pi) and the logarithms of the eigenvalues
# of Q and H on the constrained space (an orthonormal basis of it), by their
# magnitudes. A value near zero is held to rounding of these, not of itself.
fz_lp_density_size <- function(M, Qd, W) {
  n <- nrow(Qd)
  Bo <- if (is.null(M$Ac)) diag(n) else {
    sv <- svd(t(M$Ac), nu = n)
    sv$u[, -seq_len(nrow(M$Ac)), drop = FALSE]
  }
  Po <- (if (is.null(M$P)) diag(n) else M$P)[M$observed, , drop = FALSE]
  H <- Qd + crossprod(Po, W * Po)
  ev <- function(S) eigen(crossprod(Bo, S %*% Bo), symmetric = TRUE, only.values = TRUE)$values
  ncol(Bo) * log(2 * pi) + sum(abs(log(abs(ev(Qd))))) + sum(abs(log(abs(ev(H)))))
}

# The gradient by differences of the dense value, in each of Q(theta) =
# tau Qd + delta I at (1, 0) (the derivatives the call passed) and in the
# family's parameter. Where the predictors mix coordinates of very different
# prior spreads the value carries rounding of 1e-10 of itself (the
# curvature's small directions are formed next to its large ones), which a
# difference quotient would divide by its step; so the value is taken at 21
# points across +-5% of each parameter's scale (for delta, of the smallest
# eigenvalue of Q on the constrained space, so that Q stays positive
# definite) and the derivative read off a least-squares polynomial of degree
# 8: truncation below 1e-11 for a value analytic over the parameter's own
# scale, and the rounding averaged. The derivative's standard error from
# the fit's residuals comes back as attribute "noise", for the tolerance.
fz_lp_gradient <- function(M, ref, which) {
  out <- c()
  noise <- c()
  scales <- c()
  value_at <- function(Qd, fam) {
    v <- fz_lp_value(M, Qd, fam, ref$z)
    if (!is.list(v)) stop("the dense reference has no mode at a neighbouring value")
    v$value
  }
  t <- seq(-1, 1, length.out = 21L)
  X <- outer(t, 0:8, "^")
  fitted_slope <- function(f, h) {
    v <- vapply(t * h, f, 0) - ref$value
    fit <- stats::lm.fit(X, v)
    sigma2 <- sum(fit$residuals^2) / (length(t) - ncol(X))
    se <- sqrt(sigma2 * chol2inv(qr.R(fit$qr))[2L, 2L])
    c(slope = fit$coefficients[[2L]] / h, se = se / h, scale = h / 0.05)
  }
  for (nm in which) {
    r <- switch(nm,
      tau = fitted_slope(function(d) value_at((1 + d) * M$Qd, M$family), 0.05),
      delta = {
        # Q + d I stays positive definite on the constrained space while d is
        # above minus the smallest eigenvalue of C relative to B'B.
        S <- fz_lp_space(M, M$Qd)
        Ci <- fz_lp_solve(S$Cf, diag(ncol(S$B)))
        lam <- 1 / max(Re(eigen(Ci %*% crossprod(S$B), only.values = TRUE)$values))
        fitted_slope(function(d) value_at(M$Qd + d * diag(nrow(M$Qd)), M$family), 0.05 * lam)
      },
      fitted_slope(function(d) {
        fam <- M$family
        fam[[nm]] <- M$family[[nm]] * (1 + d)
        value_at(M$Qd, fam)
      }, 0.05) / c(M$family[[nm]], M$family[[nm]], 1 / M$family[[nm]]))
    out[nm] <- r[["slope"]]
    noise[nm] <- r[["se"]]
    scales[nm] <- r[["scale"]]
  }
  attr(out, "noise") <- noise
  attr(out, "scales") <- scales
  out
}

# The size of the terms that the family parameter's derivative sums, per
# observation (digamma(y + size), log(size + mu), ... for the negative
# binomial; 1 / (2 tau) and (y - eta)^2 / 2 for the Gaussian): near the
# Poisson limit their sum is far below each of them, and its rounding is
# theirs.
# An observation of weight 0 sums no terms: its predictor, held by the prior
# alone, may pass exp()'s overflow (1237 in seed 16000000, case 11956), and
# 0 * Inf would make the whole bound NaN. log(size + mu) is taken without
# forming mu, which overflows before its logarithm does.
fz_lp_parameter_terms <- function(M, eta) {
  keep <- M$wo != 0
  w <- M$wo[keep]
  y <- if (is.matrix(M$yo)) M$yo[keep, , drop = FALSE] else M$yo[keep]
  eta <- eta[keep]
  if (!is.null(M$family$size)) {
    size <- M$family$size
    ls <- log(size)
    log_size_mu <- pmax(ls, eta) + log1p(exp(-abs(eta - ls)))
    return(sum(w * (abs(digamma(y + size)) + abs(digamma(size)) + abs(ls) + 1 +
                      abs(log_size_mu) + (y + size) * exp(-log_size_mu))))
  }
  sum(w * (0.5 / M$family$precision + 0.5 * (y - eta)^2))
}
