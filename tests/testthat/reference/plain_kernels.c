/* Plain kernels: the selected inverse, the entry lookup and the local
 * contractions written the simple way, one column and one sum at a time.
 *
 * They are the readable statement of what the package computes. The tests
 * build this file into a throwaway library and require the package's own
 * (blocked, reordered for speed) routines to agree with it bit for bit. It is
 * not part of the package and is never registered with it.
 *
 * Exactness: every sum starts at +0 in long double (x87 extended on x86-64),
 * each product of two doubles is rounded to long double on its own, terms are
 * added in increasing order of their index, and a finished sum is rounded to
 * double once, when it is stored. Those rules, and the term orders below, fix
 * every bit of every result.
 *
 * Inputs are trusted: the callers pass factors and arguments that the
 * package itself accepts. The only checks kept are the ones that belong to
 * the arithmetic (a needed entry missing from the pattern, a result that is
 * not finite), with the package's messages, so that faults can be compared
 * too.
 */
#include <R.h>
#include <Rinternals.h>

#if defined(__FAST_MATH__)
#error "the plain kernels must not be built with -ffast-math: it reorders the sums they define"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#define PATTERN_GAP \
  "Selected inverse: a required entry is outside the factor's structural pattern."

/* Position of the stored entry at row max(a, b), column min(a, b): a
 * lower-bound binary search over the column's increasing rows. */
static int lookup(const int *Lp, const int *Li, int a, int b)
{
  const int row = a > b ? a : b, col = a < b ? a : b;
  int lo = Lp[col], hi = Lp[col + 1];
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (Li[mid] < row) lo = mid + 1; else hi = mid;
  }
  if (lo == Lp[col + 1] || Li[lo] != row) Rf_error(PATTERN_GAP);
  return lo;
}

/* Move the cursor *s forward, within a column ending at end, to the stored
 * row `row` and return its position. Rows increase within a column, so one
 * cursor that only moves forward finds an increasing sequence of rows in a
 * single pass over the column. */
static int seek(const int *Li, int *s, int end, int row)
{
  while (*s < end && Li[*s] < row) (*s)++;
  if (*s == end || Li[*s] != row) Rf_error(PATTERN_GAP);
  return *s;
}

/* x = the entries of S = (L L')^-1 at L's stored positions, in L's order.
 *
 * In model terms: Q = L L' is the precision of a Gaussian vector x, and
 * S = Q^-1 its covariance. With z standard normal, L' x = z reads, for one
 * coordinate j whose column of L has diagonal d and rows r_0 < ... < r_{m-1}
 * below it with values l_0 .. l_{m-1},
 *     x_j = (z_j - sum_t l_t x_{r_t}) / d,
 * a regression of x_j on later coordinates only, with z_j independent of all
 * of them. Taking covariances with x_{r_k}, and then with x_j itself:
 *     S(r_k, j) = -(1/d) sum_t S(r_k, r_t) l_t                      (a_k)
 *     S(j, j)   = (1/d) (1/d - sum_k S(r_k, j) l_k).
 * Both need only covariances among the coordinates r_t, which come after j,
 * and S(r_k, r_t) sits on L's pattern (row max, column min) because the
 * factor carries its fill. So the columns are computed from the last to the
 * first, each from columns already final.
 *
 * Term orders: a_k adds its m terms in increasing t; the diagonal sum adds
 * S(r_k, j) l_k in increasing k, multiplying the doubles just stored; the
 * diagonal is 1/d, minus that sum, divided by d. */
SEXP ref_selected_inverse(SEXP col_ptr, SEXP row_ind, SEXP values)
{
  const int n = LENGTH(col_ptr) - 1;
  const int *Lp = INTEGER(col_ptr), *Li = INTEGER(row_ind);
  const double *Lx = REAL(values);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, XLENGTH(values)));
  double *x = REAL(result);
  int *cursor = (int *) R_alloc(n, sizeof(int));  /* one per row below a diagonal */

  for (int j = n - 1; j >= 0; j--) {
    const int p = Lp[j], m = Lp[j + 1] - p - 1;
    const int *r = Li + p + 1;     /* rows below the diagonal */
    const double *l = Lx + p + 1;  /* their values in L */
    const long double d = Lx[p];

    /* S(r_k, r_t) is stored once, in column min(r_k, r_t). For t < k that is
     * column r_t, read at row r_k: as k grows, cursor[t] walks it forward.
     * For t >= k it is column r_k, walked from its diagonal for each k. */
    for (int t = 0; t < m; t++) cursor[t] = Lp[r[t]];
    for (int k = 0; k < m; k++) {
      int walk = Lp[r[k]];
      long double a = 0.0L;
      for (int t = 0; t < m; t++) {
        const int s = t < k ? seek(Li, &cursor[t], Lp[r[t] + 1], r[k])
                            : seek(Li, &walk, Lp[r[k] + 1], r[t]);
        a += (long double) x[s] * (long double) l[t];
      }
      x[p + 1 + k] = (double) (-a / d);
    }
    /* Checked only once the whole column is summed: a gap in the pattern
     * anywhere in the column is reported before a value that overflows. */
    for (int k = 0; k < m; k++)
      if (!R_finite(x[p + 1 + k])) Rf_error("Selected inverse: a computed entry is not finite.");

    long double sum = 0.0L;
    for (int k = 0; k < m; k++) sum += (long double) x[p + 1 + k] * (long double) l[k];
    x[p] = (double) ((1.0L / d - sum) / d);
    if (!R_finite(x[p]) || x[p] <= 0.0)
      Rf_error("Selected inverse: a computed diagonal entry is not finite and positive.");

    if (j % 64 == 0) R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return result;
}

