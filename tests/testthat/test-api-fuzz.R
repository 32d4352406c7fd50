# The interface fuzzer (fuzz/*.R), seeded and short: a few hundred calls of
# every exported function on random problems in random forms, each ending in
# a result that agrees with its reference (entry by entry for the exact
# families of fuzz/families.R) or in one of the package's own errors, with
# its arguments untouched. tools/fuzz-interface.R runs the long version.

# The fuzzer's code is loaded here only: no other test uses it.
for (part in c("families", "generator", "operations", "references", "runner"))
  source(test_path("fuzz", paste0(part, ".R")), local = TRUE)

test_that("random calls of every exported function agree with the reference or are refused", {
  run <- fz_fuzz(seed = 16, from = 1, to = 300)
  report <- unlist(lapply(run$faults, fz_format_fault))
  expect(length(run$faults) == 0L,
         paste(c(sprintf("%d of 300 fuzzed calls failed:", length(run$faults)), report), collapse = "\n"))
  # A generator that only produced refusals would check nothing: every
  # operation, and every family, must have been answered, and checked,
  # somewhere in the run.
  answered <- run$table$outcome == "ok"
  expect_setequal(unique(run$table$op[answered]), names(fz_ops))
  expect_setequal(unique(run$table$family[answered]), fz_families)
})

test_that("the reference mean of an intrinsic model does not depend on how its null space is scaled", {
  # Two components, each summing to a given value; the null space's basis
  # vectors lie 16 orders apart, so A N looks singular to solve()'s test
  # although the constraints are well posed (seed 551177, case 1945).
  p <- list(n = 4L, intrinsic = TRUE, null_dim = 2L,
            A = rbind(c(1, 1, 0, 0), c(0, 0, 1, 1)),
            N = cbind(c(1e8, 1e8, 0, 0), c(0, 0, 1e-8, 1e-8)))
  g <- list(constrained = TRUE)
  mu <- c(0.5, -1.25, 3, 0.75)
  e <- c(2, -1)
  expect_equal(fz_centre(p, g, mu = mu, e = e),
               mu + rep((e - c(sum(mu[1:2]), sum(mu[3:4]))) / 2, each = 2L), tolerance = 1e-15)
})
