# Reports of the native library's fixed limits and arithmetic.

selinv_caps <- function(...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  structure(native_caps(), class = "quorvane_caps")
}

# Counts in full with thousands separators, each with what it limits.
print.quorvane_caps <- function(x, ...) {
  what <- c(dimension = "rows and columns of the matrix",
            fill = "stored entries of the Cholesky factor",
            recurrence_products = "recurrence products of the selected inverse",
            queries = "positions per selinv_entries() call",
            observations = "observations per local_contractions() call",
            local_width = "coordinates per observation",
            latent = "latent dimension (rows of the design)",
            contraction_work = "contraction products per local_contractions() call")
  v <- unclass(x)
  cat("Quorvane's caps (the largest problem each routine accepts):\n")
  cat(sprintf("  %-20s %15s  %s\n", names(v), fmt_count(v), what[names(v)]), sep = "")
  invisible(x)
}

selinv_platform <- function(...) {
  refuse_dots(match.call(expand.dots = FALSE)$..., "")
  .Call(qv_selected_platform)
}
