# Robustness helpers: cheap large inputs, an independent R model of every
# routine for small inputs, and a seeded fuzzer of the three matrix routines.
# The messages, the lattice and the dense references come from
# helper-common.R. tools/fuzz.R and tools/memory.R source both files, so the
# long runs and the test suite share one generator.

rob_symbol <- function(name) get(name, envir = asNamespace("Quorvane"))

# The complete set of texts a routine may raise (helper-common.R); a fuzzed
# call that fails with anything else (or crashes) is a fault.
rob_messages <- unname(native_messages)

# ---------------------------------------------------------------------------
# Factors
# ---------------------------------------------------------------------------

# Banded lower triangle of bandwidth b: column j holds rows j .. min(n-1, j+b),
# which contains every entry the recurrence needs. Unit diagonal and small
# off-diagonals keep L L' well conditioned at any n.
rob_banded <- function(n, b, off = 0.5 / max(b, 1)) {
  counts <- pmin(b + 1L, n - seq_len(n) + 1L)
  col_ptr <- c(0L, cumsum(counts))
  row_ind <- sequence(counts, from = seq_len(n) - 1L)
  values <- rep(off, length(row_ind))
  values[col_ptr[-(n + 1L)] + 1L] <- 1
  list(col_ptr = as.integer(col_ptr), row_ind = as.integer(row_ind), values = values)
}

# Simplicial LL' factor of the k x k lattice precision with a fill-reducing
# ordering: the realistic workload at scale.
rob_lattice <- function(k, shift = 0.5) {
  A <- lattice_precision(k, shift, diagonal = "constant")
  L <- factor_L(Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = FALSE))
  list(col_ptr = L@p, row_ind = L@i, values = L@x)
}

# Random factor of order n whose pattern is closed under the recurrence's
# needs: a random lower pattern plus its symbolic fill (closed_pattern).
rob_closed_factor <- function(n, density = 0.2) {
  rows <- lapply(seq_len(n), function(j) {
    below <- seq.int(j, length.out = n - j)
    below[runif(length(below)) < density]
  })
  f <- closed_pattern(rows)
  counts <- diff(f$col_ptr)
  values <- runif(length(f$row_ind), -0.3, 0.3) / sqrt(max(counts))
  values[f$col_ptr[-(n + 1L)] + 1L] <- runif(n, 1, 2)
  c(f, list(values = values))
}

# ---------------------------------------------------------------------------
# Independent R model (dense; small inputs only)
# ---------------------------------------------------------------------------

# Column (1-based) of every stored entry.
rob_columns <- function(f) rep.int(seq_along(diff(f$col_ptr)), diff(f$col_ptr))

# Stored values as a dense symmetric matrix, NA where the pattern holds nothing.
rob_dense_symmetric <- function(f, values = f$values) {
  n <- length(f$col_ptr) - 1L
  S <- matrix(NA_real_, n, n)
  r <- f$row_ind + 1L
  c <- rob_columns(f)
  S[cbind(r, c)] <- values
  S[cbind(c, r)] <- values
  S
}

# Q blocks and factor_trace in the routine's layout, with a bound on the
# rounding error of each entry: the dense reference on the stored values,
# whose coordinate k sits at factor position perm[k].
rob_model_contractions <- function(f, perm, index, design, curvature) {
  Sigma <- rob_dense_symmetric(f)
  m <- dense_contractions(Sigma[perm, perm, drop = FALSE], index, design, curvature)
  list(Q = as.vector(m$Q), Q_bound = as.vector(m$Q_bound), factor_trace = m$factor_trace,
       trace_bound = m$trace_bound)
}

# ---------------------------------------------------------------------------
# Calls
# ---------------------------------------------------------------------------

rob_routines <- c(inverse = "qv_selected_inverse", queries = "qv_selected_queries",
                  contractions = "qv_selected_contractions")

# Written out per argument count rather than through do.call, so that an
# error raised inside the routine names rob_call as its call (R skips the
# .Call builtin's own context), which tells it from an error raised elsewhere.
rob_call <- function(routine, args) {
  sym <- rob_symbol(if (routine %in% names(rob_routines)) rob_routines[[routine]] else routine)
  a <- unname(args)
  switch(as.character(length(a)),
    "0" = .Call(sym),
    "3" = .Call(sym, a[[1]], a[[2]], a[[3]]),
    "5" = .Call(sym, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]]),
    "7" = .Call(sym, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]]),
    stop("no routine takes ", length(a), " arguments"))
}

