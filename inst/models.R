# The standard models of the demo, the benchmarks and the tools: precisions
# of first-order lattices in any dimension, random walks, and the US
# counties' neighbourhood graph that ships with Matrix. Sourced, never part
# of the package's namespace; from the installed package
#
#   source(system.file("models.R", package = "Quorvane"))
#
# and from a checkout, source("inst/models.R").

# Adjacency of a first-order lattice with the given side lengths (2-D, 3-D).
lattice_graph <- function(dims) {
  eye <- lapply(dims, Matrix::Diagonal)
  W <- 0
  for (d in seq_along(dims)) {
    T1 <- Matrix::bandSparse(dims[d], k = 1)
    f <- eye
    f[[d]] <- T1 + Matrix::t(T1)
    W <- W + Reduce(Matrix::kronecker, f)
  }
  W
}

# CAR precision D - rho W + shift I of a graph with adjacency W, D its degrees
# (rho 1 and shift 0: the intrinsic ICAR).
car_precision <- function(W, shift = 0, rho = 1) {
  as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W) + shift) - rho * W),
     "CsparseMatrix")
}

# The CAR precision of a first-order lattice: a side length (a square) or
# the side lengths.
lattice_precision <- function(dims, shift = 0.1) {
  if (length(dims) == 1L) dims <- c(dims, dims)
  car_precision(lattice_graph(dims), shift)
}

# Random walk of order 1 or 2 on n points: the precision D'D of the
# differences, singular with the polynomials of degree < order as null space.
rw_precision <- function(n, order) {
  weights <- if (order == 1) c(-1, 1) else c(1, -2, 1)
  D <- Matrix::bandSparse(n - order, n, k = 0:order, diagonals = lapply(weights, rep, n - order))
  as(Matrix::forceSymmetric(Matrix::crossprod(D)), "CsparseMatrix")
}

# The US counties' neighbourhood graph (Matrix's USCounties); with
# connected = TRUE only the counties that have a neighbour.
us_counties_graph <- function(connected = FALSE) {
  e <- new.env()
  utils::data(USCounties, package = "Matrix", envir = e)
  W <- e$USCounties
  if (connected) {
    keep <- Matrix::rowSums(W) > 0
    W <- W[keep, keep]
  }
  W
}