/* The stored value at each 1-based position (rows[i], cols[i]) of the
 * symmetric matrix that `values` gives on the pattern. */
SEXP ref_selected_queries(SEXP col_ptr, SEXP row_ind, SEXP values, SEXP rows, SEXP cols)
{
  const int *Lp = INTEGER(col_ptr), *Li = INTEGER(row_ind);
  const double *Lx = REAL(values);
  const int *qr = INTEGER(rows), *qc = INTEGER(cols);
  const R_xlen_t m = XLENGTH(rows);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, m));
  double *out = REAL(result);
  for (R_xlen_t i = 0; i < m; i++) out[i] = Lx[lookup(Lp, Li, qr[i] - 1, qc[i] - 1)];
  UNPROTECT(1);
  return result;
}

/* For each observation i, with S_i the block of the stored symmetric matrix
 * Sigma at its coordinates, Lambda the h x o design and C_i its h x h
 * curvature block:
 *     Q_i = Lambda S_i Lambda'           (h x h, each entry its own sum)
 *     factor_trace = sum_i C_i Lambda S_i  (h x o, summed over i in extended
 *                                           precision, rounded once at the end)
 * Lambda S_i is rounded to double (W) before it is used in either.
 * Returns list(Q, factor_trace); Q[i, r, s] at i + t r + t h s. */
SEXP ref_selected_contractions(SEXP col_ptr, SEXP row_ind, SEXP values, SEXP perm, SEXP index,
                               SEXP design, SEXP curvature)
{
  const int *Lp = INTEGER(col_ptr), *Li = INTEGER(row_ind);
  const double *Lx = REAL(values);
  const int *pv = INTEGER(perm), *iv = INTEGER(index);
  const double *Lam = REAL(design), *C = REAL(curvature);
  const int t = Rf_nrows(index), o = Rf_ncols(index), h = Rf_nrows(design);

  SEXP Q_sexp = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) t * h * h));
  SEXP trace_sexp = PROTECT(Rf_allocMatrix(REALSXP, h, o));
  double *Q = REAL(Q_sexp), *trace = REAL(trace_sexp);
  int *pos = (int *) R_alloc(o, sizeof(int));
  double *S = (double *) R_alloc((size_t) o * o, sizeof(double));
  double *W = (double *) R_alloc((size_t) h * o, sizeof(double));
  long double A[h * o];  /* running sum of C_i W_i, A[r, c] at r + h c */
  for (int k = 0; k < h * o; k++) A[k] = 0.0L;

  for (int i = 0; i < t; i++) {
    /* Factor positions of the observation's coordinates. */
    for (int a = 0; a < o; a++) pos[a] = pv[iv[i + t * a] - 1] - 1;

    /* S_i[a, b] = Sigma[pos[a], pos[b]], both triangles. */
    for (int a = 0; a < o; a++)
      for (int b = 0; b <= a; b++)
        S[a + o * b] = S[b + o * a] = Lx[lookup(Lp, Li, pos[b], pos[a])];

    /* W = Lambda S_i: W[r, c] = sum over e of S_i[e, c] Lambda[r, e]. */
    for (int c = 0; c < o; c++)
      for (int r = 0; r < h; r++) {
        long double sum = 0.0L;
        for (int e = 0; e < o; e++) sum += (long double) S[e + o * c] * (long double) Lam[r + h * e];
        W[r + h * c] = (double) sum;
      }

    /* Q_i = W Lambda': Q_i[r, s] = sum over c of Lambda[s, c] W[r, c]. */
    for (int s = 0; s < h; s++)
      for (int r = 0; r < h; r++) {
        long double sum = 0.0L;
        for (int c = 0; c < o; c++) sum += (long double) Lam[s + h * c] * (long double) W[r + h * c];
        Q[i + t * r + t * h * s] = (double) sum;
      }

    /* A += C_i W: term[r, c] = sum over s of W[s, c] C_i[r, s], added to A
     * without passing through double. */
    for (int c = 0; c < o; c++)
      for (int r = 0; r < h; r++) {
        long double term = 0.0L;
        for (int s = 0; s < h; s++)
          term += (long double) W[s + h * c] * (long double) C[i + t * r + t * h * s];
        A[r + h * c] += term;
      }
  }
  for (int k = 0; k < h * o; k++) trace[k] = (double) A[k];

  for (R_xlen_t k = 0; k < XLENGTH(Q_sexp); k++)
    if (!R_finite(Q[k])) Rf_error("Selected inverse: a Q contraction is not finite.");
  for (int k = 0; k < h * o; k++)
    if (!R_finite(trace[k])) Rf_error("Selected inverse: a derivative contraction is not finite.");

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, Q_sexp);
  SET_VECTOR_ELT(result, 1, trace_sexp);
  UNPROTECT(3);
  return result;
}
