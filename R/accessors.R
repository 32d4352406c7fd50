# Answers from a "selinv" object, in the user's own ordering: the diagonal,
# the whole selected inverse as a Matrix object, and entries at chosen pairs.

marginal_variances <- function(x, factor = FALSE, ...) {
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  v <- covariance_diagonal(s)
  names(v) <- s$names
  v
}

selinv_matrix <- function(x, ordering = c("original", "factor"), factor = FALSE, ...) {
  ordering <- choice(ordering, c("original", "factor"), "ordering")
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  coord <- factor_order(s$position)
  # The user pairs of the stored lower triangle, column by column.
  r <- coord[s$i + 1L]
  c <- coord[rep.int(seq_along(coord), diff(s$p))]
  x <- s$x
  if (!is.null(s$lowrank)) x <- x + lowrank_entries(s$lowrank, r, c)
  # Coordinates outside the factor (pinned by constraints) come last in the
  # factor's ordering, with their entries on the matrix's own pattern.
  if (length(s$pinned)) {
    r <- c(r, s$pinned_pairs[, 1L])
    c <- c(c, s$pinned_pairs[, 2L])
    x <- c(x, covariance_entries(s, s$pinned_pairs[, 1L], s$pinned_pairs[, 2L]))
  }
  order <- if (ordering == "factor") c(coord, s$pinned) else seq_len(n)
  names <- if (is.null(s$names)) NULL else s$names[order]
  if (ordering == "factor" && !length(s$pinned))
    return(new("dsCMatrix", p = s$p, i = s$i, x = x, Dim = c(n, n),
               Dimnames = list(names, names), uplo = "L"))
  at <- integer(n)
  at[order] <- seq_len(n)
  r <- at[r]
  c <- at[c]
  # A stored (row, column) may land above the diagonal: mirror it.
  lower <- r >= c
  Tm <- new("dsTMatrix", i = ifelse(lower, r, c) - 1L, j = ifelse(lower, c, r) - 1L,
            x = x, Dim = c(n, n), Dimnames = list(names, names), uplo = "L")
  as(Tm, "CsparseMatrix")
}

# The user coordinate that sits at each factor position (coordinates outside
# the factor have position 0 and sit nowhere).
factor_order <- function(position) {
  inside <- which(position > 0L)
  coord <- integer(length(inside))
  coord[position[inside]] <- inside
  coord
}

selinv_entries <- function(x, i, j, factor = FALSE, ...) {
  if (missing(j)) {
    if (!is.matrix(i) || ncol(i) != 2L)
      arg_error("'i' must be a two-column matrix of (row, column) pairs when 'j' is missing.")
    j <- i[, 2L]
    i <- i[, 1L]
  }
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  i <- coordinates(i, s, "i")
  j <- coordinates(j, s, "j")
  if (length(i) != length(j)) arg_error("'i' and 'j' must have the same length.")
  covariance_entries(s, i, j)
}

# 1-based user coordinates as an integer vector: whole numbers in 1..n, or
# names matched against the matrix's dimnames.
coordinates <- function(k, s, what) {
  n <- s$dimension
  if (is.character(k)) {
    if (is.null(s$names)) arg_error("'", what, "' holds names but the matrix has no dimnames.")
    if (anyDuplicated(s$names) || anyNA(s$names) || !all(nzchar(s$names)))
      arg_error("'", what, "' holds names but the matrix's dimnames are not unique (duplicated, ",
                "NA or empty names): give it unique names or use whole numbers.")
    m <- match(k, s$names)
    if (anyNA(m)) arg_error("'", what, "' holds names that are not among the matrix's dimnames.")
    return(m)
  }
  if (!is.numeric(k) || anyNA(k) || any(k != trunc(k)) || any(k < 1) || any(k > n))
    arg_error("'", what, "' must hold whole numbers from 1 to ", n, ".")
  as.integer(k)
}

# match.arg(), with the package's condition when 'value' is none of 'choices'.
choice <- function(value, choices, what) {
  tryCatch(match.arg(value, choices), error = function(e)
    arg_error("'", what, "' must be ", paste0("\"", choices, "\"", collapse = " or "), "."))
}

# A "selinv" object stands for an n x n covariance: dim() and dimnames() say
# so, in the user's coordinates.
dim.selinv <- function(x) c(x$dimension, x$dimension)

dimnames.selinv <- function(x) if (is.null(x$names)) NULL else list(x$names, x$names)
