// Local contractions: for each observation, the block of the stored symmetric
// matrix at its coordinates, projected with the local design into a Q block,
// and the curvature-weighted projected blocks summed into factor_trace.
#include "selected.h"
#include "caps.h"
#include "factor.h"
#include "kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// What the kernels receive once every argument has been validated.
struct contraction_inputs {
  csc_factor factor;
  int t;  // observations: rows of index
  int o;  // local width: columns of index and of design
  int h;  // latent dimension: rows of design
  double work;  // t * o * o
  const int *position;  // 1-based factor position of each coordinate (perm)
  const int *index;
  const double *design;
  const double *curvature;
};

bool all_finite(SEXP v) {
  const double *x = REAL(v);
  const R_xlen_t len = XLENGTH(v);
  for (R_xlen_t k = 0; k < len; k++)
    if (!R_finite(x[k])) return false;
  return true;
}

contraction_inputs check_contraction_inputs(SEXP col_ptr, SEXP row_ind, SEXP values, SEXP perm,
                                            SEXP index, SEXP design, SEXP curvature) {
  contraction_inputs in;
  in.factor = check_factor(col_ptr, row_ind, values);
  const int n = in.factor.n;

  if (TYPEOF(perm) != INTSXP || TYPEOF(index) != INTSXP || TYPEOF(design) != REALSXP ||
      TYPEOF(curvature) != REALSXP)
    Rf_error(MESSAGE_PREFIX
             "contraction inputs must be an integer permutation, an integer index matrix, a "
             "double design matrix and a double curvature array.");
  if (XLENGTH(perm) != (R_xlen_t)n)
    Rf_error(MESSAGE_PREFIX "the permutation length differs from the dimension.");

  SEXP index_dim = Rf_protect(Rf_getAttrib(index, R_DimSymbol));
  SEXP design_dim = Rf_protect(Rf_getAttrib(design, R_DimSymbol));
  if (TYPEOF(index_dim) != INTSXP || XLENGTH(index_dim) != 2 || TYPEOF(design_dim) != INTSXP ||
      XLENGTH(design_dim) != 2)
    Rf_error(MESSAGE_PREFIX "the index and design arguments must be matrices.");
  const int t = INTEGER(index_dim)[0];
  const int o = INTEGER(index_dim)[1];
  const int h = INTEGER(design_dim)[0];
  const int design_cols = INTEGER(design_dim)[1];
  Rf_unprotect(2);

  // One unsigned comparison refuses both 0 (and below) and anything above the cap.
  if ((unsigned)t - 1u > (unsigned)(CAP_OBSERVATIONS - 1))
    Rf_error(MESSAGE_PREFIX "the observation cap (%d) is exceeded or no observation was given.",
             CAP_OBSERVATIONS);
  if ((unsigned)o - 1u > (unsigned)(CAP_LOCAL_WIDTH - 1))
    Rf_error(MESSAGE_PREFIX
             "the local width cap (%d coordinates) is exceeded or no coordinate was given.",
             CAP_LOCAL_WIDTH);
  if ((unsigned)h - 1u > (unsigned)(CAP_LATENT - 1))
    Rf_error(MESSAGE_PREFIX "the latent dimension cap (%d) is exceeded or no dimension was given.",
             CAP_LATENT);

  const int64_t t64 = t, o64 = o, h64 = h;
  if (design_cols != o || XLENGTH(index) != t64 * o64 || XLENGTH(design) != o64 * h64 ||
      XLENGTH(curvature) != t64 * h64 * h64)
    Rf_error(MESSAGE_PREFIX "contraction argument dimensions do not agree.");

  const double work = ((double)t * (double)o) * (double)o;
  if (work > CAP_CONTRACTION_WORK)
    Rf_error(MESSAGE_PREFIX "the contraction work cap (%.0f) is exceeded.", CAP_CONTRACTION_WORK);

  // position has length n, so n distinct values in 1..n make it a bijection.
  const int *position = INTEGER(perm);
  int *tally = (int *)R_alloc((size_t)n, sizeof(int));
  memset(tally, 0, sizeof(int) * (size_t)n);
  for (int k = 0; k < n; k++) {
    const int p = position[k];
    if (p == NA_INTEGER || p <= 0 || p > n || tally[p - 1]++ != 0)
      Rf_error(MESSAGE_PREFIX "the permutation is not a permutation of the coordinates.");
  }

  const int *iv = INTEGER(index);
  const int64_t index_len = t64 * o64;
  for (int64_t k = 0; k < index_len; k++) {
    const int v = iv[k];
    if (v == NA_INTEGER || v <= 0 || v > n)
      Rf_error(MESSAGE_PREFIX "a random coordinate index is outside the matrix.");
  }

  if (!all_finite(design)) Rf_error(MESSAGE_PREFIX "the local design is not finite.");
  if (!all_finite(curvature)) Rf_error(MESSAGE_PREFIX "the curvature is not finite.");

  in.t = t;
  in.o = o;
  in.h = h;
  in.work = work;
  in.position = position;
  in.index = iv;
  in.design = REAL(design);
  in.curvature = REAL(curvature);
  return in;
}

