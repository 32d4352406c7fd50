# The graph of a symmetric matrix's pattern: its neighbourhoods, a
# breadth-first search for a local part of it, the column counts of the
# factor of such a part (the cost model of the factorization's choice and of
# added pairs), and its connected components.

# Where a search starts by default (a fraction of the way through the
# matrix's order: inside a lattice or mesh numbered row by row), and the
# rows it leaves out as dense, as AMD leaves them out: more than
# DENSE_ROW_FACTOR * sqrt(n) entries.
START_FRACTION <- 0.618
DENSE_ROW_FACTOR <- 10
# The sizes of the parts that searches read, as shares of n: a first, cheap
# one (n / 64) and the one that decides (n / 16).
PART_SHARES <- c(64, 16)

# The graph of the symmetric matrix M as a general pattern matrix G, its
# column counts 'degree' (the diagonal included), and the coordinates a
# search skips: dense rows and coordinates without neighbours.
search_graph <- function(M) {
  n <- M@Dim[1L]
  G <- as(as(M, "nMatrix"), "generalMatrix")
  degree <- G@p[2:(n + 1L)] - G@p[1:n]
  list(G = G, degree = degree, skip = degree > DENSE_ROW_FACTOR * sqrt(n) | degree <= 1L)
}

# Whether the coordinates of each pair are neighbours in the graph of the
# symmetric matrix M or share a neighbour (its diagonal stored, as a
# precision's is).
near_pairs <- function(M, e, f) {
  if (!length(e)) return(logical(0))
  G <- as(as(M, "nMatrix"), "generalMatrix")
  Matrix::colSums(G[, e, drop = FALSE] & G[, f, drop = FALSE]) > 0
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

# The growth of the factorization's work (the sum of its squared column
# counts) when the pairs 'added' are added to the symmetric matrix M,
# measured on the part of M nearest one of them: the n / 16 coordinates of
# the search that the choice of factorization makes, with and without the
# pairs inside it.
pattern_growth <- function(M, added, perm) {
  n <- M@Dim[1L]
  g <- search_graph(M)
  start <- added[(nrow(added) + 1L) %/% 2L, 1L]
  part <- nearest_coordinates(g$G, g$degree, g$skip, ceiling(n / PART_SHARES[2L]),
                              start = start)$part
  before <- part_column_counts(g$G, g$degree, part, perm)
  after <- part_column_counts(g$G, g$degree, part, perm, extra = added)
  sum(after^2) / sum(before^2)
}

# Connected components of the graph of a symmetric matrix's non-zero
# off-diagonal entries, numbered by their smallest node: union by hooking the
# larger of two roots under the smaller, then full path compression, until
# every edge joins one component.
graph_components <- function(M) {
  Tm <- as(M, "TsparseMatrix")
  edge <- Tm@i != Tm@j & Tm@x != 0
  i <- Tm@i[edge] + 1L
  j <- Tm@j[edge] + 1L
  root <- seq_len(M@Dim[1L])
  repeat {
    ri <- root[i]
    rj <- root[j]
    apart <- ri != rj
    if (!any(apart)) break
    root[pmax(ri, rj)[apart]] <- pmin(ri, rj)[apart]
    repeat {
      up <- root[root]
      if (identical(up, root)) break
      root <- up
    }
  }
  match(root, sort(unique(root)))
}
