# The standard models of the demo, the benchmarks, the tools and the tests:
# first-order lattices in any dimension and their precisions, CAR
# precisions of a graph, random walks, and the US counties' neighbourhood
# graph that ships with Matrix; one builder each, which every script and test
# that needs the model calls. Sourced, never part of the package's
# namespace; from the installed package
#
#   source(system.file("models.R", package = "Quorvane"))
#
# and from a checkout, source("inst/models.R").

# The edges of a first-order lattice with the given side lengths (a path,
# 2-D, 3-D), nodes numbered with the first extent fastest: node i1 + k1 (i2 - 1)
# + ...; the edges along the first extent first, each direction's in node
# order (a weighted lattice draws its weights in this order).
lattice_edges <- function(dims) {
  n <- prod(dims)
  id <- array(seq_len(n), dims)
  from <- to <- integer(0)
  for (d in seq_along(dims)) {
    if (dims[d] < 2) next
    lo <- slice.index(id, d) < dims[d]
    from <- c(from, id[lo])
    to <- c(to, id[lo] + prod(dims[seq_len(d - 1)]))
  }
  list(n = n, from = from, to = to)
}

# Adjacency of a first-order lattice with the given side lengths (a path,
# 2-D, 3-D), numbered as lattice_edges() numbers its nodes.
lattice_graph <- function(dims) {
  e <- lattice_edges(dims)
  Matrix::sparseMatrix(i = c(e$from, e$to), j = c(e$to, e$from), x = 1, dims = c(e$n, e$n))
}

# CAR precision D - rho W + shift I of a graph with adjacency W, D its degrees
# (rho 1 and shift 0: the intrinsic ICAR).
car_precision <- function(W, shift = 0, rho = 1) {
  as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W) + shift) - rho * W),
     "CsparseMatrix")
}

# The precision of a first-order lattice GMRF with extents dims (one k means
# k x k): each edge of weight w (1, or drawn by weights(number of edges))
# gives -w off the diagonal; the diagonal is each node's weighted degree
# plus shift (the CAR precision D - W + shift I), or with diagonal =
# "constant" the interior degree 2 * length(dims) plus shift at every node.
# uplo says which triangle is stored: CHOLMOD may round the factor
# differently for the two, so a case keeps the triangle it was written with.
lattice_precision <- function(dims, shift = 0.1, weights = NULL,
                              diagonal = c("degree", "constant"), uplo = "L") {
  diagonal <- match.arg(diagonal)
  if (length(dims) == 1L) dims <- c(dims, dims)
  e <- lattice_edges(dims)
  n <- e$n
  a <- e$from
  b <- e$to
  w <- if (is.null(weights)) rep(1, length(a)) else weights(length(a))
  if (diagonal == "degree") {
    deg <- numeric(n)
    s <- rowsum(c(w, w), c(a, b))
    deg[as.integer(rownames(s))] <- s
    d <- deg + shift
  } else {
    d <- rep(2 * length(dims) + shift, n)
  }
  Q <- Matrix::sparseMatrix(i = c(seq_len(n), pmax(a, b)), j = c(seq_len(n), pmin(a, b)),
                            x = c(d, -w), dims = c(n, n), symmetric = TRUE)
  if (Q@uplo != uplo) Q <- Matrix::forceSymmetric(Q, uplo = uplo)
  Q
}

# Random walk of order 1 or 2 on n points: the precision D'D of the
# differences, singular with the polynomials of degree < order as null space;
# uplo the triangle stored.
rw_precision <- function(n, order, uplo = "U") {
  weights <- if (order == 1) c(-1, 1) else c(1, -2, 1)
  D <- Matrix::bandSparse(n - order, n, k = 0:order, diagonals = lapply(weights, rep, n - order))
  as(Matrix::forceSymmetric(Matrix::crossprod(D), uplo = uplo), "CsparseMatrix")
}

# The US counties' neighbourhood graph (Matrix's USCounties, its edges
# weighted); with binary = TRUE a 1 between neighbours, with connected = TRUE
# only the counties that have a neighbour.
us_counties_graph <- function(connected = FALSE, binary = FALSE) {
  e <- new.env()
  utils::data(USCounties, package = "Matrix", envir = e)
  W <- e$USCounties
  if (binary) W@x[] <- 1
  if (connected) {
    keep <- Matrix::rowSums(W) > 0
    W <- W[keep, keep]
  }
  W
}
