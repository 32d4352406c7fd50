# The interface fuzzer (fuzz/*.R), seeded and short: a few hundred calls of
# every exported function on random problems in random forms, each ending in
# a result that agrees with its reference (entry by entry for the exact
# families of fuzz/families.R) or in one of the package's own errors, with
# its arguments untouched. tools/fuzz-interface.R runs the long version.

# The fuzzer's code is loaded here only: no other test uses it.
for (part in c("families", "generator", "operations", "references", "runner", "lgm"))
  source(test_path("fuzz", paste0(part, ".R")), local = TRUE)

# A fuzz case that must pass, rebuilt: the case and the fit its call returns.
passing_case_fit <- function(seed, i) {
  cs <- fz_case(seed, i, long = TRUE)
  r <- fz_run(cs)
  expect(identical(r$outcome, "ok"), paste(r$outcome, r$what))
  env <- new.env()
  code <- fz_code(cs)
  for (line in code[-length(code)]) eval(parse(text = line), env)
  list(cs = cs, fit = eval(parse(text = code[length(code)]), env))
}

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

test_that("the generator's lattices are first-order lattices", {
  # k1 x k2 nodes, k1 (k2 - 1) + k2 (k1 - 1) edges of weight 1, no self-loop,
  # a node's degree 2 at a corner, 4 inside; a path when one side is 1.
  cases <- list(c(4, 3), c(2, 5), c(6, 1), c(1, 1))
  for (k in cases) {
    W <- fz_lattice(k[1], k[2])
    label <- paste(k, collapse = " x ")
    expect_identical(dim(W), rep(as.integer(prod(k)), 2L), label = label)
    expect_true(isSymmetric(W) && all(diag(W) == 0) && all(W %in% c(0, 1)), label = label)
    expect_identical(sum(W) / 2, k[1] * (k[2] - 1) + k[2] * (k[1] - 1), label = label)
    id <- matrix(seq_len(prod(k)), k[1], k[2])
    at <- which(W == 1, arr.ind = TRUE)
    expect_true(all(abs(row(id)[at[, 1]] - row(id)[at[, 2]]) + abs(col(id)[at[, 1]] - col(id)[at[, 2]]) == 1),
                label = label)
  }
})

