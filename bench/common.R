# Shared by the benchmark scripts: repetitions, timing, and the model
# matrices they build. Each script sources this file from its own folder.

reps <- as.integer(Sys.getenv("QUORVANE_BENCH_REPS", "5"))

# Median elapsed seconds of f() over 'times' calls, each after a collection.
median_time <- function(f, times = reps) {
  median(vapply(seq_len(times), function(k) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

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

# CAR precision D - W + shift I of a graph (shift 0: the intrinsic ICAR).
car_precision <- function(W, shift = 0) {
  as(Matrix::forceSymmetric(Matrix::Diagonal(x = Matrix::rowSums(W) + shift) - W), "CsparseMatrix")
}
