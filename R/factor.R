# Factors: factoring a precision matrix, reading every kind of Cholesky
# factor into the native routines' form, and the pivot test that refuses a
# matrix singular to working precision.
#
# The native form ("parts") is the factor L of P A P' = L L' as 0-based
# lower compressed columns p, i, x, plus 'position': the 1-based position in
# the factor of each user coordinate (0 for a coordinate that is not in the
# factor, see constraints.R).


# ---- Factoring a matrix ----------------------------------------------------

# The LL' factor of a dsCMatrix of our own, or a classed error naming 'arg'.
# 'perm' is TRUE (CHOLMOD's fill-reducing ordering) or FALSE (Q's own order);
# 'super' TRUE, FALSE or NA (chosen by supernodal_pays()).
factorize <- function(Q, perm, super, arg = "x", advice = message_text("not_pd_intrinsic_advice"),
                      call = sys.call(-1)) {
  Q@factors <- list()
  if (is.na(super)) super <- supernodal_pays(Q, perm)
  checked_factorization(Cholesky(Q, perm = perm, LDL = FALSE, super = super), arg, advice, call)
}

# 'factorization' is evaluated here, under the handlers that turn CHOLMOD's
# failure into the package's error (update() passes a refactorization).
#
# CHOLMOD reports a matrix that is not positive definite through its error
# handler, which Matrix turns into an R warning raised from inside the
# factorization; CHOLMOD then clears its workspace and returns, and Matrix
# returns a partial factor (simplicial, Matrix 1.5-3) or raises an error of
# its own. The handler must let CHOLMOD return: leaving the warning handler
# by a jump (an error raised in it) skips that cleanup, and a later
# supernodal factorization of another matrix ran over the stale workspace and
# crashed R (Matrix 1.5-3 and 1.6-5 alike). So the warning is noted and
# muffled, and the package's error is raised once Matrix has returned.
checked_factorization <- function(factorization, arg, advice, call) {
  failed <- FALSE
  F <- tryCatch(
    withCallingHandlers(factorization, warning = function(w) {
      if (grepl("positive definite", conditionMessage(w), fixed = TRUE)) {
        failed <<- TRUE
        invokeRestart("muffleWarning")
      }
    }),
    error = function(e) {
      # After the warning, whatever Matrix raises is that failure.
      if (!failed && !grepl("not positive|positive definite", conditionMessage(e))) stop(e)
      failed <<- TRUE
      NULL
    })
  if (failed) not_positive_definite("not_pd", arg, advice, call = call)
  F
}

# The factor of M (on the analysed pattern) in F0's symbolic analysis.
refactor <- function(F0, M, arg = "x", advice = message_text("not_pd_intrinsic_advice"), call)
  checked_factorization(update_factor(F0, M), arg, advice, call)

# Matrix's update() method tests the class of the matrix on every call,
# which takes longer than refactoring a matrix of a hundred coordinates (a
# Newton step of a small model refactors several). The package's matrices
# are dsCMatrix objects already, which Matrix's exported, documented
# .updateCHMfactor() refactors as they are, by the same routine; anything
# else, or a Matrix without it, goes through update().
update_factor <- function(F0, M) {
  direct <- get0(".updateCHMfactor", envir = asNamespace("Matrix"), mode = "function",
                 inherits = FALSE)
  if (is.null(direct) || !isS4(M) || class(M) != "dsCMatrix") return(Matrix::update(F0, M))
  direct(F0, M, 0)
}

# The solution of A X = B for the matrix A that the CHMfactor F factors, as
# a base matrix (a plain vector for a vector B). Matrix returns a
# dgeMatrix, whose as.matrix() and as.vector() methods cost more than the
# solve itself on a model of a hundred coordinates: the result is read off
# its values, which is what they give (a matrix with dimnames excepted).
solve_factor <- function(F, B) {
  r <- Matrix::solve(F, B, system = "A")
  if (!inherits(r, "dgeMatrix")) return(if (is.matrix(B)) as.matrix(r) else as.vector(r))
  if (!is.matrix(B)) return(r@x)
  if (!is.null(r@Dimnames[[1L]]) || !is.null(r@Dimnames[[2L]])) return(as.matrix(r))
  matrix(r@x, r@Dim[1L], r@Dim[2L])
}

