// Entry queries: values of a symmetric matrix stored on a lower-triangular
// pattern, at 1-based positions given by the caller.
#include "selected.h"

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
  // reported in the order of the positions.
  for (int i = 0; i < m; i++) {
    const int r = qr[i], c = qc[i];
    if (c == NA_INTEGER || r == NA_INTEGER || r <= 0 || c <= 0 || (r > c ? r : c) > n)
      Rf_error(MESSAGE_PREFIX "a query position is outside the matrix.");
    out[i] = f.values[find_entry(f.col_ptr, f.row_ind, r - 1, c - 1)];
    if ((i & 0xFFFF) == 0) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}