test_that("random lgm() calls agree with the dense model at their mode or are refused", {
  # A dozen calls of the lgm kind (fuzz/lgm.R), a few seconds: valid ones
  # checked at the mode of theta, malformed ones refused in the user's call.
  run <- fz_fuzz(seed = 20261219, from = 1, to = 12, kind = "lgm")
  report <- unlist(lapply(run$faults, fz_format_fault))
  expect(length(run$faults) == 0L,
         paste(c(sprintf("%d of 12 fuzzed lgm() calls failed:", length(run$faults)), report), collapse = "\n"))
  expect_true(any(run$table$outcome == "ok"))
  expect_true(any(run$table$outcome == "refused"))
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

test_that("the dense laplace() reference is the exact marginal likelihood of Gaussian observations", {
  # y = x + noise of precision tau: y ~ N(m, Sigma_c + I / tau), with m and
  # Sigma_c the prior's mean and covariance under the constraints; an RW1
  # on a badly scaled set of coordinates, with and without a sum-to-zero
  # constraint (and a proper version of it without).
  n <- 6L
  R <- diag(c(1, 2, 2, 2, 2, 1))
  R[cbind(1:5, 2:6)] <- R[cbind(2:6, 1:5)] <- -1
  s <- 10^c(-3, -1, 0, 0, 2, 3)
  y <- c(0.3, -1.2, 0.5, 2.1, -0.4, 0.9)
  mu <- c(0.1, 0, -0.2, 0.3, 0, 0.5)
  tau <- 4
  cases <- list(proper = list(Qd = (R + diag(0.5, n)) * outer(s, s), Ac = NULL, e = NULL),
                intrinsic = list(Qd = R * outer(s, s), Ac = matrix(1 / s, 1L), e = 0.7))
  for (name in names(cases)) {
    cs <- cases[[name]]
    M <- list(Qd = cs$Qd, P = NULL, offset = numeric(n), family = list(kind = "gaussian", precision = tau),
              yo = y, wo = rep(1, n), observed = rep(TRUE, n), Ac = cs$Ac, e = cs$e, mean = mu)
    if (is.null(cs$Ac)) {
      m <- mu
      Sc <- solve(cs$Qd)
    } else {
      B <- qr.Q(qr(t(cs$Ac)), complete = TRUE)[, -1L]
      x0 <- as.vector(t(cs$Ac) %*% solve(tcrossprod(cs$Ac), cs$e))
      Sc <- B %*% solve(crossprod(B, cs$Qd %*% B), t(B))
      m <- x0 + as.vector(Sc %*% cs$Qd %*% (mu - x0))
    }
    V <- Sc + diag(1 / tau, n)
    exact <- -n / 2 * log(2 * pi) - as.numeric(determinant(V)$modulus) / 2 -
      sum((y - m) * solve(V, y - m)) / 2
    expect_equal(fz_lp_value(M)$value, exact, tolerance = 1e-12, label = name)
  }
})

test_that("the laplace() check holds a coordinate the constraints fix to rounding of its scale, and still sees a shifted mode", {
  # Seed 20261217, case 14401: a diagonal prior, the sixth coordinate fixed
  # by the second constraint. The fit has it at exactly 0, the dense
  # reference at 1.3e-16 with a posterior sd of 2.3e-16 (both rounding): not
  # a fault. A mode moved there by far less than any real sd, or moved
  # elsewhere by a hundredth of a posterior sd, is one.
  Qd <- diag(c(2.1994952244760961, 0.34571139175435106, 1.0484666652727708, 6.7803410188449957,
               0.92776507242969175, 0.52052572885615622, 9.1220120023196589))
  A <- rbind(c(0.64872984838864634, -0.93038116192519482, 1, -0.81057984294288665, -0.90029663310282382,
               0.56055654306702485, 0),
             c(0, 0, 0, 0, 0, 1, 0))
  off <- c(-0.36, -0.39, 0.003, -0.036, -0.523, 0.264, -0.073)
  y <- c(3, 0, 0, 3, 0, 0, 3)
  fit <- laplace(Matrix::forceSymmetric(as(Qd, "CsparseMatrix")), y, "poisson", offset = off, constraints = A)
  d <- list(concave = TRUE,
            lp = list(Qd = Qd, P = NULL, offset = off, family = list(kind = "poisson"), yo = y, wo = rep(1, 7),
                      observed = rep(TRUE, 7), Ac = A, e = c(0, 0), mean = numeric(7), gradient = character(0),
                      kind = "poisson"))
  expect_null(fz_lp_check(fit, d))
  ref <- fz_lp_value(d$lp)
  cases <- list(fixed = list(j = 6L, by = 1e-10, says = "a coordinate the constraints fix"),
                free = list(j = 2L, by = 0.01 * ref$sd[2L], says = "posterior sd off"))
  for (name in names(cases)) {
    cs <- cases[[name]]
    moved <- fit
    moved$mode[cs$j] <- moved$mode[cs$j] + cs$by
    expect_match(fz_lp_check(moved, d), cs$says, fixed = TRUE, label = name)
  }
})

test_that("the dense laplace() reference's gradient keeps its digits where its old mode stopped short", {
  # Two fits whose gradients the fuzzer once called wrong: its reference's
  # Newton iteration stopped at a decrement of 1e-26 (counts of 0 at rates
  # of 1e-7; seed 31000000, case 1554) or took linearly converging steps
  # with the curvature clamped (Student-t observations; seed 20261217, case
  # 10406), and the value, which moves with the mode through log det H, was
  # off by 1e-12 and 1e-8. The expected slopes are fourth-order central
  # differences of the dense value with the mode refined by exact Newton
  # steps, at relative steps of 1e-3 and 1e-4 (they agree to 1e-10 of the
  # Student-t's slope and, since that value's terms are 1e9 times the
  # change it makes, to 3e-5 of the negative binomial's); the old reference
  # was off by 4e-6 and 4e-2 of them.
  rw1 <- function(n, tau) {
    R <- diag(c(1, rep(2, n - 2L), 1))
    R[cbind(1:(n - 1L), 2:n)] <- R[cbind(2:n, 1:(n - 1L))] <- -1
    tau * R
  }
  student <- list(kind = "user",
    loglik = function(y, eta) dt((y - eta) / 0.5, df = 3, log = TRUE) - log(0.5),
    derivatives = function(y, eta) {
      r <- (y - eta) / 0.5
      u <- 3 + r^2
      list(d1 = 4 * r / u / 0.5, d2 = -4 * (3 - r^2) / u^2 / 0.5^2)
    })
  y_t <- c(0.0602, 0.0848, 0.5611, -0.8188, 3.0733, 0.2406, 0.5468, -0.3038, -1.1461)
  Qnb <- matrix(c(2751279.4198812605, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.2610821359725811e-05, 0,
                  0.00064292750967950114, 0, 0, 0, 2.2866049288105445e-05, 0, 0, 0, 2.9201222463410121e-05, 0, 0,
                  0, 4.0774058769744462e-05, 3.8418365943014874e-05, 0, 0, 0.00064292750967950114, 0,
                  1.3220087142014025, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.040561906137798059, 0, -0.0017659195903988979,
                  0, 0, 0, 0, 0, 0, 0, 6.8987464928468739e-05, 0, 0, 0, 0, 0, 4.0774058769744462e-05, 0,
                  -0.0017659195903988979, 0, 0.00069185174132395898, 0, 0, 0, 2.2866049288105445e-05,
                  3.8418365943014874e-05, 0, 0, 0, 0, 0.00068726056438464848, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  44.650825709002923), 9L, 9L)
  Pnb <- matrix(c(1.59, 0.19, 0, 0, 0, 0, 0, 0, 1.78, 0, 1.01, 0, 1, -1.04, 1, 0, 0, -0.04, 0, 0, 0, 0, 0, 0, 0,
                  -1.5, 0, 0, -0.12, 0, 1, 0, 0, 1, 0, -0.38, 1, 0, -0.48, -0.4, 0, 0, 0, 0, -0.37), 5L, 9L)
  cases <- list(
    student_t = list(M = list(Qd = rw1(9L, 0.50899586965460841), P = NULL, offset = numeric(9),
                              family = student, yo = y_t, wo = rep(1, 9), observed = rep(TRUE, 9),
                              Ac = matrix(1, 1L, 9L), e = 0, mean = numeric(9)),
                     which = "tau", want = 1.3718986165, tol = 2e-10),
    nbinomial = list(M = list(Qd = Qnb, P = Pnb, offset = c(-16.08462026855722, -15.871620268557221, -16.149620268557221,
                                         -14.854620268557222, -15.913620268557221),
                              family = list(kind = "nbinomial", size = 11.95), yo = c(0, 0, 0, 0),
                              wo = rep(1, 4), observed = c(TRUE, FALSE, TRUE, TRUE, TRUE), Ac = NULL, e = NULL,
                              mean = numeric(9)),
                     which = "size", want = -2.1135e-10, tol = 2e-14))
  for (name in names(cases)) {
    cs <- cases[[name]]
    ref <- fz_lp_value(cs$M)
    got <- fz_lp_gradient(cs$M, ref, cs$which)
    expect_lt(abs(got[[cs$which]] - cs$want), cs$tol, label = name)
  }
})

test_that("Gaussian fits under constraints converge at every theta of the mode search", {
  # RW2 terms beside fixed effects: near the mode f is flat along the
  # constraints, and a conditioned step that left them by its rounding
  # looked downhill along their normals, so the line search cut every step
  # to 1/64 and Newton's method ran out of steps at one theta of the search.
  for (k in list(c(20261219, 332), c(20262219, 99))) {
    r <- fz_run(fz_lgm_case(k[1], k[2]))
    expect(identical(r$outcome, "ok"), sprintf("seed %d, case %d: %s", k[1], k[2],
                                               paste(r$outcome, r$what)))
  }
})

test_that("the dense laplace() reference's terms keep their digits at counts of 1e10 and at a weight 0 that overflows", {
  # Seed 45000000, case 6808: a negative binomial of size 0.646 at counts of
  # 1.6e10, whose curvature (y + k) q (1 - q) the reference took with 1 - q
  # formed from q = 1 - 4e-11, six digits, and log det H 2e-7 off; the
  # closed form k mu (y + k) / (k + mu)^2 has no difference in it. Cases
  # 8185 and 14230: an observation of weight 0 whose predictor only the
  # prior holds went past exp()'s overflow, and 0 * Inf stopped the
  # reference's Newton iteration; such an observation's terms are 0.
  k <- 0.646
  y <- c(16644247994, 2374158, 3)
  eta <- log(y) + c(1e-3, -2e-3, 0.5)
  mu <- exp(eta)
  nb <- fz_lp_family_terms(list(kind = "nbinomial", size = k), y, rep(1, 3), eta)
  expect_equal(nb$d2, -k * mu * (y + k) / (k + mu)^2, tolerance = 1e-14)
  expect_equal(nb$d1, k * (y - mu) / (k + mu), tolerance = 1e-9)
  student <- list(kind = "user", loglik = function(y, eta) dt((y - eta) / 0.5, df = 3, log = TRUE),
                  derivatives = function(y, eta) list(d1 = NaN * eta, d2 = NaN * eta))
  families <- list(poisson = list(fam = list(kind = "poisson"), y = c(3, 5)),
                   nbinomial = list(fam = list(kind = "nbinomial", size = 2), y = c(3, 5)),
                   binomial = list(fam = list(kind = "binomial"), y = cbind(c(1, 1), c(2, 2))),
                   gaussian = list(fam = list(kind = "gaussian", precision = 3), y = c(3, 5)),
                   user = list(fam = student, y = c(3, 5)))
  for (name in names(families)) {
    cs <- families[[name]]
    terms <- fz_lp_family_terms(cs$fam, cs$y, c(1, 0), c(1, 800))
    for (part in c("ll", "d1", "d2")) {
      expect_identical(terms[[part]][2L], 0, label = paste(name, part))
      if (name != "user") expect_true(is.finite(terms[[part]][1L]), label = paste(name, part))
    }
  }
})

test_that("the laplace() check allows an accuracy refusal only where the posterior curvature earns it", {
  # ?selinv refuses a covariance whose accuracy estimate passes 1e-4; for a
  # fit that estimate is at most about 2 n eps kappa, kappa the condition of
  # H = Q + P'WP scaled to unit diagonal. One Gaussian observation of
  # x1 + x2 with precision 1e6 on prior precisions 1e-6 makes kappa 2e12;
  # with precision 1, 2e6.
  lp <- function(precision)
    list(Qd = diag(c(1e-6, 1e-6, 1)), P = matrix(c(1, 1, 0), 1L), offset = 0,
         family = list(kind = "gaussian", precision = precision), yo = 0.3, wo = 1, observed = TRUE,
         Ac = NULL, e = NULL, mean = numeric(3), gradient = character(0), kind = "gaussian")
  refusal <- function(class)
    structure(class = c(class, "quorvane_error", "error", "condition"), list(message = "", call = NULL))
  accuracy <- refusal("quorvane_accuracy_error")
  expect_true(fz_lp_accuracy_refusal(accuracy, lp(1e6)))
  expect_false(fz_lp_accuracy_refusal(accuracy, lp(1)))
  expect_false(fz_lp_accuracy_refusal(refusal("quorvane_argument_error"), lp(1e6)))
  # Seed 45000000, case 4876: one binomial observation of 1e6 trials through
  # a predictor mixing coordinates of prior spreads 1e-4 to 1e3 (kappa
  # 6.4e11) under three constraints, refused with an estimate of 1.03e-4.
  run <- fz_run(fz_case(45000000, 4876, long = TRUE))
  expect_identical(run$outcome, "refused")
})

test_that("a factor-ordered diagonal is held to the accuracy the object states, as its entries are", {
  # Seed 45000000, case 6559: an RW2 of 27 under nearly dependent
  # constraints (the constant and the trend mixed by 391146); its object
  # states 2.5e-8 and its variances are off by 1.04e-8 of themselves (the
  # exact rational covariance agrees with the reference to 3e-15). The
  # sorted diagonal, read where the factor's ordering is unknown, was held
  # to the family's 1e-8 alone.
  cs <- fz_case(45000000, 6559, long = TRUE)
  expect_identical(fz_run(cs)$outcome, "ok")
  env <- new.env()
  code <- fz_code(cs)
  for (line in code[-1L]) res <- eval(parse(text = line), env)
  fz_state$estimate <- fz_stated_accuracy(res, env)
  on.exit(fz_state$estimate <- 0)
  expect_gt(fz_state$estimate, 1e-8)
  r <- fz_case_reference(cs$p, cs$g)
  expect_null(fz_check_matrix(res, cs$p, cs$g, r, "factor"))
  # A variance off by five times the stated accuracy is still a fault.
  moved <- res
  moved[1, 1] <- moved[1, 1] * (1 + 5 * fz_state$estimate)
  expect_match(fz_check_matrix(moved, cs$p, cs$g, r, "factor"), "sorted diagonal", fixed = TRUE)
})

test_that("a pure row along the constraints may leave its rounding out of the contractions' trace, and nothing more", {
  # Seed 45000000, case 8668: one design row 1450 A_1 (rounded), whose part
  # off the row space is that rounding (2e-14); the package takes the row
  # for one in the row space and returns exact zeros, where the reference's
  # trace holds the rounding's share, linear in it.
  cs <- fz_case(45000000, 8668, long = TRUE)
  expect_true(any(cs$g$along$pure))
  expect_identical(fz_run(cs)$outcome, "ok")
  env <- new.env()
  code <- fz_code(cs)
  for (line in code[-1L]) res <- eval(parse(text = line), env)
  check <- fz_ops$local_contractions$check
  expect_null(check(res, cs$p, cs$g, env))
  # A trace off by a millionth of the covariance's scale is still a fault.
  moved <- res
  moved$factor_trace[1L, 1L] <- moved$factor_trace[1L, 1L] + 1e-6 * max(abs(cs$p$Sigma))
  expect_match(check(moved, cs$p, cs$g, env), "factor_trace: relative error", fixed = TRUE)
})

test_that("the laplace() check starts the reference again from a log-concave fit's mode where its own path fails", {
  # Seed 15000000, case 9673: negative binomial counts of 4e9 at weights of
  # 1e4 on the badly scaled family. The reference's H, on its way from the
  # prior's mean, passed a condition of 1e16 in its scaled coordinates and
  # its factor failed at the fourth iterate; the mode's H factors, and the
  # fit's log det H is within 7e-5 of a 60-digit one there (the old dense
  # reference's was 1.6e-2 off). Started from the fit's mode the reference
  # converges by its own steps, and still sees a mode moved off it.
  case <- passing_case_fit(15000000, 9673)
  cs <- case$cs
  fit <- case$fit
  S <- fz_lp_space(cs$g$lp$lp, cs$g$lp$lp$Qd)
  expect_null(fz_lp_value(cs$g$lp$lp))
  ref <- fz_lp_value(cs$g$lp$lp, z = as.vector(qr.solve(S$B, as.vector(fit$mode) - S$x0)))
  j <- which.max(ref$sd / pmax(ref$x_rounding, 1e-300))
  moved <- fit
  # A tenth of a posterior sd is six times what the value's tolerance
  # allows the mode here.
  moved$mode[j] <- moved$mode[j] + 0.1 * ref$sd[j]
  expect_match(fz_lp_check(moved, cs$g$lp), "posterior sd off", fixed = TRUE)
})

test_that("the laplace() check bounds the family parameter's terms past exp()'s overflow, and a check that is not finite allows nothing", {
  # Seed 16000000, case 11956: a negative binomial of size 1.005e9 whose
  # first observation has weight 0 and a predictor of 1237, which only the
  # prior holds. The bound on the rounding of the size's derivative took
  # 0 * Inf = NaN for it, and the check crashed on the NaN tolerance.
  fam <- list(kind = "nbinomial", size = 1.005e9)
  both <- fz_lp_parameter_terms(list(family = fam, yo = c(2626713, 7507461), wo = c(0, 0.381)),
                                c(1236.87740, 15.83146))
  alone <- fz_lp_parameter_terms(list(family = fam, yo = 7507461, wo = 0.381), 15.83146)
  expect_true(is.finite(both))
  expect_identical(both, alone)
  # A weighted observation past the overflow keeps log(size + mu) = eta.
  expect_equal(fz_lp_parameter_terms(list(family = fam, yo = 3, wo = 1), 800),
               abs(digamma(3 + fam$size)) + abs(digamma(fam$size)) + log(fam$size) + 1 + 800,
               tolerance = 1e-12)
  case <- passing_case_fit(16000000, 11956)
  cs <- case$cs
  fit <- case$fit
  # The size's gradient is -2.1e-8 and its terms' rounding 7e-12: a change
  # of 1e-10 is seen.
  moved <- fit
  moved$gradient[["size"]] <- moved$gradient[["size"]] + 1e-10
  expect_match(fz_lp_check(moved, cs$g$lp), "gradient[size]", fixed = TRUE)
  # A gradient held to a reference that is not finite is a fault, not a
  # crash of the check.
  check <- fz_lp_check
  env <- new.env(parent = environment(fz_lp_check))
  env$fz_lp_gradient <- function(M, ref, which) {
    want <- fz_lp_gradient(M, ref, which)
    want[["size"]] <- NaN
    want
  }
  environment(check) <- env
  # (The NaN reaches the gradient's scale too, so the first entry fails.)
  expect_match(check(fit, cs$g$lp), "^gradient\\[")
})

test_that("the constrained log-determinant keeps its digits when the eliminated coordinate has a large precision", {
  # Seed 16000000, case 598: a badly scaled CAR of six coordinates (scales
  # 1e-4 to 55) under one constraint. The basis eliminated the coordinate
  # of precision 3e3 for ones of 1e-8, and log det(B'QB) came out 1.7e-6
  # off; the log-densities' reference with it, by 8.7e-7 against a
  # tolerance of 4.1e-7. The value below is exact: the bordered
  # determinant of the doubles in rational arithmetic, over det(AA').
  Qd <- matrix(c(0.055290036714433152, -3.9736990455474528, 0, 0.00035891543709454406,
                 0.00014709218403567096, 0, -3.9736990455474528, 2982.4985165999742, 0, 0, 0,
                 0.026758462902216347, 0, 0, 1.5215789151991752e-08, -8.1172393218294756e-07,
                 8.2368523195102397e-08, 0, 0.00035891543709454406, 0, -8.1172393218294756e-07,
                 0.0016728642472394338, 0, 0, 0.00014709218403567096, 0, 8.2368523195102397e-08, 0,
                 6.4771570861893559e-06, 7.8437996746568701e-08, 0, 0.026758462902216347, 0, 0,
                 7.8437996746568701e-08, 1.034541896134415e-06), 6L)
  A <- rbind(c(0, 1, -1.0834328780145288, 0, -0.30135305158453435, -1.6324830878151686))
  expect_lt(abs(fz_logdet_constrained(Qd, A) - -28.888084853398850874), 1e-12)
  # Any order of the coordinates, and a constraint that fixes one alone.
  o <- c(4, 2, 6, 1, 5, 3)
  expect_lt(abs(fz_logdet_constrained(Qd[o, o], A[, o, drop = FALSE]) - -28.888084853398850874), 1e-12)
  pin <- rbind(replace(numeric(6), 2L, 1))
  expect_equal(fz_logdet_constrained(Qd, pin), fz_logdet_proper(Qd[-2, -2]), tolerance = 1e-13)
  r <- fz_run(fz_case(16000000, 598, long = TRUE))
  expect(identical(r$outcome, "ok"), paste(r$outcome, r$what))
})