# Message of a failed call, or NULL.
rob_error <- function(expr) tryCatch({ expr; NULL }, error = conditionMessage)

# Everything a routine writes to R's message stream while it runs, such as
# R's "stack imbalance" report after an unbalanced .Call.
rob_stderr_of <- function(expr) {
  out <- character(0)
  con <- textConnection("out", "w", local = TRUE)
  sink(con, type = "message")
  tryCatch(force(expr), finally = { sink(type = "message"); close(con) })
  out
}

# Runs f() under a wall-clock limit and returns the condition that ended it,
# or NULL if it completed. The limit is lifted however f() ends.
rob_time_limited <- function(f, seconds) {
  on.exit(setTimeLimit(cpu = Inf, elapsed = Inf, transient = FALSE))
  tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    f()
    NULL
  }, error = function(e) e)
}

# ---------------------------------------------------------------------------
# Fuzzer
# ---------------------------------------------------------------------------

rob_pick <- function(x) x[[sample.int(length(x), 1L)]]

# A valid call of each routine on a random small closed factor.
rob_valid_case <- function(routine, n = sample.int(40L, 1L)) {
  f <- rob_closed_factor(n, density = runif(1, 0, 0.5))
  if (n <= 8 && runif(1) < 0.3) {
    # A diagonal factor whose index vectors are compact (ALTREP) sequences.
    f <- list(col_ptr = 0:n, row_ind = 0:(n - 1L), values = runif(n, 0.5, 2))
  }
  if (routine == "inverse") return(list(routine = routine, args = f, valid = TRUE))
  cols <- rob_columns(f)
  if (routine == "queries") {
    m <- rob_pick(list(0L, 1L, sample.int(50L, 1L)))
    k <- sample.int(length(f$row_ind), m, replace = TRUE)
    r <- f$row_ind[k] + 1L
    c <- cols[k]
    swap <- runif(m) < 0.5  # (r, c) and its mirror (c, r) read the same entry
    qr <- r; qr[swap] <- c[swap]
    qc <- c; qc[swap] <- r[swap]
    args <- c(f, list(query_rows = qr, query_cols = qc))
    return(list(routine = routine, args = args, valid = TRUE))
  }
  # Contractions: each observation's coordinates are drawn from one column's
  # rows, which the closed pattern holds as a clique.
  t <- sample.int(6L, 1L)
  o <- sample.int(min(6L, n), 1L)
  h <- sample.int(3L, 1L)
  args <- c(f, clique_observations(f, t, o, h))
  list(routine = routine, args = args, valid = TRUE)
}

# Malformed replacements for one argument. Integer arguments get positions
# that are missing, out of range or repeated; doubles get non-finite,
# signed-zero, tiny and huge values; any argument can change type, length
# or attributes in every way R allows.
rob_mutate_arg <- function(x, n) {
  len <- length(x)
  at <- if (len > 0) sample.int(len, 1L) else 1L
  set_at <- function(v) { if (len > 0) x[at] <- v; x }
  if (is.integer(x) && runif(1) < 0.6) {
    return(switch(sample.int(8L, 1L),
      set_at(NA_integer_), set_at(0L), set_at(-1L), set_at(as.integer(n)),
      set_at(as.integer(n) + 1L), set_at(.Machine$integer.max),
      set_at(-.Machine$integer.max),
      if (len > 1) { x[c(at, if (at < len) at + 1L else at - 1L)] <- x[at]; x } else x))
  }
  if (is.double(x) && runif(1) < 0.6) {
    return(set_at(rob_pick(list(NaN, NA_real_, Inf, -Inf, 0, -0, -1, 1e-300, 5e-324,
                                1e300, .Machine$double.xmax, -1e200))))
  }
  switch(sample.int(14L, 1L),
    as.double(x), as.integer(x), as.logical(x), as.character(x),
    if (len > 0) x[-len] else x, c(x, x[len]), x[0],
    NULL, list(x), as.complex(x), { names(x) <- seq_along(x); x },
    { attr(x, "dim") <- length(x); x },
    structure(x, class = "quorvane_other"),
    if (is.integer(x)) structure(x, levels = as.character(seq_len(max(1L, n + 1L))),
                                 class = "factor") else as.raw(x))
}

