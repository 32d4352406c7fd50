/* The physical reference for the recurrence: independent extended-precision
 * multiply-adds kept in four register chains, the products of two doubles
 * each rounded to long double, as the kernels form them. Compiled at bench
 * time with R CMD SHLIB; not part of the package. */
#include <R.h>
#include <Rinternals.h>

/* reps passes over a[0..n) * b[0..n), four chains over interleaved terms.
 * Returns the four sums (so the work cannot be optimised away). */
SEXP qv_bench_limit(SEXP a_, SEXP b_, SEXP reps_) {
  const double *a = REAL(a_), *b = REAL(b_);
  const int n = LENGTH(a_) & ~3, reps = INTEGER(reps_)[0];
  long double s0 = 0.0L, s1 = 0.0L, s2 = 0.0L, s3 = 0.0L;
  for (int r = 0; r < reps; r++) {
    for (int t = 0; t < n; t += 4) {
      s0 += (long double)a[t] * (long double)b[t];
      s1 += (long double)a[t + 1] * (long double)b[t + 1];
      s2 += (long double)a[t + 2] * (long double)b[t + 2];
      s3 += (long double)a[t + 3] * (long double)b[t + 3];
    }
  }
  SEXP out = PROTECT(allocVector(REALSXP, 4));
  REAL(out)[0] = (double)s0; REAL(out)[1] = (double)s1;
  REAL(out)[2] = (double)s2; REAL(out)[3] = (double)s3;
  UNPROTECT(1);
  return out;
}
