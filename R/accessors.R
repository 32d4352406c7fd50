# Answers from a "selinv" object, in the user's own ordering: the diagonal,
# the whole selected inverse as a Matrix object, and entries at chosen pairs.

# The advice of an accessor called without its subject.
MISSING_SUBJECT <- "pass a \"selinv\" object, a precision matrix, or a factor of it"

marginal_variances <- function(x, factor = FALSE, ...) {
  if (missing(x)) raise("missing", "x", MISSING_SUBJECT, call = sys.call())
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  v <- covariance_diagonal(s)
  names(v) <- s$names
  v
}

selinv_matrix <- function(x, ordering = c("original", "factor"), factor = FALSE, ...) {
  if (missing(x)) raise("missing", "x", MISSING_SUBJECT, call = sys.call())
  ordering <- check_choice(ordering, c("original", "factor"), "ordering")
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  coord <- factor_order(s$position)
  # The user pairs of the stored lower triangle, column by column.
  row <- coord[s$i + 1L]
  col <- coord[rep.int(seq_along(coord), diff(s$p))]
  x <- s$x
  if (!is.null(s$lowrank)) x <- x + lowrank_entries(s$lowrank, row, col)
  # Coordinates outside the factor (pinned by constraints) come last in the
  # factor's ordering, with their entries on the matrix's own pattern.
  if (length(s$pinned)) {
    row <- c(row, s$pinned_pairs[, 1L])
    col <- c(col, s$pinned_pairs[, 2L])
    x <- c(x, covariance_entries(s, s$pinned_pairs[, 1L], s$pinned_pairs[, 2L]))
  }
  order <- if (ordering == "factor") c(coord, s$pinned) else seq_len(n)
  names <- if (is.null(s$names)) NULL else s$names[order]
  if (ordering == "factor" && !length(s$pinned))
    return(new("dsCMatrix", p = s$p, i = s$i, x = x, Dim = c(n, n),
               Dimnames = list(names, names), uplo = "L"))
  at <- invert_permutation(order)
  row <- at[row]
  col <- at[col]
  # A stored (row, column) may land above the diagonal: mirror it.
  lower <- row >= col
  Tm <- new("dsTMatrix", i = ifelse(lower, row, col) - 1L, j = ifelse(lower, col, row) - 1L,
            x = x, Dim = c(n, n), Dimnames = list(names, names), uplo = "L")
  as(Tm, "CsparseMatrix")
}

selinv_entries <- function(x, i, j, factor = FALSE, ...) {
  call <- sys.call()
  if (missing(x)) raise("missing", "x", MISSING_SUBJECT, call = call)
  if (missing(i)) raise("missing", "i", "pass the rows of the entries, or a two-column matrix of pairs",
                        call = call)
  if (missing(j)) {
    if (!is.matrix(i) || ncol(i) != 2L) raise("pairs_form", "i", call = call)
    j <- i[, 2L]
    i <- i[, 1L]
  }
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  i <- as_coordinates(i, s$dimension, s$names, "i")
  j <- as_coordinates(j, s$dimension, s$names, "j")
  if (length(i) != length(j)) raise("pairs_length", call = call)
  v <- entries_if_on_pattern(s, i, j)
  if (is.null(v)) off_pattern_error(s, i, j, "pairs", "i", call)
  v
}