# D Q D for a diagonal D given by its values, as a dsCMatrix (lower).
scale_symmetric <- function(Q, d) {
  S <- forceSymmetric(Matrix::Diagonal(x = d) %*% Q %*% Matrix::Diagonal(x = d), uplo = "L")
  S <- as(S, "CsparseMatrix")
  S@factors <- list()
  S
}

# The selected inverse of a factor's parts by the native recurrence, with
# the estimate of its entries' relative accuracy and the count of pivots at
# rounding level: the "base" of an object (see covariance.R). Whether the
# result is accurate enough is for the caller to say (check_conditioning()).
#
# The estimate is eps c max_j Sigma_jj A_jj, A the factored matrix and c the
# number of entries in the factor's longest column. max_j Sigma_jj A_jj is
# a lower bound on the condition of the diagonally scaled A; c counts the
# terms an entry of the factor sums, and so its rounding: an ordering that
# fills the factor loses digits that the condition alone does not show (an
# RW2 of length 1000 shuffled and factored in that order: 1.5e-6 against
# 1e-7 in its band order). A coordinate with a vague prior (an intercept of
# precision 2^-24 centring a CAR) puts its variance and its precision's
# column sum into the product.
inverse_of_factor <- function(parts, call) {
  diagonal <- factored_diagonal(parts)
  res <- native_call(.Call(qv_selected_inverse, parts$p, parts$i, parts$x))
  m <- length(parts$p) - 1L
  accuracy <- .Machine$double.eps * max(diff(parts$p)) *
    max(res$x[parts$p[seq_len(m)] + 1L] * diagonal)
  list(p = parts$p, i = parts$i, x = res$x, factor_x = parts$x, position = parts$position,
       report = res[c("factor_entries", "inner_products", "value_bytes")],
       accuracy = accuracy, rounding_pivots = rounding_pivots(parts, diagonal))
}

# The estimate above counts the terms an entry sums, not how the factor's
# values round, and that depends on the ordering in ways no count shows: an
# RW2 of length 680 pinned at both ends loses 5 eps max_j Sigma_jj A_jj in
# its band order (its band factor is nearly sqrt(tau) times the second
# differences, which double precision holds almost exactly) and 120 times
# that in any shuffled order, whatever the factor's longest column (22 to
# 49 entries). So the error is also measured: u, the direction in which
# the diagonally scaled covariance is largest (four steps of inverse
# iteration with the factor from a fixed start), A u formed to one rounding
# (product_dd()), solved with the factor and compared with u. The
# difference is the factor's rounding where the covariance is largest,
# relative to its scale; on that RW2 it is within 5% of the worst entry's
# error in every order tried, so twice it bounds the entries. Its cost is
# five solves with the factor.
MEASURED_ERROR_MARGIN <- 2

# 'base' (inverse_of_factor()) with its estimate raised to the error
# measured with F, the CHMfactor of the matrix M (a dsCMatrix in the user's
# ordering, the one that F's solves take). A probe that overflows (entries
# near the largest double) says nothing, and is left out. 'diagonal' and
# 'plan' (product_dd_plan()), where the caller has them for M's pattern.
with_measured_accuracy <- function(base, M, F, diagonal = Matrix::diag(M),
                                   plan = product_dd_plan(M)) {
  n <- M@Dim[1L]
  d <- sqrt(diagonal)
  if (n < 2L || !all(is.finite(d) & d > 0)) return(base)
  x <- sin(0.618 * seq_len(n) + 1)
  for (step in 1:4) {
    x <- d * solve_factor(F, d * x)
    x <- x / max(abs(x))
    if (!all(is.finite(x))) return(base)
  }
  u <- x / d
  w <- solve_factor(F, product_dd(M, u, plan))
  measured <- max(abs(d * (w - u)))
  if (is.finite(measured)) base$accuracy <- max(base$accuracy, MEASURED_ERROR_MARGIN * measured)
  base
}

