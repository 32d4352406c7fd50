// Quorvane: selected inversion of sparse Cholesky factors.
//
// Shared by every unit of the library: the caps, the message texts used in
// more than one unit, the validated factor view and its validation
// (check_factor), the entry lookup, the blocked extended-precision dot
// products and the result-naming helper. Everything here has internal
// linkage; only the six entry points declared at the bottom are exported.
// The units: init.cpp registers the routines, reports.cpp answers the caps
// and platform reports, queries.cpp the entry queries, inverse.cpp runs the
// recurrence, contractions.cpp the local contractions.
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
// Errors. Every fault is raised with Rf_error, and R_CheckUserInterrupt may
// leave a kernel the same way; both unwind the C++ frames with a longjmp,
// which runs no destructor. So no frame that can reach either holds an object
// with a non-trivial destructor (no std::vector, no std::string, no smart
// pointer), no exception is thrown, no static object has a constructor, and
// every scratch array comes from R_alloc (released by R when the .Call
// returns) or lives on the stack sized by a cap. Host vectors are protected
// as soon as they are allocated and released in one place at the end.
#ifndef QUORVANE_SELECTED_H
#define QUORVANE_SELECTED_H

// Every result is defined bit for bit by the order of its extended-precision
// sums. -ffast-math lets the compiler reassociate those sums, so such a build
// would silently give other bits: refuse it outright.
#if defined(__FAST_MATH__)
#error "Quorvane must not be compiled with -ffast-math: it reorders the extended-precision sums."
#endif

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include <cfloat>
#include <cstdint>
#include <cstddef>
#include <cstring>

// Where long double is no wider than double, clang would otherwise fuse a
// product into its sum; keep every product rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

// ---------------------------------------------------------------------------
// Caps: inclusive limits, fixed at build time. The reports and the checks
// read the same constants.
// ---------------------------------------------------------------------------
constexpr int CAP_DIMENSION = 60000;
constexpr int CAP_FILL = 15000000;
constexpr double CAP_RECURRENCE_PRODUCTS = 1.5e10;
constexpr int CAP_QUERIES = 8000000;
constexpr int CAP_OBSERVATIONS = 25000;
constexpr int CAP_LOCAL_WIDTH = 128;
constexpr int CAP_LATENT = 8;
constexpr double CAP_CONTRACTION_WORK = 1e8;

// A macro, so that every message is one string literal (a constant format).
#define MESSAGE_PREFIX "Selected inverse: "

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

// K sums of products at once, each in its own extended-precision chain:
//   out[k] = sum over t = 0 .. len-1, in increasing t, of row_k[t * step] * v[t * v_step],
// with row_k = rows + k * row_step. Every product of two doubles is rounded to
// long double and added to its own sum in increasing t, exactly as a lone
// loop would: the K chains are independent, so running them side by side
// keeps every bit and hides the latency of the extended additions. The sums
// are handed back in long double; the caller rounds them once.
template <int K>
static inline void dot_block(const double *rows, ptrdiff_t row_step, ptrdiff_t step,
                             const double *v, ptrdiff_t v_step, int len, long double *out) {
  long double acc[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) acc[k] = 0.0L;
  for (int t = 0; t < len; t++) {
    const long double vt = v[t * v_step];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] += (long double)rows[k * row_step + t * step] * vt;
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) out[k] = acc[k];
}

// count sums as above, four at a time. A remainder of one to three sums is
// run as the last four again (when there are four): a lone chain would wait
// on each extended addition, and recomputing a sum reproduces its bits.
static inline void dot_rows(const double *rows, ptrdiff_t row_step, ptrdiff_t step,
                            const double *v, ptrdiff_t v_step, int len, int count,
                            long double *out) {
  int k = 0;
  for (; k + 4 <= count; k += 4)
    dot_block<4>(rows + k * row_step, row_step, step, v, v_step, len, out + k);
  if (k == count) return;
  if (count >= 4) {
    k = count - 4;
    dot_block<4>(rows + k * row_step, row_step, step, v, v_step, len, out + k);
    return;
  }
  switch (count) {
    case 3: dot_block<3>(rows, row_step, step, v, v_step, len, out); break;
    case 2: dot_block<2>(rows, row_step, step, v, v_step, len, out); break;
    default: dot_block<1>(rows, row_step, step, v, v_step, len, out); break;
  }
}

// Attach names to a result that the caller has already protected.
static inline void set_names(SEXP result, const char *const *labels, int count) {
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; i++) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  Rf_unprotect(1);
}

// ---------------------------------------------------------------------------
// The exported symbols: the initialisation routine and the five routines.
// ---------------------------------------------------------------------------
extern "C" {
attribute_visible void R_init_Quorvane(DllInfo *dll);
attribute_visible SEXP qv_selected_inverse(SEXP col_ptr, SEXP row_ind, SEXP values);
attribute_visible SEXP qv_selected_queries(SEXP col_ptr, SEXP row_ind, SEXP values,
                                           SEXP query_rows, SEXP query_cols);
attribute_visible SEXP qv_selected_contractions(SEXP col_ptr, SEXP row_ind, SEXP values,
                                                SEXP perm, SEXP index, SEXP design,
                                                SEXP curvature);
attribute_visible SEXP qv_selected_platform(void);
attribute_visible SEXP qv_selected_caps(void);
}

#endif  // QUORVANE_SELECTED_H
