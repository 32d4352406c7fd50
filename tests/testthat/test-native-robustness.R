# No input may crash the native library, write into its arguments, unbalance
# R's protection stack or leave R unable to make the next call. Longer runs
# of the same checks: tools/fuzz.R, tools/sanitize.sh, tools/valgrind.sh.

quick <- function() nzchar(Sys.getenv("QUORVANE_QUICK"))

# Small inputs whose calls touch every allocation and protection of each
# routine, on success and on each kind of failure raised after allocation.
torture_cases <- function() {
  set.seed(7)
  f <- rob_closed_factor(12, density = 0.3)
  inv <- rob_call("inverse", f)
  S <- c(f[1:2], list(values = inv$x))
  gap <- list(col_ptr = c(0L, 3L, 4L, 5L), row_ind = c(0L, 1L, 2L, 1L, 2L),
              values = c(1, 0.1, 0.1, 1, 1))  # column 0 needs (2, 1), which is absent
  perm <- 3:1
  index <- matrix(c(1L, 2L, 2L, 3L), 2, 2)
  contr <- c(rob_banded(3, 2)[1:2], list(values = c(2, 0.5, 0.1, 1, 0.2, 3), perm = perm,
             index = index, design = matrix(c(1, -2, 0.5, 3), 2, 2), curvature = rnorm(8)))
  rows <- f$row_ind + 1L
  cols <- rob_columns(f)
  list(
    inverse = list("inverse", f),
    inverse_pattern_gap = list("inverse", gap),
    inverse_overflow = list("inverse", list(col_ptr = c(0L, 2L, 3L), row_ind = c(0L, 1L, 1L),
                                            values = c(1e-200, 1e200, 1))),
    queries = list("queries", c(S, list(query_rows = c(rows, cols), query_cols = c(cols, rows)))),
    queries_late_fault = list("queries", c(S, list(query_rows = c(rows, 13L),
                                                   query_cols = c(cols, 1L)))),
    contractions = list("contractions", contr),
    contractions_q_overflow = list("contractions",
                                   modifyList(contr, list(design = contr$design * 1e300))),
    contractions_trace_overflow = list("contractions",
                                       modifyList(contr, list(curvature = rep(1.5e308, 8)))),
    caps = list("qv_selected_caps", list()),
    platform = list("qv_selected_platform", list()))
}

call_case <- function(case) rob_call(case[[1]], case[[2]])

tortured <- function(case) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  call_case(case)
}

test_that("every routine gives the same result under gctorture, with protection balanced", {
  cases <- torture_cases()
  for (name in names(cases)) {
    plain <- tryCatch(call_case(cases[[name]]), error = conditionMessage)
    stderr <- rob_stderr_of(
      torture <- tryCatch(tortured(cases[[name]]), error = conditionMessage))
    expect_identical(torture, plain, label = name)
    expect_identical(stderr, character(0), label = name)
  }
  # The failing cases did fail, each with its own message.
  expect_setequal(
    vapply(cases[grepl("gap|fault|overflow", names(cases))],
           function(x) tryCatch({ call_case(x); "ok" }, error = conditionMessage), ""),
    unname(native_messages[c("pattern", "entry", "query_outside", "q_entry", "trace_entry")]))
})

test_that("seeded fuzzing ends every call in a valid result or a fixed message", {
  run <- rob_fuzz(seed = 20261213, from = 1, to = 2000)
  expect_identical(run$faults, character(0))
  # The generator reaches both sides of every routine: correct results and
  # many distinct refusals.
  tab <- run$table
  expect_true(all(tab[, "ok"] >= 100))
  expect_gte(sum(colnames(tab) != "ok"), 25)
})

# Calls that run many times longer than the limit (seconds against 0.05 s,
# with inputs built beforehand): each ends with R's own time-limit error,
# raised at the routine's interrupt poll inside rob_call's .Call, and the
# next call of the same routine returns exactly what it returned before.
test_that("a time limit ends each long loop cleanly and the next call is right", {
  skip_if(quick(), "large inputs")
  set.seed(10)
  small <- lapply(names(rob_routines), rob_valid_case, n = 30L)
  names(small) <- names(rob_routines)
  before <- lapply(small, function(case) rob_call(case$routine, case$args))
  lattice <- rob_lattice(244)                          # n = 59536
  set.seed(11)
  k <- sample.int(length(lattice$row_ind), 8000000L, replace = TRUE)
  band <- rob_banded(1000, 127)
  t <- 6103L; o <- 128L; h <- 8L                       # work 99991552, just under the cap
  start <- sample.int(1000L - o + 1L, t, replace = TRUE)
  index <- matrix(as.integer(start + rep(0:(o - 1L), each = t)), t, o)
  long_calls <- list(
    inverse = list("inverse", lattice),
    queries = list("queries", c(lattice, list(lattice$row_ind[k] + 1L,
                                              rob_columns(lattice)[k]))),
    contractions = list("contractions", c(band, list(seq_len(1000L), index,
                                                     matrix(rnorm(h * o), h, o),
                                                     rnorm(t * h * h)))))
  for (name in names(long_calls)) {
    case <- long_calls[[name]]
    stderr <- rob_stderr_of(cond <- rob_time_limited(function() rob_call(case[[1]], case[[2]]),
                                                     seconds = 0.05))
    expect_s3_class(cond, "error")
    expect_identical(conditionMessage(cond), "reached elapsed time limit", label = name)
    expect_identical(conditionCall(cond)[[1]], as.name("rob_call"), label = name)
    expect_identical(stderr, character(0), label = name)
    expect_identical(rob_call(name, small[[name]]$args), before[[name]], label = name)
  }
})
