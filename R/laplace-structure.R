# H = Q + A'WA for laplace(): its pattern and its one symbolic analysis,
# its values at the curvature weights of an iterate, and the local form of
# A (several predictors per observation through a shared design).
#
# H has one fixed lower pattern for a model: Q's, the pairs of coordinates
# that an observation's predictor joins, and the diagonal. Every H of the
# iteration (and of update() on the same patterns) is that pattern's
# template with new values, H@x = base + C W, so one symbolic analysis
# serves every factorization, and the factor of the last step feeds the
# selected inverse.

# ---- The pattern of H and its symbolic analysis --------------------------------

# H = Q + A' W A on a fixed lower pattern: H@x = base + C W, where C (one row
# per stored entry of H, one column per observed predictor) holds the
# products a_ij a_ik of each observation's coefficients.
laplace_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  obs <- which(model$observed)
  if (!is.null(model$local)) return(local_structure(model))
  # Without A, H = Q + diag(W) has Q's own pattern when Q stores its
  # diagonal (the first entry of each lower column).
  if (is.null(model$A) && all(diff(Ql@p) > 0L) &&
      all(Ql@i[Ql@p[-(n + 1L)] + 1L] == seq_len(n) - 1L))
    return(structure_parts(Ql@p, Ql@i, seq_along(Ql@i), Ql@x,
                           Matrix::sparseMatrix(i = Ql@p[obs] + 1L, j = seq_along(obs), x = 1,
                                                dims = c(length(Ql@i), length(obs))),
                           model))
  if (is.null(model$A)) {
    r <- obs
    c <- obs
    o <- seq_along(obs)
    w <- rep(1, length(obs))
  } else {
    Ta <- as(model$Aobs, "TsparseMatrix")
    keep <- Ta@x != 0
    ai <- Ta@i[keep] + 1L
    aj <- Ta@j[keep] + 1L
    ax <- Ta@x[keep]
    ord <- order(ai, aj)
    ai <- ai[ord]
    aj <- aj[ord]
    ax <- ax[ord]
    # Each observation's pairs of coefficients (j, k), j >= k.
    counts <- tabulate(ai, length(obs))
    first <- c(0L, cumsum(counts))[ai]
    reps <- counts[ai]
    left <- rep(seq_along(ai), reps)
    right <- first[left] + sequence(reps)
    keep <- aj[left] >= aj[right]
    left <- left[keep]
    right <- right[keep]
    r <- aj[left]
    c <- aj[right]
    o <- ai[left]
    # Each pair j > k once, as the lower triangle stores it.
    w <- ax[left] * ax[right]
  }
  keys_q <- lower_keys(Ql@p, Ql@i)
  keys_a <- pair_keys(r, c, n)
  keys <- sort(unique(c(keys_q, keys_a, diagonal_keys(n))))
  pattern <- keys_pattern(keys, n)
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Ql@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = o, x = w,
                            dims = c(length(keys), length(obs)))
  structure_parts(pattern$p, pattern$i, q_at, base, C, model)
}

structure_parts <- function(p, i, q_at, base, C, model) {
  n <- model$n
  # Where each observed predictor touches one entry of H of its own (one
  # coordinate each, as without A), C W is a scatter that needs no product.
  single <- if (all(diff(C@p) == 1L) && !anyDuplicated(C@i)) list(at = C@i + 1L, x = C@x)
  # H's stored entries as (row, column) pairs and their keys, for reading the
  # covariance on H's pattern once per fit; C2 takes those covariances to
  # the observed predictors' variances a' S a (each pair j > k of a row
  # stands for both (j, k) and (k, j)).
  rows <- i + 1L
  cols <- rep.int(seq_len(n), diff(p))
  C2 <- C
  C2@x <- C@x * ifelse(rows[C@i + 1L] == cols[C@i + 1L], 1, 2)
  list(p = p, i = i, base = base, q_at = q_at, C = C, single = single, n = n,
       rows = rows, cols = cols, keys = (cols - 1) * as.double(n) + (rows - 1), C2 = C2,
       At = if (is.null(model$Aobs)) NULL else drop_stored_zeros(as(Matrix::t(model$Aobs), "generalMatrix")),
       along = along_constraints(model),
       template = new("dsCMatrix", p = p, i = i, x = base, Dim = c(n, n), uplo = "L"),
       q_pattern = list(p = model$Ql@p, i = model$Ql@i), a_pattern = if (is.null(model$A)) NULL
       else list(p = model$A@p, i = model$A@i), observed = model$observed, factor = NULL)
}

# Whether some observed predictor's row of A shares a coordinate with a
# constraint: only such a row has a part along the constraints' row space,
# where its variance can lose digits; the others need no test.
along_constraints <- function(model) {
  if (is.null(model$constraints) || is.null(model$Aobs)) return(TRUE)
  touched <- which(colSums(model$constraints != 0) > 0)
  any(Matrix::rowSums(model$Aobs[, touched, drop = FALSE] != 0) > 0)
}

same_structure <- function(st, model) {
  if (is.null(st)) return(FALSE)
  Ql <- model$Ql
  identical(st$q_pattern, list(p = Ql@p, i = Ql@i)) && identical(st$observed, model$observed) &&
    identical(st$a_pattern, if (is.null(model$A)) NULL else list(p = model$A@p, i = model$A@i))
}

lower_pattern <- function(Q) {
  Ql <- lower_triangle(Q)
  list(Ql@p, Ql@i)
}

# H at weights W (on the observed predictors) and the model's Q values.
h_matrix <- function(structure, W) {
  # A slot assignment on a validated template: no validity pass per step.
  H <- structure$template
  one <- structure$single
  if (is.null(one)) {
    return(with_values(H, structure$base + dense_values(structure$C %*% W)))
  }
  x <- structure$base
  x[one$at] <- x[one$at] + one$x * W
  with_values(H, x)
}

