# Peak memory of each routine on inputs at or near the caps, beyond its
# inputs and its result, and a check that repeated calls (failing ones
# included) do not grow the process.
#
#   Rscript tools/memory.R                      # every scenario, ~3 minutes
#   Rscript tools/memory.R inverse_lattice      # chosen scenarios
#
# Each scenario runs in a fresh Rscript, so one process peak belongs to one
# call. Two measures, both taken around the call alone (inputs are built and
# collected first):
#   R heap: gc(reset = TRUE) before, gc() after. "max used" is the largest
#     heap R saw, scratch from R_alloc and not yet collected garbage
#     included; minus the heap in use after the call (inputs + result) it is
#     the scratch the call needed beyond its result. The heap in use after
#     the call, less the heap before and the result, is what the call left
#     behind (kept): zero for a clean call, failed calls included.
#   Process: the kernel's peak resident set (VmHWM) is reset through
#     /proc/self/clear_refs just before the call; its rise over the resident
#     set before the call, minus the result, is what the call took beyond
#     its result, whatever allocated it. The child runs with a fixed glibc
#     mmap threshold so that freed blocks leave the resident set at once.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))), "script-options.R"))
mb <- function(bytes) bytes / 2^20

# Simplicial LL' factor of the k^3 lattice precision (7-point stencil, the
# diagonal 6 + shift throughout) with a fill-reducing ordering: long dense
# columns, the inverse's largest block.
lattice3_factor <- function(k, shift = 0.5) {
  A <- lattice_precision(c(k, k, k), shift, diagonal = "constant")
  L <- factor_L(Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = FALSE))
  list(col_ptr = L@p, row_ind = L@i, values = L@x)
}

scenarios <- list(
  inverse_banded = list(
    what = "inverse, banded n = 60000, bandwidth 249 (nnz 14968875, 3.7e9 products)",
    build = function() rob_banded(60000L, 249L),
    call = function(a) rob_call("inverse", a)),
  inverse_lattice = list(
    what = "inverse, 244 x 244 lattice factor (n = 59536)",
    build = function() rob_lattice(244L),
    call = function(a) rob_call("inverse", a)),
  inverse_lattice3 = list(
    what = "inverse, 35^3 lattice factor (n = 42875, longest column 2352 rows, 1.4e10 products)",
    build = function() lattice3_factor(35L),
    call = function(a) rob_call("inverse", a)),
  inverse_fails_last = list(
    what = "inverse, banded n = 60000, pattern gap found at the last column computed",
    build = function() {
      f <- rob_banded(60000L, 249L)
      f$row_ind[250L] <- 300L  # column 0 needs (300, 1), which column 1 does not hold
      f
    },
    call = function(a) tryCatch(rob_call("inverse", a), error = conditionMessage)),
  queries_cap = list(
    what = "8000000 queries on the banded n = 60000, nnz 14968875 matrix",
    build = function() {
      f <- rob_banded(60000L, 249L)
      set.seed(3)
      k <- sample.int(length(f$row_ind), 8000000L, replace = TRUE)
      c(f, list(query_rows = f$row_ind[k] + 1L, query_cols = rob_columns(f)[k]))
    },
    call = function(a) rob_call("queries", a)),
  contractions_cap = list(
    what = "contractions t = 6103, o = 128, h = 8 (work 99991552) on banded n = 60000",
    build = function() {
      n <- 60000L; t <- 6103L; o <- 128L; h <- 8L
      f <- rob_banded(n, o - 1L)
      set.seed(4)
      perm <- sample.int(n)
      start <- sample.int(n - o + 1L, t, replace = TRUE)
      positions <- start + rep(0:(o - 1L), each = t)
      index <- matrix(order(perm)[positions], t, o)
      c(f, list(perm = perm, index = index, design = matrix(rnorm(h * o), h, o),
                curvature = rnorm(t * h * h)))
    },
    call = function(a) rob_call("contractions", a)))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
heap_bytes <- function(g, column) sum(g[, column] * c(56, 8))  # Ncells, Vcells

