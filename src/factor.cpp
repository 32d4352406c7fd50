// Entry queries: values of a symmetric matrix stored on a lower-triangular
// pattern, at 1-based positions given by the caller.
#include "selected.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// A large result is written once, in full; on Linux, ask for transparent huge
// pages over its aligned interior so that filling it takes a few page faults
// rather than one per 4 KiB. Advice only: it changes no value and may be
// ignored.
void advise_huge_pages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const uintptr_t huge = (uintptr_t)1 << 21;
  if (bytes < 4 * huge) return;
  const uintptr_t start = ((uintptr_t)data + huge - 1) & ~(huge - 1);
  const uintptr_t stop = ((uintptr_t)data + bytes) & ~(huge - 1);
  if (stop > start) madvise((void *)start, stop - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The lower bound of row max(a, b) in column min(a, b), the position that
// find_entry finds, or the column's end; the caller tests the row. Its steps
// are conditional moves rather than branches: random queries would mispredict
// about half of them. The stored position is unique, so both searches agree,
// and a missing entry raises the same message.
inline int lower_bound(const int *col_ptr, const int *row_ind, int a, int b) {
  const int row = a > b ? a : b;
  const int col = a < b ? a : b;
  const int start = col_ptr[col];
  const int *base = row_ind + start;
  int len = col_ptr[col + 1] - start;  // at least 1: the diagonal
  while (len > 1) {
    const int half = len / 2;
    base += (base[half - 1] < row) * half;
    len -= half;
  }
  return (int)(base - row_ind) + (*base < row);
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
  advise_huge_pages(out, (size_t)m * sizeof(double));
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
  constexpr int AHEAD = 16;
  for (int i = 0; i < m; i++) {
    if (i + 3 * AHEAD < m) {
      const int k = i + 3 * AHEAD, r = qr[k], c = qc[k];
      if (r > 0 && c > 0 && r <= n && c <= n) __builtin_prefetch(Lp + (r < c ? r : c) - 1);
    }
    if (i + 2 * AHEAD < m) {
      const int k = i + 2 * AHEAD, r = qr[k], c = qc[k];
      if (r > 0 && c > 0 && r <= n && c <= n) {
        const int col = (r < c ? r : c) - 1;
        const int lo = Lp[col], hi = Lp[col + 1];
        for (int q = lo; q < hi && q < lo + 128; q += 16) __builtin_prefetch(Li + q);
        __builtin_prefetch(Li + hi - 1);
      }
    }
    if (i + AHEAD < m) {
      const int k = i + AHEAD, r = qr[k], c = qc[k];
      if (r > 0 && c > 0 && r <= n && c <= n) __builtin_prefetch(Lx + lower_bound(Lp, Li, r - 1, c - 1));
    }
    const int r = qr[i], c = qc[i];
    if (c == NA_INTEGER || r == NA_INTEGER || r <= 0 || c <= 0 || (r > c ? r : c) > n)
      Rf_error(MESSAGE_PREFIX "a query position is outside the matrix.");
    const int pos = lower_bound(Lp, Li, r - 1, c - 1);
    if (pos == Lp[(r < c ? r : c)] || Li[pos] != (r > c ? r : c) - 1) Rf_error(MSG_PATTERN);
    out[i] = Lx[pos];
    if ((i & 0xFFFF) == 0) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}
