// The selected inverse: entries of (L L')^-1 on L's own pattern, by the
// backward column recurrence (Takahashi equations).
//
// Column j, with p, e its bounds, m = e - p - 1 entries below its diagonal at
// rows r_0 < ... < r_{m-1} with values l_t, and d its diagonal:
//   a_k = sum_t S(r_k, r_t) l_t,  S(r_k, j) = -a_k / d,
//   S(j, j) = (1/d - sum_k S(r_k, j) l_k) / d.
//
// Exactness: every a_k starts at +0 in long double and takes its m terms in
// increasing t, each product of two doubles rounded to long double on its own
// (x87 has no fused multiply-add); each result is rounded to double once, when
// it is stored. So a_k is one row of a dense matrix-vector product, taken in
// order. The kernels gather S restricted to the column's rows into a dense
// block and run four rows at a time in independent register chains
// (dot_rows), which changes no bit.
//
// Speed comes from reusing that block. Consecutive columns c-1, c whose rows
// nest, rows(c-1) = {c} u rows(c), form a group: the block of the group's
// lowest column holds every other column's block as a trailing sub-block, so
// it is gathered once for the group's top column and then grows by one row and
// column (the column just computed, read straight from x) per column. Columns
// longer than the block budget are gathered in strips of rows instead, each
// column on its own.
#include "selected.h"

namespace {

// Scratch budget of the dense blocks, in doubles (8 MiB): a group's square
// block, or one strip of a long column, never exceeds it.
constexpr int BLOCK_BUDGET = 1 << 20;
// The largest group block side that fits the budget.
constexpr int BLOCK_SIDE = 1024;
static_assert(BLOCK_SIDE * BLOCK_SIDE <= BLOCK_BUDGET, "block side exceeds the budget");

#define MSG_ENTRY MESSAGE_PREFIX "a computed entry is not finite."
#define MSG_DIAGONAL MESSAGE_PREFIX "a computed diagonal entry is not finite and positive."

// Does column c-1 hold exactly row c followed by the rows of column c?
// Then its rows below the diagonal are column c's rows, diagonal included.
inline bool nests(const int *Lp, const int *Li, int c) {
  const int len = Lp[c + 1] - Lp[c];
  if (Lp[c] - Lp[c - 1] != len + 1) return false;
  return memcmp(Li + Lp[c - 1] + 1, Li + Lp[c], sizeof(int) * (size_t)len) == 0;
}

// Store column j from its sums a_k: entries below the diagonal in row order,
// each checked once rounded, then the diagonal from the doubles just stored.
void finish_column(const csc_factor &f, double *x, const long double *acc, int j) {
  const double *Lx = f.values;
  const int p = f.col_ptr[j], e = f.col_ptr[j + 1], m = e - p - 1;
  const long double d = Lx[p];
  for (int k = 0; k < m; k++) {
    x[p + 1 + k] = (double)(-acc[k] / d);
    if (!R_finite(x[p + 1 + k])) Rf_error(MSG_ENTRY);
  }
  long double sum = 0.0L;
  for (int q = p + 1; q < e; q++) sum += (long double)x[q] * (long double)Lx[q];
  x[p] = (double)((1.0L / d - sum) / d);
  if (!R_finite(x[p]) || x[p] <= 0.0) Rf_error(MSG_DIAGONAL);
}

// Group of columns j0 .. j1 (rows nesting as above) whose lowest column has
// M <= BLOCK_SIDE rows U below its diagonal. B (M x M, row-major) receives
// S(U[a], U[b]); column c of the group uses the trailing sub-block from
// offset c - j0. Columns are finished from j1 down, with the interrupt poll.
void inverse_group(const csc_factor &f, double *x, long double *acc, double *B, int j0,
                   int j1) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const int *U = Li + Lp[j0] + 1;
  const int M = Lp[j0 + 1] - Lp[j0] - 1;

  // Block of the top column's rows, from the final columns above the group.
  // Every column of the group needs all of it, so a missing entry belongs to
  // column j1, the first one computed here.
  for (int a = j1 - j0; a < M; a++) {
    const int i = U[a];
    int s = Lp[i];
    const int end = Lp[i + 1];
    for (int b = a; b < M; b++) {
      s = merge_entry(Li, s, end, U[b]);
      B[(size_t)a * M + b] = B[(size_t)b * M + a] = x[s];
    }
  }