# An object's covariance is refused when its estimated relative accuracy
# passes ACCURACY_LIMIT, whatever the ordering: as singular when some pivot
# lost all its digits to rounding (an intrinsic model without constraints),
# else as too ill-conditioned (a coordinate with a vague prior).
check_conditioning <- function(base, source, call, arg = "x") {
  if (base$accuracy <= ACCURACY_LIMIT) return(invisible(base))
  what <- if (source == "matrix") sprintf("'%s'", arg) else sprintf("the matrix that '%s' factors", arg)
  k <- base$rounding_pivots
  if (k > 0L)
    singular_error("singular", what, k, plural(k, "pivot"), plural(k, "is", "are"), call = call)
  raise("conditioning", what, format(signif(base$accuracy, 2)),
        class = c("quorvane_accuracy_error", "quorvane_singular_error"), call = call)
}

# ---- Reading factors -------------------------------------------------------

# The inverse of a permutation given as a vector: where each element went.
invert_permutation <- function(p) {
  inv <- integer(length(p))
  inv[p] <- seq_along(p)
  inv
}

# The user coordinate at each factor position: the inverse of 'position' over
# the coordinates that are in the factor.
factor_order <- function(position) {
  inside <- which(position > 0L)
  coord <- integer(length(inside))
  coord[position[inside]] <- inside
  coord
}

# The parts of whatever factor 'x' is: a CHMfactor, or a triangular factor
# given with factor = TRUE.
factor_parts <- function(x, call = sys.call(-1)) {
  if (is(x, "CHMfactor")) chm_factor_parts(x, call = call) else triangular_factor_parts(x, call)
}

# The LL' factor of a CHMfactor: P A P' = L L' with row k of P A P' being
# coordinate perm0[k] + 1. Matrix 1.6 turned factor coercions around
# (supernodal factors come back as general matrices holding the supernodes'
# upper zeros), so the factor is read with expand1() where it exists and cut
# to its lower triangle. 'diagonal' is the factored matrix's diagonal in the
# user's ordering, when known.
chm_factor_parts <- function(F, diagonal = NULL, call = sys.call(-1)) {
  n <- F@Dim[1L]
  # Both readers of the slots take LL' factors only, so only a factor they
  # leave can be LDL'.
  L <- if (inherits(F, "dCHMsuper")) supernodal_columns(F) else packed_simplicial(F)
  if (is.null(L)) {
    if (Matrix::isLDL(F)) {
      # A simplicial LDL' factor stores D where L stores its diagonal.
      d <- F@x[F@p[seq_len(n)] + 1L]
      if (!all(is.finite(d) & d > 0))
        not_positive_definite("ldl_negative", call = call)
    }
    expand1 <- get0("expand1", envir = asNamespace("Matrix"), mode = "function",
                    inherits = FALSE)
    L <- if (is.null(expand1)) as(F, "sparseMatrix") else expand1(F, "L")
    L <- lower_csc(as(L, "CsparseMatrix"), call)
  }
  position <- if (length(F@perm) == n) invert_permutation(F@perm + 1L) else seq_len(n)
  names <- if (.hasSlot(F, "Dimnames")) one_set_of_names(F@Dimnames, "x", call = call) else NULL
  list(p = L$p, i = L$i, x = L$x, position = position, names = names,
       diagonal = if (is.null(diagonal)) NULL else diagonal[factor_order(position)],
       source = "CHMfactor")
}

