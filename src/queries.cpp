// Entry queries: values of a symmetric matrix stored on a lower-triangular
// pattern, at 1-based positions given by the caller.
#include "selected.h"
#include "caps.h"
#include "factor.h"

namespace {

// Whether a 1-based position lies in the n x n matrix; NA_INTEGER does not.
inline bool inside(int r, int c, int n) {
  return r != NA_INTEGER && c != NA_INTEGER && r > 0 && c > 0 && (r > c ? r : c) <= n;
}

}  // namespace

extern "C" SEXP qv_selected_queries(SEXP col_ptr, SEXP row_ind, SEXP values, SEXP query_rows,
                                    SEXP query_cols) {
  const csc_factor f = check_factor(col_ptr, row_ind, values);
  if (TYPEOF(query_rows) != INTSXP || TYPEOF(query_cols) != INTSXP)
    Rf_error(MESSAGE_PREFIX "query positions must be integer vectors.");
  const R_xlen_t len = XLENGTH(query_rows);
  if (XLENGTH(query_cols) != len)
    Rf_error(MESSAGE_PREFIX "query rows and columns differ in length.");
  if (len > (R_xlen_t)CAP_QUERIES)
    Rf_error(MESSAGE_PREFIX "the query cap (%d positions) is exceeded.", CAP_QUERIES);

  const int m = (int)len, n = f.n;
  const int *qr = INTEGER(query_rows);
  const int *qc = INTEGER(query_cols);
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, len));
  double *out = REAL(result);
  // Each position is checked just before it is looked up, so faults are
  // reported in the order of the positions. Random positions miss the cache
  // three times in a row (column pointer, row indices, value), so the loop
  // runs a prefetch pipeline ahead of itself, one stage per miss: the column
  // pointer AHEAD * 3 positions on, the column's rows AHEAD * 2 on, and the
  // value AHEAD on, found by a search over rows already cached. Prefetches
  // change nothing that can be observed; positions outside the matrix are
  // simply skipped by the pipeline.
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const double *Lx = f.values;
  constexpr int AHEAD = 8;
  for (int i = 0; i < m; i++) {
    if (i + 3 * AHEAD < m) {
      const int k = i + 3 * AHEAD, r = qr[k], c = qc[k];
      if (inside(r, c, n)) __builtin_prefetch(Lp + (r < c ? r : c) - 1);
    }
    if (i + 2 * AHEAD < m) {
      const int k = i + 2 * AHEAD, r = qr[k], c = qc[k];
      if (inside(r, c, n)) {
        const int col = (r < c ? r : c) - 1;
        const int lo = Lp[col], hi = Lp[col + 1];
        for (int q = lo; q < hi && q < lo + 128; q += 16) __builtin_prefetch(Li + q);
        __builtin_prefetch(Li + hi - 1);
      }
    }
    if (i + AHEAD < m) {
      const int k = i + AHEAD, r = qr[k], c = qc[k];
      if (inside(r, c, n))
        __builtin_prefetch(Lx + column_lower_bound(Lp, Li, (r > c ? r : c) - 1, (r < c ? r : c) - 1));
    }
    const int r = qr[i], c = qc[i];
    if (!inside(r, c, n))
      Rf_error(MESSAGE_PREFIX "a query position is outside the matrix.");
    out[i] = Lx[find_entry(Lp, Li, r - 1, c - 1)];
    if ((i & 0xFFFF) == 0) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}