  for (int c = j1; c >= j0; c--) {
    const int off = c - j0, mc = M - off, p = Lp[c];
    const double *row0 = B + (size_t)off * M + off;
    dot_rows(row0, M, 1, f.values + p + 1, 1, mc, mc, acc);
    finish_column(f, x, acc, c);
    if ((c & 63) == 0) R_CheckUserInterrupt();
    // Column c, diagonal first, is row c = U[off - 1] of the next column's block.
    if (c > j0) {
      const int a = off - 1;
      for (int q = 0; q <= mc; q++) B[(size_t)a * M + a + q] = B[(size_t)(a + q) * M + a] = x[p + q];
    }
  }
}

// A column longer than BLOCK_SIDE, on its own: rows of its block gathered in
// strips of `height` rows (height * m <= BLOCK_BUDGET). cursor[t] walks column
// r_t forward across the strips; the part of a strip right of its diagonal
// square is read from the strip's own columns with a throwaway cursor.
void inverse_long_column(const csc_factor &f, double *x, long double *acc, double *G,
                         int *cursor, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const int p = Lp[j], m = Lp[j + 1] - p - 1;
  const int *rows = Li + p + 1;
  const int height = BLOCK_BUDGET / m;

  for (int t = 0; t < m; t++) cursor[t] = Lp[rows[t]];
  for (int k0 = 0; k0 < m; k0 += height) {
    const int k1 = k0 + height < m ? k0 + height : m;
    // Columns left of the strip's end: S(r_k, r_t) at row r_k of column r_t.
    for (int t = 0; t < k1; t++) {
      const int end = Lp[rows[t] + 1];
      int s = cursor[t];
      for (int k = t > k0 ? t : k0; k < k1; k++) {
        s = merge_entry(Li, s, end, rows[k]);
        G[(size_t)(k - k0) * m + t] = x[s];
        if (t >= k0) G[(size_t)(t - k0) * m + k] = x[s];
      }
      cursor[t] = s;
    }
    // Right of the square: S(r_t, r_k) at row r_t of column r_k, t >= k1.
    for (int k = k0; k < k1; k++) {
      const int end = Lp[rows[k] + 1];
      int s = cursor[k];
      for (int t = k1; t < m; t++) {
        s = merge_entry(Li, s, end, rows[t]);
        G[(size_t)(k - k0) * m + t] = x[s];
      }
    }
    dot_rows(G, m, 1, f.values + p + 1, 1, m, k1 - k0, acc + k0);
  }
  finish_column(f, x, acc, j);
}

}  // namespace

extern "C" SEXP qv_selected_inverse(SEXP col_ptr, SEXP row_ind, SEXP values) {
  static const char *const names[] = {"x", "dimension", "factor_entries", "inner_products",
                                      "value_bytes"};
  const csc_factor f = check_factor(col_ptr, row_ind, values);
  const int n = f.n;
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;

  SEXP x_sexp = Rf_protect(Rf_allocVector(REALSXP, f.nnz));
  double *x = REAL(x_sexp);
  memset(x, 0, sizeof(double) * (size_t)f.nnz);

  // One accumulator block for the whole call, sized by the longest column,
  // plus a spare slot that absorbs the shift to an aligned start.
  int m_max = 0;
  for (int j = 0; j < n; j++) {
    const int m = Lp[j + 1] - Lp[j] - 1;
    if (m > m_max) m_max = m;
  }
  const size_t slot = sizeof(long double);
  char *block = R_alloc((size_t)(m_max + 1) * slot, 1);
  long double *acc = (long double *)(((uintptr_t)block + slot - 1) & ~(uintptr_t)(slot - 1));

  // Dense scratch, bounded by BLOCK_BUDGET whatever the longest column.
  const int side = m_max < BLOCK_SIDE ? m_max : BLOCK_SIDE;
  size_t dense = (size_t)side * side;
  if (m_max > BLOCK_SIDE && dense < (size_t)BLOCK_BUDGET) dense = BLOCK_BUDGET;
  double *B = (double *)R_alloc(dense > 0 ? dense : 1, sizeof(double));
  int *cursor = m_max > BLOCK_SIDE ? (int *)R_alloc((size_t)m_max, sizeof(int)) : nullptr;

  for (int j1 = n - 1; j1 >= 0;) {
    if (Lp[j1 + 1] - Lp[j1] - 1 > BLOCK_SIDE) {
      inverse_long_column(f, x, acc, B, cursor, j1);
      if ((j1 & 63) == 0) R_CheckUserInterrupt();
      j1--;
      continue;
    }
    // Extend the group down while the rows nest and the block fits.
    int j0 = j1;
    while (j0 > 0 && Lp[j0] - Lp[j0 - 1] - 1 <= BLOCK_SIDE && nests(Lp, Li, j0)) j0--;
    inverse_group(f, x, acc, B, j0, j1);
    j1 = j0 - 1;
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
