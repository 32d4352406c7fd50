# Error-free arithmetic: products and sums carried as a value and its exact
# rounding error, for the few quantities whose digits a plain double sum
# would lose (residuals along the constraints, a matrix-vector product
# against a nearly null direction). R rounds each operation to double and
# fuses nothing, so the transformations below are exact.

# a * b as value + error exactly (Dekker's product with Veltkamp's split;
# R's arithmetic rounds each operation to double, so nothing is fused).
two_product <- function(a, b) {
  value <- a * b
  sa <- veltkamp_split(a)
  sb <- veltkamp_split(b)
  error <- ((sa$high * sb$high - value) + sa$high * sb$low + sa$low * sb$high) + sa$low * sb$low
  list(value = value, error = error)
}

veltkamp_split <- function(x) {
  t <- 134217729 * x
  high <- t - (t - x)
  list(high = high, low = x - high)
}

# a + b as value + error exactly (Knuth's two-sum).
two_sum <- function(a, b) {
  value <- a + b
  bb <- value - a
  list(value = value, error = (a - (value - bb)) + (b - bb))
}

# Q %*% u for a sparse symmetric Q (as its lower triangle, a dsCMatrix) and
# a vector u, each product split into its exact parts and each row's sum
# carried in two doubles by pairwise reduction (log2 of the longest row
# rounds, each over every entry), rounded once at the end: the result is
# u's image to one rounding, even where the terms cancel to a millionth of
# their size.
product_dd <- function(Q, u) {
  Tq <- as(as(Q, "generalMatrix"), "TsparseMatrix")
  p <- two_product(Tq@x, u[Tq@j + 1L])
  order_rows <- order(Tq@i)
  row <- Tq@i[order_rows]
  hi <- p$value[order_rows]
  lo <- p$error[order_rows]
  while (length(row) > 1L && anyDuplicated(row)) {
    # Each entry at an even place within its row takes the next one's term.
    rank <- sequence(rle(row)$lengths)
    first <- which(rank %% 2L == 1L)
    paired <- first[first < length(row)]
    paired <- paired[row[paired + 1L] == row[paired]]
    s <- two_sum(hi[paired], hi[paired + 1L])
    hi[paired] <- s$value
    lo[paired] <- lo[paired] + lo[paired + 1L] + s$error
    keep <- rep(TRUE, length(row))
    keep[paired + 1L] <- FALSE
    row <- row[keep]
    hi <- hi[keep]
    lo <- lo[keep]
  }
  out <- numeric(Tq@Dim[1L])
  out[row + 1L] <- hi + lo
  out
}