// The o x o local block: S[a, b] = the value stored at row max, column min
// of the 0-based factor positions factor_pos[a], factor_pos[b]. Each entry is
// the one stored value there, so the order of the lookups does not matter:
// they run along each column in increasing row order, one forward pass per
// column. Any missing entry raises the lookup's message.
void gather_local_block(const csc_factor &f, int o, const int *factor_pos, double *S) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  int ord[CAP_LOCAL_WIDTH];
  for (int a = 0; a < o; a++) {  // insertion sort of 0 .. o-1 by factor position
    int b = a;
    for (; b > 0 && factor_pos[ord[b - 1]] > factor_pos[a]; b--) ord[b] = ord[b - 1];
    ord[b] = a;
  }
  for (int a = 0; a < o; a++) {
    const int la = ord[a], col = factor_pos[la];
    const int end = Lp[col + 1];
    int s = Lp[col];
    for (int b = a; b < o; b++) {
      const int lb = ord[b], row = factor_pos[lb];
      s = merge_entry(Li, s, end, row);
      S[la + o * lb] = S[lb + o * la] = f.values[s];
    }
  }
}

// Observation i: gather S_i, project W_i = design S_i, store Q_i = W_i design',
// and add C_i W_i into the extended accumulator A (A[r, c] at c * h + r).
// Every sum runs in dot_rows, several independent sums at a time, each in
// its own fixed order.
void contract_observation(const contraction_inputs &in, int i, int *factor_pos, double *S,
                          double *W, double *Q, long double *A) {
  const int t = in.t, o = in.o, h = in.h;
  const double *design = in.design;
  const double *C = in.curvature;
  long double sums[CAP_LOCAL_WIDTH];

  for (int l = 0; l < o; l++)
    factor_pos[l] = in.position[in.index[i + (int64_t)t * l] - 1] - 1;
  gather_local_block(in.factor, o, factor_pos, S);

  // W[r, c] = sum over e of S[e, c] * design[r, e].
  for (int r = 0; r < h; r++) {
    dot_rows(S, o, 1, design + r, h, o, o, sums);
    for (int c = 0; c < o; c++) W[r + h * c] = (double)sums[c];
  }

  // Q_i[r, s] = sum over c of design[s, c] * W[r, c]; every entry is a sum of
  // its own, the block is not symmetrised.
  for (int s = 0; s < h; s++) {
    dot_rows(W, 1, h, design + s, h, o, h, sums);
    for (int r = 0; r < h; r++) Q[i + (int64_t)t * r + (int64_t)t * h * s] = (double)sums[r];
  }

  // The derivative terms never pass through double before they reach A.
  for (int r = 0; r < h; r++) {
    dot_rows(W, h, 1, C + i + (int64_t)t * r, (ptrdiff_t)t * h, h, o, sums);
    for (int c = 0; c < o; c++) A[c * h + r] += sums[c];
  }
}

}  // namespace

// perm is what R calls the object's position: the 1-based factor position of
// each coordinate, a permutation of 1..n; index holds coordinates, 1-based.
extern "C" SEXP qv_selected_contractions(SEXP col_ptr, SEXP row_ind, SEXP values, SEXP perm,
                                         SEXP index, SEXP design, SEXP curvature) {
  static const char *const names[] = {"Q", "factor_trace", "local_queries_upper_bound",
                                      "scratch_bytes"};
  const contraction_inputs in =
      check_contraction_inputs(col_ptr, row_ind, values, perm, index, design, curvature);
  const int t = in.t, o = in.o, h = in.h, n = in.factor.n;

  SEXP q_sexp = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)t * h * h));
  SEXP trace_sexp = Rf_protect(Rf_allocMatrix(REALSXP, h, o));
  double *S = (double *)R_alloc((size_t)o * o, sizeof(double));
  double *W = (double *)R_alloc((size_t)o * h, sizeof(double));
  int *factor_pos = (int *)R_alloc((size_t)o, sizeof(int));
  // Sized by the caps and zeroed whole on every call, so it needs no allocation.
  long double A[CAP_LOCAL_WIDTH * CAP_LATENT];
  memset(A, 0, sizeof A);

  double *Q = REAL(q_sexp);
  for (int i = 0; i < t; i++) {
    contract_observation(in, i, factor_pos, S, W, Q, A);
    if ((i & 127) == 0) R_CheckUserInterrupt();
  }

  double *trace = REAL(trace_sexp);
  for (int c = 0; c < o; c++)
    for (int r = 0; r < h; r++) trace[r + h * c] = (double)A[c * h + r];

  if (!all_finite(q_sexp)) Rf_error(MESSAGE_PREFIX "a Q contraction is not finite.");
  // The check of factor_trace: its message calls it the derivative contraction.
  if (!all_finite(trace_sexp)) Rf_error(MESSAGE_PREFIX "a derivative contraction is not finite.");

  const double scratch_bytes = (double)((o + h) * o) * 8.0 + 16384.0 + (double)(n + o) * 4.0;

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(result, 0, q_sexp);
  SET_VECTOR_ELT(result, 1, trace_sexp);
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(in.work));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(scratch_bytes));
  set_names(result, names, 4);
  Rf_unprotect(3);
  return result;
}
