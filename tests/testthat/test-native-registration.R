test_that("exactly the five .Call routines are registered, with their argument counts", {
  routines <- getDLLRegisteredRoutines("Quorvane")
  calls <- routines$.Call
  expect_identical(names(calls), c("qv_selected_inverse", "qv_selected_queries",
                                   "qv_selected_contractions", "qv_selected_platform",
                                   "qv_selected_caps"))
  expect_identical(vapply(calls, function(r) r$numParameters, 1L, USE.NAMES = FALSE),
                   c(3L, 5L, 7L, 0L, 0L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("routines are reachable only through their registered symbols", {
  expect_error(.Call("qv_selected_caps", PACKAGE = "Quorvane"),
               unregistered_message("qv_selected_caps"), fixed = TRUE)
  expect_error(.Call("check_factor", PACKAGE = "Quorvane"),
               unregistered_message("check_factor"), fixed = TRUE)
  expect_error(getNativeSymbolInfo("check_factor", "Quorvane"),
               "no such symbol check_factor in package Quorvane", fixed = TRUE)
  expect_length(.Call(Quorvane:::qv_selected_caps), 8)
})

test_that("a call with the wrong number of arguments is refused before the routine runs", {
  f <- worked_factor
  expect_error(.Call(Quorvane:::qv_selected_inverse, f$col_ptr, f$row_ind), "expecting 3")
  expect_error(.Call(Quorvane:::qv_selected_inverse, f$col_ptr, f$row_ind, f$values, 1L),
               "expecting 3")
  expect_error(.Call(Quorvane:::qv_selected_caps, 1), "expecting 0")
})

test_that("the shared library exports exactly the six entry points", {
  so <- system.file("libs", paste0("Quorvane", .Platform$dynlib.ext), package = "Quorvane")
  skip_if(!nzchar(so) || !nzchar(Sys.which("nm")), "nm or the installed library is missing")
  skip_on_os(c("windows", "mac"))
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  text <- vapply(fields, function(f) if (length(f) == 3 && f[2] %in% c("T", "W", "i")) f[3] else NA_character_, "")
  expect_setequal(text[!is.na(text)],
                  c("R_init_Quorvane", "qv_selected_inverse", "qv_selected_queries",
                    "qv_selected_contractions", "qv_selected_platform", "qv_selected_caps"))
  # No static constructors run at load time.
  expect_false(any(grepl("_GLOBAL__sub_I", system2("nm", shQuote(so), stdout = TRUE))))
})

test_that("the caps report is a named double vector of the eight caps", {
  caps <- selinv_caps()
  expect_type(caps, "double")
  expect_identical(names(caps), c("dimension", "fill", "recurrence_products", "queries",
                                  "observations", "local_width", "latent", "contraction_work"))
  expect_identical(as.vector(caps), c(60000, 15000000, 15000000000, 8000000, 25000, 128, 8, 1e8))
  expect_output(print(caps), "recurrence_products   15,000,000,000  recurrence products of the selected inverse",
                fixed = TRUE)
  expect_identical(caps[["latent"]], 8)
  expect_identical(caps[["contraction_work"]], 100000000)
})

test_that("the platform report gives the sizes and significands of double and long double", {
  platform <- selinv_platform()
  expect_type(platform, "integer")
  expect_identical(names(platform), c("double_bytes", "long_double_bytes", "double_mantissa",
                                      "long_double_mantissa"))
  expect_identical(platform[c("double_bytes", "double_mantissa")],
                   c(double_bytes = 8L, double_mantissa = 53L))
  skip_if(R.version$arch != "x86_64", "the 80-bit extended format is x86-64's")
  expect_identical(unname(platform), c(8L, 16L, 53L, 64L))
})

test_that("each report call returns an equal but freshly allocated vector", {
  for (routine in list(Quorvane:::qv_selected_caps, Quorvane:::qv_selected_platform)) {
    a <- .Call(routine)
    b <- .Call(routine)
    expect_identical(a, b)
    skip_if(!capabilities("profmem"), "tracemem needs memory profiling")
    expect_false(identical(tracemem(a), tracemem(b)))
    untracemem(a)
    untracemem(b)
  }
})

test_that("the build refuses fast-math", {
  header <- test_path("..", "..", "src", "selected.h")
  skip_if(!file.exists(header), "sources are not available (installed-package run)")
  cxx <- Sys.which("g++")
  skip_if(!nzchar(cxx), "no g++")
  out <- suppressWarnings(system2(cxx, c("-std=gnu++17", "-ffast-math", "-fsyntax-only",
                                         paste0("-I", R.home("include")), "-x", "c++",
                                         shQuote(header)), stdout = TRUE, stderr = TRUE))
  expect_match(paste(out, collapse = "\n"), "fast-math", fixed = TRUE)
  expect_false(is.null(attr(out, "status")))
})

test_that("the R copy of the native messages is exactly the set the routines raise", {
  # The sources are there when the suite runs from the checkout; an installed
  # package's tests have none to compare with.
  src <- test_path("..", "..", "src")
  skip_if(!dir.exists(src), "the native sources are not beside the tests")
  code <- paste(unlist(lapply(list.files(src, "\\.(cpp|h)$", full.names = TRUE), readLines)),
                collapse = "\n")
  code <- gsub("#define MESSAGE_PREFIX[^\n]*", "", code)
  # Every message is MESSAGE_PREFIX followed by adjacent string literals,
  # in an Rf_error() call or a #define.
  raised <- regmatches(code, gregexpr('MESSAGE_PREFIX(\\s*"([^"\\\\]|\\\\.)*")+', code))[[1]]
  literals <- vapply(raised, function(m) {
    parts <- regmatches(m, gregexpr('"([^"\\\\]|\\\\.)*"', m))[[1]]
    paste(substr(parts, 2L, nchar(parts) - 1L), collapse = "")
  }, "", USE.NAMES = FALSE)
  expect_setequal(unname(Quorvane:::native_message_texts), unique(literals))
  # And the loaded table is those texts with the prefix and the caps filled in.
  expect_identical(names(native_messages), names(Quorvane:::native_message_texts))
  expect_true(all(startsWith(native_messages, "Selected inverse: ")))
  expect_false(any(grepl("%", native_messages, fixed = TRUE)))
})