# Malformed dims and shapes of the two matrices of the contractions.
rob_mutate_shape <- function(x) {
  switch(sample.int(6L, 1L),
    as.vector(x),
    t(x),
    array(x, c(dim(x), 1L)),
    x[0, , drop = FALSE],
    x[, 0, drop = FALSE],
    cbind(x, x[, 1]))
}

# Arguments at or past the caps that are cheap to build.
rob_mutate_cap <- function(case) {
  a <- case$args
  n <- length(a$col_ptr) - 1L
  switch(case$routine,
    inverse = , queries = {
      u <- runif(1)
      if (u < 0.05) {
        # Dense lower triangle of order 3558: inside the fill cap, over the
        # recurrence work cap (15007676615 products).
        counts <- 3558:1
        a$col_ptr <- c(0L, cumsum(counts))
        a$row_ind <- sequence(counts, from = 0:3557)
        a$values <- rep(1, length(a$row_ind))
      } else if (u < 0.5) {
        a$col_ptr <- c(a$col_ptr, rep(a$col_ptr[n + 1L], 60001L - n))  # n = 60001
      } else if (case$routine == "queries") {
        a$query_rows <- a$query_cols <- rep(1L, 8000001L)
      } else {
        a$row_ind <- integer(15000001L)  # the fill cap, tested before the lengths agree
      }
    },
    contractions = {
      k <- sample.int(4L, 1L)
      o <- c(1L, 129L, 128L, 1L)[k]
      t <- c(25001L, 1L, 6104L, 1L)[k]
      h <- if (k == 4L) 9L else nrow(a$design)
      a$index <- matrix(1L, t, o)
      a$design <- matrix(1, h, o)
      a$curvature <- numeric(t * h * h)
    })
  a
}

# One to three faults in a valid case.
rob_mutated_case <- function(routine) {
  case <- rob_valid_case(routine)
  case$valid <- FALSE
  if (runif(1) < 0.02) {
    case$args <- rob_mutate_cap(case)
    return(case)
  }
  n <- length(case$args$col_ptr) - 1L
  p <- case$args$col_ptr
  long <- which(diff(p) > 1L)
  if (length(long) && runif(1) < 0.05) {
    # A tiny diagonal over a huge entry below it: that column's computed
    # entries overflow while every input is finite.
    j <- long[sample.int(length(long), 1L)]
    case$args$values[p[j] + 1:2] <- c(1e-200, 1e200)
    return(case)
  }
  for (k in seq_len(sample.int(3L, 1L))) {
    name <- sample(names(case$args), 1L)
    x <- case$args[[name]]
    x <- tryCatch(suppressWarnings(rob_mutate_one(name, x, n)), error = function(e) x)
    if (is.null(x)) case$args[name] <- list(NULL) else case$args[[name]] <- x
  }
  case
}

# One fault in argument `name`; a mutation that R itself refuses keeps x.
rob_mutate_one <- function(name, x, n) {
  if (name %in% c("index", "design") && is.matrix(x) && runif(1) < 0.4)
    return(rob_mutate_shape(x))
  if (name %in% c("design", "curvature") && runif(1) < 0.2)
    return(x * rob_pick(list(1e200, 1e300, -1e250)))  # finite, but overflows the sums
  if (name == "perm" && runif(1) < 0.3)
    return(rob_pick(list(rev(x), c(x[-1], x[1]), sample(x, replace = TRUE))))
  if (is.matrix(x) && length(x) > 0 && runif(1) < 0.5) {
    x[sample.int(length(x), 1L)] <- rob_pick(list(NA, 0, n + 1, NaN, Inf, 1e300))
    return(x)
  }
  rob_mutate_arg(x, n)
}