run_scenario <- function(name) {
  s <- scenarios[[name]]
  # Warm up on a tiny input, so that nothing R loads or compiles on a first
  # call is counted against the routine.
  tiny <- rob_banded(3L, 1L)
  invisible(tryCatch(s$call(tiny), error = function(e) NULL))
  a <- s$build()
  input_bytes <- as.numeric(object.size(a))
  invisible(gc()); invisible(gc())
  rss_before <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")  # VmHWM := VmRSS
  g0 <- gc(reset = TRUE)
  started <- proc.time()[["elapsed"]]
  res <- s$call(a)
  seconds <- proc.time()[["elapsed"]] - started
  hwm <- status_kb("VmHWM")
  g1 <- gc()
  result_bytes <- if (is.character(res)) 0 else as.numeric(object.size(res))
  used_before <- heap_bytes(g0, 1L)
  used_after <- heap_bytes(g1, 1L)
  peak <- heap_bytes(g1, 5L)
  data.frame(scenario = name, seconds = round(seconds, 1), inputs_mb = mb(input_bytes),
             result_mb = mb(result_bytes), heap_rise_mb = mb(peak - used_before),
             heap_beyond_result_kb = (peak - used_after) / 1024,
             heap_kept_kb = (used_after - used_before - result_bytes) / 1024,
             process_rise_mb = mb(hwm - rss_before),
             process_beyond_result_kb = (hwm - rss_before - result_bytes) / 1024,
             outcome = if (is.character(res)) res else "result")
}

# Repeated calls, half of them failing part-way: the resident set and R's
# heap after the last call must match those after the first few.
run_repeat <- function() {
  f <- rob_banded(5000L, 30L)
  gap <- f
  gap$row_ind[31L] <- 100L  # the inverse fails at its last column
  set.seed(5)
  k <- sample.int(length(f$row_ind), 1e5, replace = TRUE)
  q <- list(f$row_ind[k] + 1L, rob_columns(f)[k])
  late <- list(q[[1]], q[[2]]); late[[1]][1e5] <- 5001L  # fails at the last position
  one_round <- function() {
    rob_call("inverse", f)
    rob_error(rob_call("inverse", gap))
    rob_call("queries", c(f, q))
    rob_error(rob_call("queries", c(f, late)))
    invisible(NULL)
  }
  sample_at <- c(20L, 200L)
  rss <- heap <- numeric(0)
  for (i in seq_len(max(sample_at))) {
    one_round()
    if (i %in% sample_at) {
      g <- gc(); gc()
      rss <- c(rss, status_kb("VmRSS")); heap <- c(heap, heap_bytes(gc(), 1L))
    }
  }
  data.frame(scenario = "repeat_200_rounds", seconds = NA, inputs_mb = NA, result_mb = NA,
             heap_rise_mb = mb(heap[2] - heap[1]), heap_beyond_result_kb = NA, heap_kept_kb = NA,
             process_rise_mb = mb(rss[2] - rss[1]), process_beyond_result_kb = NA,
             outcome = "RSS and heap after round 200 minus after round 20")
}

child_scenario <- opt("child", "")
if (nzchar(child_scenario)) {
  suppressPackageStartupMessages(library(Quorvane))
  invisible(compiler::enableJIT(0))
  source(file.path(root, "tests", "testthat", "helper-common.R"))
  source(file.path(root, "tests", "testthat", "helper-robustness.R"))
  name <- child_scenario
  row <- if (name == "repeat") run_repeat() else run_scenario(name)
  write.csv(row, stdout(), row.names = FALSE)
  quit(status = 0)
}

chosen <- if (length(args)) args else c(names(scenarios), "repeat")
rows <- list()
failed <- character(0)
for (name in chosen) {
  # A fixed mmap threshold makes glibc map every large block on its own and
  # unmap it when freed, so the resident set follows live memory instead of
  # keeping freed input-building memory around for the call to reuse.
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child", name),
                 stdout = TRUE, stderr = TRUE,
                 env = c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=131072"))
  csv <- tryCatch(read.csv(text = out, stringsAsFactors = FALSE), error = function(e) NULL)
  if (is.null(csv) || !identical(csv$scenario[1], if (name == "repeat") "repeat_200_rounds" else name)) {
    cat("scenario", name, "failed:\n", out, sep = "\n")
    failed <- c(failed, name)
    next
  }
  rows[[name]] <- csv
  cat(sprintf("%-20s done in %s s\n", name, csv$seconds))
}
table <- do.call(rbind, rows)
num <- vapply(table, is.numeric, TRUE)
table[num] <- lapply(table[num], function(x) round(x, 1))
cat("\nMemory (_mb: MiB, _kb: KiB; heap: R's gc; process: VmHWM over VmRSS before the call):\n")
print(table[, setdiff(names(table), "outcome")], row.names = FALSE)
cat("\nOutcomes:\n")
for (k in seq_len(nrow(table))) cat(sprintf("  %-20s %s\n", table$scenario[k], table$outcome[k]))
for (name in intersect(names(scenarios), table$scenario))
  cat(sprintf("  %-20s %s\n", name, scenarios[[name]]$what))
quit(status = if (length(failed)) 1L else 0L)
