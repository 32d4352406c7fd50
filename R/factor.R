# Factors: factoring a precision matrix, reading every kind of Cholesky
# factor into the native routines' form, and the pivot test that refuses a
# matrix singular to working precision.
#
# The native form ("parts") is the factor L of P A P' = L L' as 0-based
# lower compressed columns p, i, x, plus 'position': the 1-based position in
# the factor of each user coordinate (0 for a coordinate that is not in the
# factor, see constraints.R).

# A pivot within this factor of its rounding bound has lost its leading three
# digits to rounding (see check_pivots()).
PIVOT_ROUNDING_MARGIN <- 1e3

# ---- Factoring a matrix ----------------------------------------------------

# The LL' factor of a dsCMatrix of our own, or a classed error naming 'arg'.
# 'perm' is TRUE (CHOLMOD's fill-reducing ordering) or FALSE (Q's own order);
# 'super' TRUE, FALSE or NA (chosen by supernodal_pays()).
factorize <- function(Q, perm, super, arg = "x", advice = say("not_pd_intrinsic_advice"),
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

# ---- Choosing the factorization ----------------------------------------------
#
# CHOLMOD's supernodal factorization works on dense blocks with the BLAS; its
# simplicial one column by column. The supernodal one is the faster where the
# factor's columns are long (a 3-D lattice), the simplicial one where they
# are short (a 2-D lattice): there the blocks are small, and the supernodal
# factor also stores the explicit zeros of its merged blocks (45 % more
# entries on the 244 x 244 lattice, 6 % on the 30^3 one), which the reading
# of the factor, the recurrence and R's memory management pay for. CHOLMOD
# decides by the flops per factor entry of its symbolic analysis,
# sum(c^2) / sum(c) over the column counts c, and goes supernodal from 40.
# End to end, with the recurrence, the crossover on the problems of
# bench/factorization.R (reference BLAS) lies near 400: a 2-D 13-point
# stencil on 200 x 200 (223) is a fifth faster simplicial, the 20^3 lattice
# (366) the same either way, the 25^3 one (602) a seventh faster supernodal.
# Matrix runs CHOLMOD's analysis only together with a numeric factorization,
# so the figure is predicted before factoring, from a part of the matrix:
# the m = n / 16 coordinates nearest a start (a breadth-first search of its
# graph from the coordinate at 0.618 n in the matrix's order, inside a
# lattice or mesh numbered row by row; rows of more than
# DENSE_ROW_FACTOR * sqrt(n) entries and coordinates without neighbours left
# out, as AMD leaves them out). The graph Laplacian plus the identity of the
# part is factored in the same ordering, and its figure is scaled to n
# coordinates as the figure grows with the size s of a graph of dimension d,
# like s^(1 - 1/d) (sqrt(s) on a plane, s^(2/3) in space), d read from the
# search itself (the part holds 2^d times the coordinates within half its
# radius). A part made of whole components (the search ran out of one and
# went on from another) is not scaled. The prediction is within a fifth or
# so of the figure on 2-D problems and a half to two thirds of it on 3-D
# ones, so the supernodal factorization is taken from a prediction of 350.
# A first prediction from n / 64 coordinates settles the clear cases (below
# half the threshold or above twice it) at a quarter of the cost. It costs a
# few milliseconds (about 1 % of selinv() of the 244 x 244 lattice) and
# depends on the pattern alone: the same matrix always gets the same
# factorization.
SUPERNODAL_PREDICTED_FLOPS <- 350
PREDICTION_SHARES <- c(64, 16)
START_FRACTION <- 0.618
DENSE_ROW_FACTOR <- 10
# Below this dimension both factorizations take milliseconds: simplicial.
PREDICTION_MIN_DIMENSION <- 2000

# Whether the supernodal factorization of Q (a dsCMatrix) in the ordering
# 'perm' (TRUE or FALSE, as factorize() takes it) is predicted to be the
# faster end to end.
supernodal_pays <- function(Q, perm) {
  if (Q@Dim[1L] < PREDICTION_MIN_DIMENSION) return(FALSE)
  first <- predicted_flops_per_entry(Q, perm, PREDICTION_SHARES[1L])
  if (first < SUPERNODAL_PREDICTED_FLOPS / 2) return(FALSE)
  if (first > SUPERNODAL_PREDICTED_FLOPS * 2) return(TRUE)
  predicted_flops_per_entry(Q, perm, PREDICTION_SHARES[2L]) >= SUPERNODAL_PREDICTED_FLOPS
}

# The prediction from the n / share coordinates nearest the start.
predicted_flops_per_entry <- function(Q, perm, share) {
  n <- Q@Dim[1L]
  G <- as(as(Q, "nMatrix"), "generalMatrix")
  degree <- G@p[2:(n + 1L)] - G@p[1:n]
  skip <- degree > DENSE_ROW_FACTOR * sqrt(n) | degree <= 1L
  if (all(skip)) return(1)
  search <- nearest_coordinates(G, degree, skip, ceiling(n / share))
  figure <- part_flops_per_entry(G, degree, search$part, perm)
  if (search$whole) return(figure)
  within <- search$within
  radius <- length(within)
  dimension <- if (radius < 4L) Inf else log2(within[radius] / within[radius %/% 2L]) /
    log2(radius / (radius %/% 2L))
  figure * (n / length(search$part))^(1 - 1 / max(dimension, 1))
}

# The first m coordinates that a breadth-first search of the graph G (a
# general pattern matrix, 'degree' its column counts) reaches from 'start'
# (by default the coordinate at START_FRACTION of the order), never entering
# the coordinates marked in 'skip'; 'within' counts those within each
# distance, and 'whole' says whether the search ran out of its component
# first (it then goes on from the next coordinate of least degree).
nearest_coordinates <- function(G, degree, skip, m, start = NULL) {
  seen <- skip
  found <- integer(m)
  got <- 0L
  front <- integer(0)
  within <- integer(0)
  whole <- FALSE
  while (got < m) {
    if (!length(front)) {
      left <- which(!seen)
      if (!length(left)) break
      whole <- got > 0L
      front <- if (got > 0L) left[which.min(degree[left])] else if (!is.null(start) && !seen[start])
        start else left[max(1L, findInterval(START_FRACTION * length(degree), left))]
    } else {
      front <- G@i[sequence(degree[front], from = G@p[front] + 1L)] + 1L
      front <- front[!seen[front]]
      front <- front[!duplicated(front)]
      front <- front[seq_len(min(length(front), m - got))]
    }
    seen[front] <- TRUE
    found[got + seq_along(front)] <- front
    got <- got + length(front)
    if (!whole) within <- c(within, got)
  }
  list(part = found[seq_len(got)], within = within, whole = whole)
}

# sum(c^2) / sum(c) for the column counts c of the factor of the graph
# Laplacian plus the identity of the coordinates 'part' of G.
part_flops_per_entry <- function(G, degree, part, perm) {
  counts <- part_column_counts(G, degree, part, perm)
  sum(counts^2) / sum(counts)
}

# The column counts of the factor of the graph Laplacian plus the identity
# of the coordinates 'part' of G (with the edges 'extra', a two-column matrix
# of coordinates, that join two of them), in their own order (perm = FALSE,
# sorted as in the matrix) or CHOLMOD's (perm = TRUE).
part_column_counts <- function(G, degree, part, perm, extra = NULL) {
  if (!perm) part <- sort(part)
  m <- length(part)
  at <- integer(length(degree))
  at[part] <- seq_len(m)
  row <- at[G@i[sequence(degree[part], from = G@p[part] + 1L)] + 1L]
  col <- rep.int(seq_len(m), degree[part])
  if (!is.null(extra)) {
    a <- at[extra[, 1L]]
    b <- at[extra[, 2L]]
    row <- c(row, pmax(a, b))
    col <- c(col, pmin(a, b))
  }
  keep <- row > col & col > 0L
  keep[keep] <- !duplicated((row[keep] - 1) * m + col[keep])
  row <- row[keep]
  col <- col[keep]
  # Lower compressed columns, each column's diagonal first.
  row <- c(seq_len(m), row)
  col <- c(seq_len(m), col)
  o <- order(col, row, method = "radix")
  B <- new("dsCMatrix", p = c(0L, cumsum(tabulate(col, m))), i = row[o] - 1L,
           x = c(tabulate(col[-seq_len(m)], m) + tabulate(row[-seq_len(m)], m) + 1,
                 rep(-1, length(row) - m))[o], Dim = c(m, m), uplo = "L")
  as.numeric(Cholesky(B, perm = perm, LDL = FALSE, super = FALSE)@colcount)
}

# The factor of M (on the analysed pattern) in F0's symbolic analysis.
refactor <- function(F0, M, arg = "x", advice = say("not_pd_intrinsic_advice"), call)
  checked_factorization(Matrix::update(F0, M), arg, advice, call)

# D Q D for a diagonal D given by its values, as a dsCMatrix (lower).
scale_symmetric <- function(Q, d) {
  S <- forceSymmetric(Matrix::Diagonal(x = d) %*% Q %*% Matrix::Diagonal(x = d), uplo = "L")
  S <- as(S, "CsparseMatrix")
  S@factors <- list()
  S
}

# The selected inverse of a factor's parts: the pivots checked, then the
# native recurrence. The "base" of an object (see covariance.R).
inverse_of_factor <- function(parts, call) {
  check_pivots(parts, call)
  res <- native_call(.Call(qv_selected_inverse, parts$p, parts$i, parts$x))
  list(p = parts$p, i = parts$i, x = res$x, factor_x = parts$x, position = parts$position,
       report = res[c("factor_entries", "inner_products", "value_bytes")])
}

# ---- Reading factors -------------------------------------------------------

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
  if (Matrix::isLDL(F)) {
    # A simplicial LDL' factor stores D where L stores its diagonal.
    d <- F@x[F@p[seq_len(n)] + 1L]
    if (!all(is.finite(d) & d > 0))
      not_positive_definite("ldl_negative", call = call)
  }
  L <- if (is(F, "dCHMsuper")) supernodal_columns(F) else packed_simplicial(F)
  if (is.null(L)) {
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
  if (!is(F, "dCHMsimpl")) return(NULL)
  type <- F@type
  # type: ordering, is_ll, is_super, is_monotonic
  if (length(type) < 4L || type[2L] != 1L || type[3L] != 0L || type[4L] != 1L) return(NULL)
  n <- F@Dim[1L]
  if (length(F@p) != n + 1L || !identical(diff(F@p), F@nz)) return(NULL)
  list(p = F@p, i = F@i, x = F@x)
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
  if (any(L@x[!keep] != 0)) abort("factor_not_triangular", call = call)
  list(p = c(0L, cumsum(tabulate(col[keep] + 1L, L@Dim[2L]))), i = L@i[keep], x = L@x[keep])
}

# A triangular factor, given with factor = TRUE: lower L with A = LL', or
# upper R with A = R'R (the convention of chol()). A "pivot" attribute, as
# chol(pivot = TRUE) sets it, says that the factor is of A[pivot, pivot].
triangular_factor_parts <- function(x, call) {
  if (!is_numeric_matrix(x)) abort("factor_numeric", call = call)
  d <- dim(x)
  if (d[1L] != d[2L] || d[1L] == 0L) abort("factor_square", call = call)
  n <- d[1L]
  pivot <- attr(x, "pivot", exact = TRUE)
  rank <- attr(x, "rank", exact = TRUE)
  dn <- dimnames(x)
  tri <- as(x, "CsparseMatrix")
  if (!all(is.finite(tri@x))) abort("factor_not_finite", call = call)
  upper <- if (is(tri, "triangularMatrix")) tri@uplo == "U" else
    !Matrix::isTriangular(tri, upper = FALSE) && Matrix::isTriangular(tri, upper = TRUE)
  if (!is(tri, "triangularMatrix") && !upper && !Matrix::isTriangular(tri, upper = FALSE))
    abort("factor_triangular", call = call)
  if (is(tri, "triangularMatrix")) tri <- diagU2N(tri)
  if (upper) tri <- t(tri)
  L <- lower_csc(as(tri, "generalMatrix"), call)
  position <- seq_len(n)
  if (!is.null(pivot)) {
    if (!is.numeric(pivot) || length(pivot) != n || anyNA(pivot) ||
        !identical(sort(as.integer(pivot)), seq_len(n)))
      abort("pivot", n, call = call)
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
    abort("factor_diagonal", bad[1L],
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
  abort("pivot_names", call = call)
}

# A positive pivot so small that rounding alone can explain it means the
# matrix is singular to working precision: CHOLMOD happily factors ICAR and
# random-walk precisions that way and the inverse then holds variances of
# 1e13 and more. The computed square pivot d_j^2 = A_jj - sum_k L_jk^2 carries
# an error of at most about c_j * eps * A_jj, with c_j the number of terms in
# that row of L (the usual backward error bound of Cholesky, since
# (|L||L'|)_jj = A_jj). A pivot within PIVOT_ROUNDING_MARGIN times that bound
# has lost its leading digits to rounding, and so has every variance that
# depends on it: refuse it rather than return noise.
check_pivots <- function(parts, call) {
  n <- length(parts$p) - 1L
  # The factored matrix's diagonal, from L itself when the matrix is not known.
  if (is.null(parts$diagonal))
    parts$diagonal <- Matrix::rowSums(Matrix::sparseMatrix(i = parts$i, p = parts$p,
                                                           x = parts$x^2, index1 = FALSE,
                                                           dims = c(n, n)))
  d2 <- parts$x[parts$p[-(n + 1L)] + 1L]^2
  # Entries in each row of L: row 0 holds only the (0, 0) entry.
  terms <- c(1L, tabulate(parts$i, n - 1L))
  singular <- d2 <= PIVOT_ROUNDING_MARGIN * terms * .Machine$double.eps * parts$diagonal
  if (any(singular)) {
    k <- sum(singular)
    singular_error("singular", if (parts$source == "matrix") "'x'" else "the matrix that 'x' factors",
                   k, plural(k, "pivot"), plural(k, "is", "are"), call = call)
  }
}

# (column * n + row), 0-based, of each stored entry of a lower-triangular CSC
# pattern: strictly increasing, since rows are sorted within each column.
lower_keys <- function(p, i) {
  n <- length(p) - 1L
  rep.int(seq_len(n) - 1, diff(p)) * n + i
}

# The factor as a lower-triangular Matrix, in the factor's ordering.
factor_matrix <- function(base) {
  m <- length(base$p) - 1L
  new("dtCMatrix", p = base$p, i = base$i, x = base$factor_x, Dim = c(m, m), uplo = "L",
      diag = "N")
}
