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
# their size. Which terms each round pairs depends on Q's pattern alone
# (product_dd_plan()), so a caller that multiplies matrices of one pattern
# again and again passes the plan it made once.
product_dd <- function(Q, u, plan = product_dd_plan(Q)) {
  p <- two_product(Q@x[plan$at], u[plan$column])
  hi <- p$value
  lo <- p$error
  for (round in plan$rounds) {
    paired <- round$paired
    s <- two_sum(hi[paired], hi[paired + 1L])
    hi[paired] <- s$value
    lo[paired] <- lo[paired] + lo[paired + 1L] + s$error
    hi <- hi[round$keep]
    lo <- lo[round$keep]
  }
  out <- numeric(Q@Dim[1L])
  out[plan$row + 1L] <- hi + lo
  out
}

# The pattern's part of product_dd(): the full matrix's terms row by row
# (each row's in column order), as places among Q's stored entries and the
# columns they multiply, and for each round of the reduction the terms it
# pairs (each with the next) and those it keeps. The places come from
# Matrix's own expansion of a copy whose values number the stored entries,
# so that the terms are those of the expansion of Q itself.
product_dd_plan <- function(Q) {
  numbered <- Q
  numbered@x <- as.double(seq_along(Q@x))
  Tq <- as(as(numbered, "generalMatrix"), "TsparseMatrix")
  order_rows <- order(Tq@i)
  row <- Tq@i[order_rows]
  rounds <- list()
  while (length(row) > 1L && anyDuplicated(row)) {
    # Each entry at an even place within its row takes the next one's term.
    rank <- sequence(rle(row)$lengths)
    first <- which(rank %% 2L == 1L)
    paired <- first[first < length(row)]
    paired <- paired[row[paired + 1L] == row[paired]]
    keep <- rep(TRUE, length(row))
    keep[paired + 1L] <- FALSE
    rounds[[length(rounds) + 1L]] <- list(paired = paired, keep = keep)
    row <- row[keep]
  }
  list(at = as.integer(Tq@x[order_rows]), column = Tq@j[order_rows] + 1L, rounds = rounds,
       row = row)
}