# Why a successful result is wrong, or NULL. Every success is checked for
# shape and finiteness; queries against the stored values exactly; valid
# inverses and every contraction against the dense model.
rob_result_fault <- function(case, res) {
  # The routines ignore classes; so does the model.
  a <- lapply(case$args, function(x) if (is.null(oldClass(x))) x else unclass(x))
  nnz <- length(a$row_ind)
  n <- length(a$col_ptr) - 1L
  if (case$routine == "inverse") {
    if (!identical(names(res), c("x", "dimension", "factor_entries", "inner_products",
                                 "value_bytes"))) return("inverse: names")
    counts <- diff(a$col_ptr)
    if (!identical(res[-1], list(dimension = n, factor_entries = as.double(nnz),
                                 inner_products = sum((counts - 1)^2),
                                 value_bytes = 8 * nnz))) return("inverse: work report")
    x <- res$x
    if (!is.double(x) || length(x) != nnz || !is.null(attributes(x)) || !all(is.finite(x)) ||
        any(x[a$col_ptr[-(n + 1L)] + 1L] <= 0)) return("inverse: x malformed")
    if (case$valid && n <= 60) {
      want <- dense_selected_inverse(a)
      if (!isTRUE(all(abs(x - want) <= 1e-10 * max(abs(want))))) return("inverse: differs from model")
    }
  } else if (case$routine == "queries") {
    if (length(a$query_rows) == 0) {
      if (!identical(res, double(0))) return("queries: empty result")
      return(NULL)
    }
    S <- rob_dense_symmetric(a)
    if (!identical(res, S[cbind(a$query_rows, a$query_cols)])) return("queries: values")
  } else {
    if (!identical(names(res), c("Q", "factor_trace", "local_queries_upper_bound",
                                 "scratch_bytes"))) return("contractions: names")
    t <- nrow(a$index); o <- ncol(a$index); h <- nrow(a$design)
    if (!is.double(res$Q) || length(res$Q) != t * h * h || !is.null(attributes(res$Q)) ||
        !identical(dim(res$factor_trace), c(h, o)) || !all(is.finite(res$Q)) ||
        !all(is.finite(res$factor_trace))) return("contractions: shape")
    if (!identical(res[3:4], list(local_queries_upper_bound = as.double(t) * o * o,
                                  scratch_bytes = as.double((o + h) * o) * 8 + 16384 +
                                    as.double(n + o) * 4)))
      return("contractions: figures")
    m <- rob_model_contractions(a, a$perm, a$index, a$design, a$curvature)
    if (!isTRUE(all(abs(res$Q - m$Q) <= 1e-12 * m$Q_bound + 1e-300)) ||
        !isTRUE(all(abs(res$factor_trace - m$factor_trace) <= 1e-12 * m$trace_bound + 1e-300)))
      return("contractions: differ from model")
  }
  NULL
}

# Runs one case; returns list(outcome, fault). outcome is "ok" or the message.
rob_run_case <- function(case) {
  before <- lapply(case$args, deep_copy)
  res <- tryCatch(rob_call(case$routine, case$args), error = function(e) e)
  fault <- NULL
  if (!identical(before, case$args, num.eq = FALSE, single.NA = FALSE))
    fault <- "an argument was modified"
  if (inherits(res, "error")) {
    outcome <- conditionMessage(res)
    if (!outcome %in% rob_messages) fault <- c(fault, paste("unexpected error:", outcome))
    if (case$valid)
      fault <- c(fault, paste("valid case refused:", outcome))
  } else {
    outcome <- "ok"
    fault <- c(fault, rob_result_fault(case, res))
  }
  list(outcome = outcome, fault = fault)
}

# Case number i of a seeded run: its own seed, so any case can be replayed
# alone. Half valid, half malformed, routines in turn.
rob_case <- function(seed, i) {
  set.seed(seed + i)
  routine <- names(rob_routines)[(i %% 3L) + 1L]
  if (runif(1) < 0.3) rob_valid_case(routine) else rob_mutated_case(routine)
}

# Runs cases from .. to of a seeded run. Returns the outcome counts per
# routine and the faults found (with the case numbers that replay them).
rob_fuzz <- function(seed, from, to) {
  outcomes <- character(0)
  routines <- character(0)
  faults <- character(0)
  for (i in from:to) {
    case <- rob_case(seed, i)
    r <- rob_run_case(case)
    outcomes[length(outcomes) + 1L] <- r$outcome
    routines[length(routines) + 1L] <- case$routine
    if (length(r$fault))
      faults <- c(faults, sprintf("case %d (%s): %s", i, case$routine,
                                  paste(r$fault, collapse = "; ")))
  }
  list(table = table(routine = routines, outcome = outcomes), faults = faults)
}
