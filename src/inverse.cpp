// The selected inverse: entries of (L L')^-1 on L's own pattern, by the
// backward column recurrence (Takahashi equations).
//
// Exactness: every sum starts at +0 in long double and takes its terms in a
// fixed order, each product of two doubles rounded to long double on its own
// (x87 has no fused multiply-add) and each sum rounded to double once, when
// it is stored. Any faster form of these loops must keep that order.
#include "selected.h"

namespace {

// Column j of S from the final columns j+1 .. n-1. With p, e the column's
// bounds, m = e - p - 1 entries below its diagonal at rows r_0 < ... < r_{m-1}
// with values l_t, and d its diagonal:
//   a_k = sum_t S(r_k, r_t) l_t,  S(r_k, j) = -a_k / d,
//   S(j, j) = (1/d - sum_k S(r_k, j) l_k) / d.
void inverse_column(const csc_factor &f, double *x, long double *acc, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const double *Lx = f.values;
  const int p = Lp[j], e = Lp[j + 1], m = e - p - 1;
  const long double d = Lx[p];
  const int *rows = Li + p + 1;
  const double *l = Lx + p + 1;

  for (int k = 0; k < m; k++) acc[k] = 0.0L;

  // Each unordered pair k <= t once: the stored S(r_t, r_k) feeds a_k and a_t.
  // Accumulator a_t receives its terms in increasing row order: those with
  // row below r_t as second updates of earlier outer steps, the rest here.
  for (int k = 0; k < m; k++) {
    const int i = rows[k];
    int s = Lp[i];  // the diagonal of column i; one forward pass serves every t
    const int end = Lp[i + 1];
    for (int t = k; t < m; t++) {
      const int want = rows[t];
      while (s < end && Li[s] < want) s++;
      if (s == end || Li[s] != want) Rf_error(MSG_PATTERN);
      const long double E = x[s];
      acc[k] += E * (long double)l[t];
      if (t != k) acc[t] += E * (long double)l[k];
    }
  }

  for (int k = 0; k < m; k++) {
    x[p + 1 + k] = (double)(-acc[k] / d);
    if (!R_finite(x[p + 1 + k])) Rf_error(MESSAGE_PREFIX "a computed entry is not finite.");
  }

  // The diagonal uses the doubles just stored, not the long double quotients.
  long double sum = 0.0L;
  for (int q = p + 1; q < e; q++) sum += (long double)x[q] * (long double)Lx[q];
  x[p] = (double)((1.0L / d - sum) / d);
  if (!R_finite(x[p]) || x[p] <= 0.0)
    Rf_error(MESSAGE_PREFIX "a computed diagonal entry is not finite and positive.");
}

}  // namespace

extern "C" SEXP qv_selected_inverse(SEXP col_ptr, SEXP row_ind, SEXP values) {
  static const char *const names[] = {"x", "dimension", "factor_entries", "inner_products",
                                      "value_bytes"};
  const csc_factor f = check_factor(col_ptr, row_ind, values);
  const int n = f.n;

  SEXP x_sexp = Rf_protect(Rf_allocVector(REALSXP, f.nnz));
  double *x = REAL(x_sexp);
  memset(x, 0, sizeof(double) * (size_t)f.nnz);

  // One accumulator block for the whole call, sized by the longest column,
  // plus a spare slot that absorbs the shift to an aligned start.
  int m_max = 0;
  for (int j = 0; j < n; j++) {
    const int m = f.col_ptr[j + 1] - f.col_ptr[j] - 1;
    if (m > m_max) m_max = m;
  }
  const size_t slot = sizeof(long double);
  char *block = R_alloc((size_t)(m_max + 1) * slot, 1);
  long double *acc = (long double *)(((uintptr_t)block + slot - 1) & ~(uintptr_t)(slot - 1));

  for (int j = n - 1; j >= 0; j--) {
    inverse_column(f, x, acc, j);
    if ((j & 63) == 0) R_CheckUserInterrupt();
  }

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(result, 0, x_sexp);
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(n));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal((double)f.nnz));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(f.inner_products));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal((double)f.nnz * 8.0));
  set_names(result, names, 5);
  Rf_unprotect(2);
  return result;
}
