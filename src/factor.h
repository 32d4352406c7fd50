// The validated view of a matrix on the factor's pattern (check_factor) and
// the lookups of its entries.
//
// Names. The lower-triangular factor L (compressed columns) is
// col_ptr / row_ind / values in the routines' arguments and in the factor
// view, Lp / Li / Lx inside the kernels, and p / i / x in R. "L" always means
// this factor; the local design matrix of the contractions is "design".
// The work of the recurrence, sum over columns of (entries below the
// diagonal)^2, is counted in "recurrence products". Two names of that count
// are part of the routines' fixed contract and keep their spelling: the
// field inner_products of qv_selected_inverse's result (and of the factor
// view), and the cap recurrence_products of qv_selected_caps.
//
// Positions. A stored position indexes row_ind and values: column j holds
// col_ptr[j] .. col_ptr[j + 1] - 1. A factor position is a row or column of
// L; R's position field gives the factor position, 1-based, of each of the
// user's coordinates.
#ifndef QUORVANE_FACTOR_H
#define QUORVANE_FACTOR_H

#include "selected.h"
#include "caps.h"

#define MSG_PATTERN \
  MESSAGE_PREFIX "a required entry is outside the factor's structural pattern."

// ---------------------------------------------------------------------------
// The validated view of a matrix on a lower-triangular CSC pattern: the
// factor L itself, or a symmetric matrix stored on L's pattern, such as the
// selected inverse that the queries and contractions read. It is named for
// the first case; it owns nothing: the arrays are the data of the caller's
// host vectors.
//
// Invariants once check_factor has returned:
//   col_ptr[0] = 0, col_ptr[n] = nnz, col_ptr strictly increasing;
//   each column starts with its diagonal, whose value is finite and > 0;
//   rows strictly increase within a column and lie in j .. n-1;
//   every value is finite; inner_products <= CAP_RECURRENCE_PRODUCTS.
// ---------------------------------------------------------------------------
struct csc_factor {
  int n;
  R_xlen_t nnz;
  const int *col_ptr;
  const int *row_ind;
  const double *values;
  double inner_products;  // sum over columns of (entries below diagonal)^2
};