# H's diagonal: the first stored entry of each column of its lower pattern,
# which always holds the diagonal (laplace_structure()).
h_diagonal <- function(H) H@x[H@p[-length(H@p)] + 1L]

# The structure with the base values of this model's Q (same pattern):
# q_at places Q's stored lower entries among H's.
with_q_values <- function(structure, model) {
  base <- numeric(length(structure$i))
  base[structure$q_at] <- model$Ql@x
  structure$base <- base
  structure
}

predictor <- function(model, x) {
  eta <- if (is.null(model$A)) x else dense_values(model$A %*% x)
  eta + model$offset
}

# The weights of H's observation part (structure$C's columns) from the
# family's derivatives: -l'' per predictor, or per observation the block
# Lambda' C_i Lambda, C_i = -l''_i (h x h), of its coordinates. With
# 'clamp', curvatures below zero are set to zero (blocks projected on the
# positive semi-definite cone), so that a step's H stays positive definite;
# 'clamped' says whether that changed anything.
curvature_weights <- function(model, d, clamp) {
  if (is.null(model$local)) {
    W <- -d$d2
    clamped <- any(W < 0)
    if (clamp) W <- pmax(W, 0)
    return(list(weights = W, clamped = clamped))
  }
  h <- model$h
  C <- -array(d$d2, c(length(d$d2) / h^2, h, h))
  psd <- psd_blocks(C)
  if (clamp && !all(psd$ok)) C <- psd$C
  Cm <- matrix(C, ncol = h * h)
  list(weights = as.vector(Cm %*% model$local$K), clamped = !all(psd$ok))
}

# Blocks C[i, , ] projected on the positive semi-definite cone, and which
# were already in it. Diagonal dominance settles most blocks at once; the
# others take an eigendecomposition each.
psd_blocks <- function(C) {
  h <- dim(C)[2L]
  if (h == 1L) return(list(C = array(pmax(C, 0), dim(C)), ok = as.vector(C) >= 0))
  off <- 0
  dominant <- rep(TRUE, dim(C)[1L])
  for (r in seq_len(h)) {
    others <- 0
    for (s in seq_len(h)) if (s != r) others <- others + abs(C[, r, s])
    dominant <- dominant & C[, r, r] >= others
  }
  ok <- dominant
  for (i in which(!dominant)) {
    e <- eigen((C[i, , ] + t(C[i, , ])) / 2, symmetric = TRUE)
    if (all(e$values >= 0)) {
      ok[i] <- TRUE
      next
    }
    C[i, , ] <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  }
  list(C = C, ok = ok)
}

# A = list(index = , design = ): observation i's h predictors are
# design %*% x[index[i, ]], as local_contractions() takes them. Returned
# with the equivalent (t h) x n projector (rows predictor by predictor, each
# over all observations) and K, which takes an observation's curvature
# block C_i (as a vector) to its block Lambda' C_i Lambda of coordinate
# pairs.
local_form <- function(A, n, call) {
  if (!is.list(A) || is(A, "Matrix")) return(NULL)
  if (!setequal(names(A), c("index", "design"))) raise("local_form", call = call)
  index <- A$index
  design <- A$design
  if (!is.matrix(index) || !is.numeric(index) || !nrow(index) || !ncol(index) || anyNA(index) ||
      any(index != trunc(index)) || any(index < 1) || any(index > n))
    raise("local_index", n, call = call)
  if (!is.matrix(design) || !is.numeric(design) || ncol(design) != ncol(index) || !nrow(design))
    raise("local_design", ncol(index), call = call)
  if (!all(is.finite(design))) raise("not_finite", "A$design", call = call)
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  t <- nrow(index)
  o <- ncol(index)
  h <- nrow(design)
  rows <- rep(seq_len(t), o * h) + t * (rep(seq_len(h), each = t * o) - 1L)
  cols <- rep(as.vector(index), h)
  x <- rep(as.vector(t(design)), each = t)
  big <- Matrix::sparseMatrix(i = rows, j = cols, x = x, dims = c(t * h, n))
  K <- matrix(0, h * h, o * o)
  for (l in seq_len(o)) for (m in seq_len(o))
    K[, l + (m - 1L) * o] <- as.vector(outer(design[, l], design[, m]))
  list(index = index, design = design, A = as(big, "generalMatrix"), K = K)
}

# H's pattern and its observation part for the local form: each
# observation's pair of coordinate slots (l, m), the pair of coordinates
# taken once in the lower triangle (both orders on the diagonal, where a
# coordinate met twice collects all its slots' terms).
local_structure <- function(model) {
  n <- model$n
  Ql <- model$Ql
  index <- model$local$index
  t <- nrow(index)
  o <- ncol(index)
  slot <- expand.grid(i = seq_len(t), l = seq_len(o), m = seq_len(o))
  a <- index[cbind(slot$i, slot$l)]
  b <- index[cbind(slot$i, slot$m)]
  keep <- a >= b
  r <- a[keep]
  c <- b[keep]
  column <- (slot$i + (slot$l - 1L) * t + (slot$m - 1L) * t * o)[keep]
  keys_q <- lower_keys(Ql@p, Ql@i)
  keys_a <- pair_keys(r, c, n)
  keys <- sort(unique(c(keys_q, keys_a, diagonal_keys(n))))
  pattern <- keys_pattern(keys, n)
  q_at <- match(keys_q, keys)
  base <- numeric(length(keys))
  base[q_at] <- Ql@x
  C <- Matrix::sparseMatrix(i = match(keys_a, keys), j = column, x = 1,
                            dims = c(length(keys), t * o * o))
  structure_parts(pattern$p, pattern$i, q_at, base, C, model)
}
