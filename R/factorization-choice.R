# Choosing between CHOLMOD's supernodal and simplicial factorizations when
# selinv(super = NA): a prediction, from a part of the matrix, of the flops
# per factor entry that decide which is the faster end to end.
#
# CHOLMOD's supernodal factorization works on dense blocks with the BLAS, its
# simplicial one column by column: the supernodal one is the faster where the
# factor's columns are long (a 3-D lattice), the simplicial one where they are
# short (a 2-D lattice), where it also stores the explicit zeros of its merged
# blocks, which the reading of the factor, the recurrence and R's memory
# management pay for. What decides is the flops per factor entry of the
# symbolic analysis, sum(c^2) / sum(c) over the column counts c. Matrix runs
# CHOLMOD's analysis only together with a numeric factorization, so the
# figure is predicted before factoring, from a part of the matrix: the
# m = n / 16 coordinates nearest a start (a breadth-first search of its graph
# from the coordinate at START_FRACTION of the matrix's order, inside a
# lattice or mesh numbered row by row; rows of more than
# DENSE_ROW_FACTOR * sqrt(n) entries and coordinates without neighbours left
# out, as AMD leaves them out). The graph Laplacian plus the identity of the
# part is factored in the same ordering, and its figure is scaled to n
# coordinates as the figure grows with the size s of a graph of dimension d,
# like s^(1 - 1/d), d read from the search itself (the part holds 2^d times
# the coordinates within half its radius). A part made of whole components
# is not scaled. A first prediction from n / 64 coordinates settles the
# clear cases (below half the threshold or above twice it) at a quarter of
# the cost. The prediction depends on the pattern alone: the same matrix
# always gets the same factorization.
#
# The threshold sits at the end-to-end crossover that bench/factorization-choice.R
# measures; the measured figures (the crossover, the prediction's error on
# 2-D and 3-D problems, its cost) are kept in the benchmark record,
# bench/records.md, not here, where they would go stale.

# The predicted figure from which the supernodal factorization is taken.
SUPERNODAL_PREDICTED_FLOPS <- 350
# Below this dimension both factorizations take milliseconds: simplicial.
PREDICTION_MIN_DIMENSION <- 2000

# Whether the supernodal factorization of Q (a dsCMatrix) in the ordering
# 'perm' (TRUE or FALSE, as factorize() takes it) is predicted to be the
# faster end to end.
supernodal_pays <- function(Q, perm) {
  if (Q@Dim[1L] < PREDICTION_MIN_DIMENSION) return(FALSE)
  first <- predicted_flops_per_entry(Q, perm, PART_SHARES[1L])
  if (first < SUPERNODAL_PREDICTED_FLOPS / 2) return(FALSE)
  if (first > SUPERNODAL_PREDICTED_FLOPS * 2) return(TRUE)
  predicted_flops_per_entry(Q, perm, PART_SHARES[2L]) >= SUPERNODAL_PREDICTED_FLOPS
}

# The prediction from the n / share coordinates nearest the start.
predicted_flops_per_entry <- function(Q, perm, share) {
  n <- Q@Dim[1L]
  g <- search_graph(Q)
  if (all(g$skip)) return(1)
  search <- nearest_coordinates(g$G, g$degree, g$skip, ceiling(n / share))
  figure <- part_flops_per_entry(g$G, g$degree, search$part, perm)
  if (search$whole) return(figure)
  within <- search$within
  radius <- length(within)
  dimension <- if (radius < 4L) Inf else log2(within[radius] / within[radius %/% 2L]) /
    log2(radius / (radius %/% 2L))
  figure * (n / length(search$part))^(1 - 1 / max(dimension, 1))
}

# sum(c^2) / sum(c) for the column counts c of the factor of the graph
# Laplacian plus the identity of the coordinates 'part' of G.
part_flops_per_entry <- function(G, degree, part, perm) {
  counts <- part_column_counts(G, degree, part, perm)
  sum(counts^2) / sum(counts)
}