// Validates a matrix on a lower-triangular pattern and returns its view: the
// factor for the inverse, the selected inverse (or any matrix on the factor's
// pattern) for the queries and contractions. All of them pass the same checks,
// a positive diagonal included, so one function serves them; its messages
// speak of "the factor", the usual case. The recurrence work counted is that
// of the pattern, whichever matrix it holds.
static inline csc_factor check_factor(SEXP col_ptr, SEXP row_ind, SEXP values) {
  if (TYPEOF(col_ptr) != INTSXP || TYPEOF(row_ind) != INTSXP || TYPEOF(values) != REALSXP)
    Rf_error(MESSAGE_PREFIX
             "column pointers and row indices must be integer and factor values double.");
  // Caps are compared on the host's 64-bit lengths, before anything is narrowed.
  const R_xlen_t len_ptr = XLENGTH(col_ptr);
  const R_xlen_t len_ind = XLENGTH(row_ind);
  if (len_ptr <= 1) Rf_error(MESSAGE_PREFIX "the factor needs at least one column.");
  if (len_ptr > (R_xlen_t)CAP_DIMENSION + 1)
    Rf_error(MESSAGE_PREFIX "the factor exceeds the declared dimension cap (%d).", CAP_DIMENSION);
  // The fill cap looks at the row indices alone, before their length is
  // compared with the values.
  if (len_ind > (R_xlen_t)CAP_FILL)
    Rf_error(MESSAGE_PREFIX "the factor exceeds the declared fill cap (%d entries).", CAP_FILL);
  if (XLENGTH(values) != len_ind)
    Rf_error(MESSAGE_PREFIX "row indices and factor values differ in length.");

  const int n = (int)(len_ptr - 1);
  const int nnz = (int)len_ind;
  const int *Lp = INTEGER(col_ptr);
  const int *Li = INTEGER(row_ind);
  const double *Lx = REAL(values);
  // NA_INTEGER is negative, so it fails both comparisons.
  if (Lp[0] != 0 || Lp[n] != nnz) Rf_error(MESSAGE_PREFIX "invalid CSC size.");

  // Each term is at most (nnz - n)^2 < 2^53, and so is every partial sum:
  // the extended accumulator holds the count exactly.
  long double products = 0.0L;
  for (int j = 0; j < n; j++) {
    const int p = Lp[j], q = Lp[j + 1];
    if (p == NA_INTEGER || q == NA_INTEGER || p < 0 || p >= q || q > nnz)
      Rf_error(MESSAGE_PREFIX "invalid CSC column pointers.");
    if (Li[p] != j || !R_finite(Lx[p]) || Lx[p] <= 0.0)
      Rf_error(MESSAGE_PREFIX "every column must start with a finite positive diagonal entry.");
    int prev = j - 1;
    for (int k = p; k < q; k++) {
      const int r = Li[k];
      if (r == NA_INTEGER || r < j || r >= n || r <= prev || !R_finite(Lx[k]))
        Rf_error(MESSAGE_PREFIX
                 "row indices must be finite, strictly increasing and lower triangular.");
      prev = r;
    }
    const long double below = (long double)(q - p - 1);
    products += below * below;
  }
  // A structural fault anywhere wins over the work cap: it is tested last.
  if (products > (long double)CAP_RECURRENCE_PRODUCTS)
    Rf_error(MESSAGE_PREFIX "the recurrence work cap (%.0f products) is exceeded.",
             CAP_RECURRENCE_PRODUCTS);

  csc_factor f;
  f.n = n;
  f.nnz = len_ind;
  f.col_ptr = Lp;
  f.row_ind = Li;
  f.values = Lx;
  f.inner_products = (double)products;
  return f;
}

// First position of column col whose row is not below row, or the column's
// end. A lower-bound binary search whose steps are conditional moves rather
// than branches: random lookups would mispredict about half of them.
static inline int column_lower_bound(const int *col_ptr, const int *row_ind, int row, int col) {
  const int *base = row_ind + col_ptr[col];
  int len = col_ptr[col + 1] - col_ptr[col];  // at least 1: the diagonal
  while (len > 1) {
    const int half = len / 2;
    base += (base[half - 1] < row) * half;
    len -= half;
  }
  return (int)(base - row_ind) + (*base < row);
}

// First position s' >= s of a column ending at end whose row is not below
// want: a forward merge step that gallops over long runs of unwanted rows.
static inline int merge_seek(const int *Li, int s, int end, int want) {
  if (s >= end || Li[s] >= want) return s;
  int lo = s, step = 1, hi = s + 1;  // Li[lo] < want
  while (hi < end && Li[hi] < want) {
    lo = hi;
    step *= 2;
    hi = end - lo > step ? lo + step : end;
  }
  lo++;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (Li[mid] < want)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The stored position of row want in a column ending at end, found by a
// forward merge from s; a missing entry is an error, as in find_entry.
static inline int merge_entry(const int *Li, int s, int end, int want) {
  s = merge_seek(Li, s, end, want);
  if (s == end || Li[s] != want) Rf_error(MSG_PATTERN);
  return s;
}

// Position of the stored entry at row max(a, b), column min(a, b) of a
// validated pattern (0-based a, b in 0 .. n-1, which the caller guarantees).
// Rows strictly increase within a column, so the lower bound is the only
// candidate; a missing entry is an error, never a zero.
static inline int find_entry(const int *col_ptr, const int *row_ind, int a, int b) {
  const int row = a > b ? a : b;
  const int col = a < b ? a : b;
  const int p = column_lower_bound(col_ptr, row_ind, row, col);
  if (p == col_ptr[col + 1] || row_ind[p] != row) Rf_error(MSG_PATTERN);
  return p;
}

#endif  // QUORVANE_FACTOR_H