# A simplicial LL' factor whose columns are packed in order already is the
# compressed-column L: read its slots instead of converting (a copy through
# CHOLMOD that costs as much as the factorization). NULL otherwise.
packed_simplicial <- function(F) {
  if (!inherits(F, "dCHMsimpl")) return(NULL)
  type <- F@type
  # type: ordering, is_ll, is_super, is_monotonic
  if (length(type) < 4L || type[2L] != 1L || type[3L] != 0L || type[4L] != 1L) return(NULL)
  n <- F@Dim[1L]
  p <- F@p
  if (length(p) != n + 1L || !identical(p[-1L] - p[-(n + 1L)], F@nz)) return(NULL)
  list(p = F@p, i = F@i, x = F@x)
}

# The entries of each column of a CHOLMOD factor's L: a simplicial factor
# counts them in nz; supernode k of a supernodal one holds w columns over h
# rows, its column c (from 0) the last h - c of them.
factor_column_counts <- function(F) {
  if (!inherits(F, "dCHMsuper")) return(F@nz)
  w <- diff(F@super)
  rep(diff(F@pi), w) - sequence(w) + 1L
}

# A supernodal LL' factor read from its slots, column by column: supernode k
# holds columns super[k] + 0:(w - 1) as a dense column-major block of h rows
# (row indices s[pi[k] + 0:(h - 1)], the first w of them the supernode's own
# columns) at x[px[k] + 1], and column c of the block keeps its rows c..h-1:
# every stored entry on and below the diagonal, explicit zeros included, as
# Matrix's conversion gives them, without the copy through CHOLMOD that costs
# a tenth of the factorization. NULL for any other layout.
supernodal_columns <- function(F) {
  type <- F@type
  # type: ordering, is_ll, is_super, ...
  if (length(type) < 3L || type[2L] != 1L || type[3L] != 1L) return(NULL)
  n <- F@Dim[1L]
  width <- diff(F@super)
  height <- diff(F@pi)
  if (sum(width) != n || any(height < width)) return(NULL)
  k <- rep.int(seq_along(width), width)
  c0 <- seq_len(n) - 1L - F@super[k]
  count <- height[k] - c0
  list(p = c(0L, cumsum(count)), i = F@s[sequence(count, from = F@pi[k] + c0 + 1L)],
       x = F@x[sequence(count, from = F@px[k] + c0 * height[k] + c0 + 1L)])
}

# p, i, x of the lower triangle of a CsparseMatrix whose upper triangle holds
# nothing but structural zeros.
lower_csc <- function(L, call) {
  if (is(L, "triangularMatrix") && L@uplo == "L" && L@diag == "N")
    return(list(p = L@p, i = L@i, x = L@x))
  if (is(L, "triangularMatrix")) L <- diagU2N(L)
  col <- rep.int(seq_len(L@Dim[2L]) - 1L, diff(L@p))
  keep <- L@i >= col
  if (all(keep)) return(list(p = L@p, i = L@i, x = L@x))
  if (any(L@x[!keep] != 0)) raise("factor_not_triangular", call = call)
  list(p = c(0L, cumsum(tabulate(col[keep] + 1L, L@Dim[2L]))), i = L@i[keep], x = L@x[keep])
}

