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
// Speed comes from reusing that block from one column to the next. When the
// rows of column j other than j + 1 are rows of column j + 1 (always so when
// j + 1 is j's parent in the elimination tree and columns are postordered),
// column j's block is column j + 1's block less the rows j does not use, plus
// row j + 1, which is column j + 1 just computed and read straight from x.
// The block is "carried": every live row owns a row buffer, and a row keeps
// its position in every buffer while it stays live, so moving to the next
// column costs O(m) index work and one new row and column, never a copy of
// the block. New rows take the position below the lowest one in use; rows
// are added in decreasing order, so positions increase with the row and the
// kernel reads each buffer forward. When the positions run out at the
// bottom, the live rows are packed to the top of every buffer (a copy of the
// block, once per many columns). A column that the block does not cover is
// gathered afresh from the sparse columns of x; one longer than the block can
// serve is gathered in strips of rows on its own.
#include "selected.h"

namespace {

// Dense scratch may use the larger of this many doubles (8 MiB) and the
// result's own length: the rows of a long column form a dense triangle of
// the factor, so the block of a valid pattern's longest column is at most
// about twice the result, and a bound of one result keeps the scratch to at
// most the memory the call returns anyway.
constexpr size_t BLOCK_BUDGET = (size_t)1 << 20;

#define MSG_ENTRY MESSAGE_PREFIX "a computed entry is not finite."
#define MSG_DIAGONAL MESSAGE_PREFIX "a computed diagonal entry is not finite and positive."

// Spare positions below the live rows of a full block: each packing of the
// block is followed by at least this many new rows before the next.
inline int position_slack(int side) { return side / 8 + 64; }

// The carried block: row r of the matrix, while live, owns row buffer buf[r]
// (width doubles from B + buf[r] * width) and position pos[r]; the buffer of
// a live row r holds S(r, q) at position pos[q] of every live row q. The live
// rows are the rows below the diagonal of the column last computed through
// the block, and their positions increase with the row.
struct carried_block {
  int side;        // row buffers: the most rows the block can hold
  int width;       // positions in each row buffer (side plus slack)
  double *B;       // side x width doubles
  int *pos;        // by row of the matrix: its position while live
  int *buf;        // by row of the matrix: its row buffer while live
  int *free_buf;   // stack of row buffers not in use
  int n_free;
  int low;         // lowest position in use; a new row takes low - 1
  bool valid;      // the live rows are those of the column just computed
};

inline double *buffer_of(const carried_block &cb, int row) {
  return cb.B + (size_t)cb.buf[row] * (size_t)cb.width;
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

// K sums of products at once, each in its own extended-precision chain:
//   out[k] = sum over t = 0 .. len-1, in increasing t, of row[k][slot[t]] * v[t].
// The same chains as dot_block, reading each live row's buffer at the
// positions of the column's rows.
template <int K>
inline void dot_live_block(const double *const *row, const int *slot, const double *v, int len,
                           long double *out) {
  long double acc[K];
  const double *r[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) {
    acc[k] = 0.0L;
    r[k] = row[k];
  }
  for (int t = 0; t < len; t++) {
    const long double vt = v[t];
    const int s = slot[t];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] += (long double)r[k][s] * vt;
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) out[k] = acc[k];
}

// count sums as above, four at a time; a remainder is run as the last four
// again, as in dot_rows.
void dot_live(const double *const *row, const int *slot, const double *v, int len, int count,
              long double *out) {
  int k = 0;
  for (; k + 4 <= count; k += 4) dot_live_block<4>(row + k, slot, v, len, out + k);
  if (k == count) return;
  if (count >= 4) {
    k = count - 4;
    dot_live_block<4>(row + k, slot, v, len, out + k);
    return;
  }
  switch (count) {
    case 3: dot_live_block<3>(row, slot, v, len, out); break;
    case 2: dot_live_block<2>(row, slot, v, len, out); break;
    default: dot_live_block<1>(row, slot, v, len, out); break;
  }
}

// Are the rows of column j, less row j + 1, rows of column j + 1? Then every
// entry column j needs is in the block of column j + 1 or in column j + 1.
bool covered(const int *Lp, const int *Li, int j) {
  const int *r = Li + Lp[j] + 1;
  const int *r_end = Li + Lp[j + 1];
  if (r < r_end && *r == j + 1) r++;
  int s = Lp[j + 1] + 1;
  const int end = Lp[j + 2];
  for (; r < r_end; r++, s++) {
    while (s < end && Li[s] < *r) s++;
    if (s == end || Li[s] != *r) return false;
  }
  return true;
}

// Move the live rows (count of them, in increasing order) to the top
// positions of every buffer, keeping their order. Positions only move up and
// are moved from the highest down, so no value is overwritten before it is read.
void pack_block(carried_block &cb, const int *rows, int count) {
  const int top = cb.width - count;
  for (int a = 0; a < count; a++) {
    double *Br = buffer_of(cb, rows[a]);
    for (int t = count - 1; t >= 0; t--) Br[top + t] = Br[cb.pos[rows[t]]];
  }
  for (int t = 0; t < count; t++) cb.pos[rows[t]] = top + t;
  cb.low = top;
}

// Column j from column j + 1's block, which covers it: the rows j does not
// use leave, and row j + 1 (if j uses it) joins from column j + 1 of x.
void carry_block(const csc_factor &f, const double *x, carried_block &cb, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const int c = j + 1, pc = Lp[c], ec = Lp[c + 1];
  const int *rows = Li + Lp[j] + 1;
  const int m = Lp[j + 1] - Lp[j] - 1;
  const int joins = m > 0 && rows[0] == c;
  const int *kept = rows + joins;
  const int m_kept = m - joins;

  // Rows of column c that column j does not use free their buffers.
  for (int s = pc + 1, a = 0; s < ec; s++) {
    if (a < m_kept && Li[s] == kept[a])
      a++;
    else
      cb.free_buf[cb.n_free++] = cb.buf[Li[s]];
  }
  if (!joins) return;

  if (cb.low == 0) pack_block(cb, kept, m_kept);
  const int pc_pos = --cb.low;
  cb.pos[c] = pc_pos;
  cb.buf[c] = cb.free_buf[--cb.n_free];
  double *Bc = buffer_of(cb, c);
  Bc[pc_pos] = x[pc];
  // Column c's rows include every kept row, in the same order.
  for (int t = 0, s = pc + 1; t < m_kept; t++, s++) {
    while (Li[s] != kept[t]) s++;
    Bc[cb.pos[kept[t]]] = x[s];
    buffer_of(cb, kept[t])[pc_pos] = x[s];
  }
}

// Column j's block gathered afresh from the final columns of x, its rows at
// the top positions. A missing entry belongs to column j, the column about
// to be computed.
void gather_block(const csc_factor &f, const double *x, carried_block &cb, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  if (cb.valid) {
    for (int s = Lp[j + 1] + 1; s < Lp[j + 2]; s++) cb.free_buf[cb.n_free++] = cb.buf[Li[s]];
  } else {
    for (int b = 0; b < cb.side; b++) cb.free_buf[b] = b;
    cb.n_free = cb.side;
  }
  const int *rows = Li + Lp[j] + 1;
  const int m = Lp[j + 1] - Lp[j] - 1;
  const int top = cb.width - m;
  for (int t = 0; t < m; t++) {
    cb.pos[rows[t]] = top + t;
    cb.buf[rows[t]] = cb.free_buf[--cb.n_free];
  }
  cb.low = top;
  for (int a = 0; a < m; a++) {
    const int i = rows[a], end = Lp[i + 1];
    double *Ba = buffer_of(cb, i);
    const int pa = cb.pos[i];
    for (int b = a, s = Lp[i]; b < m; b++) {
      s = merge_entry(Li, s, end, rows[b]);
      Ba[cb.pos[rows[b]]] = x[s];
      buffer_of(cb, rows[b])[pa] = x[s];
    }
  }
  cb.valid = true;
}

// Column j through the block, which holds its rows.
void inverse_column(const csc_factor &f, double *x, long double *acc, const carried_block &cb,
                    const double **row, int *slot, int j) {
  const int p = f.col_ptr[j], m = f.col_ptr[j + 1] - p - 1;
  const int *rows = f.row_ind + p + 1;
  for (int t = 0; t < m; t++) {
    row[t] = buffer_of(cb, rows[t]);
    slot[t] = cb.pos[rows[t]];
  }
  dot_live(row, slot, f.values + p + 1, m, m, acc);
  finish_column(f, x, acc, j);
}

// A column longer than the block's side, on its own: rows of its block
// gathered in strips of `height` rows (height * m <= budget doubles of G).
// cursor[t] walks column r_t forward across the strips; the part of a strip
// right of its diagonal square is read from the strip's own columns with a
// throwaway cursor.
void inverse_long_column(const csc_factor &f, double *x, long double *acc, double *G,
                         size_t budget, int *cursor, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const int p = Lp[j], m = Lp[j + 1] - p - 1;
  const int *rows = Li + p + 1;
  const int height = (int)(budget / (size_t)m);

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

// The most rows a carried block of at most budget doubles can hold, and no
// more than the longest column needs.
int block_side(int m_max, size_t budget) {
  int side = m_max;
  while ((size_t)side * (size_t)(side + position_slack(side)) > budget) side = side * 15 / 16;
  while ((size_t)(side + 1) * (size_t)(side + 1 + position_slack(side + 1)) <= budget &&
         side < m_max)
    side++;
  return side;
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

  // Dense scratch: the carried block, as wide as the longest column when
  // that fits the budget; longer columns go through strips of the budget.
  const size_t budget = (size_t)f.nnz > BLOCK_BUDGET ? (size_t)f.nnz : BLOCK_BUDGET;
  carried_block cb;
  cb.side = block_side(m_max, budget);
  cb.width = cb.side + position_slack(cb.side);
  size_t dense = (size_t)cb.side * (size_t)cb.width;
  if (m_max > cb.side) dense = budget;
  cb.B = (double *)R_alloc(dense, sizeof(double));
  cb.pos = (int *)R_alloc((size_t)n, sizeof(int));
  cb.buf = (int *)R_alloc((size_t)n, sizeof(int));
  cb.free_buf = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));
  cb.n_free = 0;
  cb.low = cb.width;
  cb.valid = false;
  const double **row = (const double **)R_alloc((size_t)m_max + 1, sizeof(double *));
  int *slot_of = (int *)R_alloc((size_t)m_max + 1, sizeof(int));
  int *cursor = m_max > cb.side ? (int *)R_alloc((size_t)m_max, sizeof(int)) : nullptr;

  for (int j = n - 1; j >= 0; j--) {
    if (Lp[j + 1] - Lp[j] - 1 > cb.side) {
      inverse_long_column(f, x, acc, cb.B, dense, cursor, j);
      cb.valid = false;
    } else {
      if (cb.valid && covered(Lp, Li, j))
        carry_block(f, x, cb, j);
      else
        gather_block(f, x, cb, j);
      inverse_column(f, x, acc, cb, row, slot_of, j);
    }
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
