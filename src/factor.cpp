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

// From this many positions on, the lookups run column by column (below).
constexpr int SORTED_MIN = 1 << 16;

// Many random positions: each lookup would miss the cache, and the address
// translation, for its column's rows and for its value. Instead the
// positions are bucketed by column (a counting sort that keeps position order
// within a column), and each column's lookups then run together while its
// rows and values are cached; only the results are written at random. The
// outcome is the one of the position-by-position loop: positions before the
// first one outside the matrix are looked up, and the earliest failing
// position, whichever of the two faults it has, decides the message. The
// interrupt is polled once per 65536 lookups, as often as that loop polls.
void queries_by_column(const csc_factor &f, const int *qr, const int *qc, int m, double *out) {
  const int n = f.n;
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const double *Lx = f.values;

  // Positions up to the first one outside the matrix, counted per column.
  int *start = (int *)R_alloc((size_t)n + 1, sizeof(int));
  memset(start, 0, sizeof(int) * ((size_t)n + 1));
  int bad = m;
  for (int i = 0; i < m; i++) {
    const int r = qr[i], c = qc[i];
    if (c == NA_INTEGER || r == NA_INTEGER || r <= 0 || c <= 0 || (r > c ? r : c) > n) {
      bad = i;
      break;
    }
    start[(r < c ? r : c)]++;  // column min(r, c) - 1, shifted by one
  }
  for (int j = 0; j < n; j++) start[j + 1] += start[j];

  // Bucket (position, row) pairs by column, in position order.
  uint64_t *pairs = (uint64_t *)R_alloc(bad > 0 ? (size_t)bad : 1, sizeof(uint64_t));
  advise_huge_pages(pairs, (size_t)bad * sizeof(uint64_t));
  for (int i = 0; i < bad; i++) {
    const int r = qr[i] - 1, c = qc[i] - 1;
    const int col = r < c ? r : c, row = r > c ? r : c;
    pairs[start[col]++] = ((uint64_t)(uint32_t)i << 32) | (uint32_t)row;
  }

  // start[j] now ends column j's bucket.
  int missing = m;
  for (int j = 0, q = 0; j < n; j++) {
    const int end = Lp[j + 1];
    for (; q < start[j]; q++) {
      const int i = (int)(pairs[q] >> 32), row = (int)(uint32_t)pairs[q];
      const int pos = lower_bound(Lp, Li, row, j);
      if (pos == end || Li[pos] != row) {
        if (i < missing) missing = i;
      } else {
        out[i] = Lx[pos];
      }
      if ((q & 0xFFFF) == 0) R_CheckUserInterrupt();
    }
  }
  if (missing < bad) Rf_error(MSG_PATTERN);
  if (bad < m) Rf_error(MESSAGE_PREFIX "a query position is outside the matrix.");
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
  if (m >= SORTED_MIN) {
    queries_by_column(f, qr, qc, m, out);
    Rf_unprotect(1);
    return result;
  }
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