# A triangular factor, given with factor = TRUE: lower L with A = LL', or
# upper R with A = R'R (the convention of chol()). A "pivot" attribute, as
# chol(pivot = TRUE) sets it, says that the factor is of A[pivot, pivot].
triangular_factor_parts <- function(x, call) {
  if (!is_numeric_matrix(x)) raise("factor_numeric", call = call)
  d <- dim(x)
  if (d[1L] != d[2L] || d[1L] == 0L) raise("factor_square", call = call)
  n <- d[1L]
  pivot <- attr(x, "pivot", exact = TRUE)
  rank <- attr(x, "rank", exact = TRUE)
  dn <- dimnames(x)
  tri <- as(x, "CsparseMatrix")
  if (!all(is.finite(tri@x))) raise("factor_not_finite", call = call)
  upper <- if (is(tri, "triangularMatrix")) tri@uplo == "U" else
    !Matrix::isTriangular(tri, upper = FALSE) && Matrix::isTriangular(tri, upper = TRUE)
  if (!is(tri, "triangularMatrix") && !upper && !Matrix::isTriangular(tri, upper = FALSE))
    raise("factor_triangular", call = call)
  if (is(tri, "triangularMatrix")) tri <- diagU2N(tri)
  if (upper) tri <- t(tri)
  L <- lower_csc(as(tri, "generalMatrix"), call)
  position <- seq_len(n)
  if (!is.null(pivot)) {
    if (!is.numeric(pivot) || length(pivot) != n || anyNA(pivot) ||
        !identical(sort(as.integer(pivot)), seq_len(n)))
      raise("pivot", n, call = call)
    if (!is.null(rank) && rank < n)
      singular_error("pivot_rank", format(rank), n, call = call)
    position <- invert_permutation(as.integer(pivot))
    names <- pivoted_names(dn, as.integer(pivot), call)
  } else {
    names <- one_set_of_names(dn, "x", call = call)
  }
  first <- L$p[-(n + 1L)] + 1L
  has_diagonal <- diff(L$p) > 0L & L$i[pmin(first, length(L$i))] == seq_len(n) - 1L
  bad <- which(!has_diagonal | !(L$x[pmin(first, length(L$x))] > 0))
  if (length(bad))
    raise("factor_diagonal", bad[1L],
          if (has_diagonal[bad[1L]]) "a diagonal entry <= 0" else "none", call = call)
  list(p = L$p, i = L$i, x = L$x, position = position, names = names, source = "triangular factor")
}

# chol(pivot = TRUE) leaves one of the factor's two sets of names in the
# original order and may permute the other; the original order is the one
# that the pivot takes to the other (or either, when both agree).
pivoted_names <- function(dn, pivot, call) {
  rn <- dn[[1L]]
  cn <- dn[[2L]]
  if (is.null(rn) || is.null(cn) || identical(rn, cn)) return(if (is.null(rn)) cn else rn)
  if (identical(rn[pivot], cn)) return(rn)
  if (identical(cn[pivot], rn)) return(cn)
  raise("pivot_names", call = call)
}

# A positive pivot so small that rounding alone can explain it means the
# matrix is singular to working precision: CHOLMOD happily factors ICAR and
# random-walk precisions that way and the inverse then holds variances of
# 1e13 and more. The computed square pivot d_j^2 = A_jj - sum_k L_jk^2 carries
# an error of at most about c_j * eps * A_jj, with c_j the number of terms in
# that row of L (the usual backward error bound of Cholesky, since
# (|L||L'|)_jj = A_jj). A pivot within PIVOT_ROUNDING_MARGIN times that bound
# has lost its leading digits to rounding, and so has every variance that
# depends on it: such pivots are counted, so that a refusal can say the
# matrix is singular rather than ill-conditioned.
rounding_pivots <- function(parts, diagonal) {
  n <- length(parts$p) - 1L
  d2 <- parts$x[parts$p[-(n + 1L)] + 1L]^2
  # Entries in each row of L: row 0 holds only the (0, 0) entry.
  terms <- c(1L, tabulate(parts$i, n - 1L))
  sum(d2 <= PIVOT_ROUNDING_MARGIN * terms * .Machine$double.eps * diagonal)
}

# The factored matrix's diagonal in the factor's order, from L itself when
# the matrix is not known.
factored_diagonal <- function(parts) {
  if (!is.null(parts$diagonal)) return(parts$diagonal)
  n <- length(parts$p) - 1L
  Matrix::rowSums(Matrix::sparseMatrix(i = parts$i, p = parts$p, x = parts$x^2, index1 = FALSE,
                                       dims = c(n, n)))
}

# The factor as a lower-triangular Matrix, in the factor's ordering.
factor_matrix <- function(base) {
  m <- length(base$p) - 1L
  new("dtCMatrix", p = base$p, i = base$i, x = base$factor_x, Dim = c(m, m), uplo = "L",
      diag = "N")
}
