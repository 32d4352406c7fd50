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
// order. The kernels hold S restricted to the column's rows in a dense
// block and run four rows at a time in independent register chains
// (dot_live, dot_rows), which changes no bit.
//
// Speed comes from reusing that block from one column to the next. When the
// rows of column j other than j + 1 are rows of column j + 1 (always so when
// j + 1 is j's parent in the elimination tree and columns are postordered),
// column j's block is column j + 1's block less the rows j does not use, plus
// row j + 1, which is column j + 1 just computed and read straight from x.
// The block is "carried": every live row owns a row buffer, and a row keeps
// its slot (its place within every buffer) while it stays live, so moving to
// the next column costs O(m) index work and one new row and column, never a
// copy of the block. A new row takes the slot just below the lowest one in
// use, wrapping round from the bottom to the top: rows join in decreasing
// order, so the slots of the live rows run upward (round the wrap) with the
// row, and the kernel reads each buffer forward. A band's rows never leave
// a gap; rows that leave from the middle do, and when the run of slots
// fills a whole buffer the live rows are packed together (a copy of the
// block, once per many columns). A column that the block does not cover is
// gathered afresh from the sparse columns of x; one longer than the block
// can serve is gathered in strips of rows on its own.
#include "selected.h"
#include "factor.h"
#include "kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Dense scratch may use the larger of this many doubles (8 MiB) and the
// result's own length. The rows of a column form a dense triangle of a valid
// factor, so a block as wide as the longest column is at most about twice
// the result; a bound of one result keeps the scratch within the memory the
// call returns anyway, and a broken pattern cannot ask for more.
constexpr size_t BLOCK_BUDGET = (size_t)1 << 20;

#define MSG_ENTRY MESSAGE_PREFIX "a computed entry is not finite."
#define MSG_DIAGONAL MESSAGE_PREFIX "a computed diagonal entry is not finite and positive."

// Columns at least this long take the next column along in the same sweep
// of their block when they can (inverse_pair): their blocks no longer fit in
// the core's own cache, so each pass streams the block from memory.
constexpr int PAIR_MIN = 256;

// Slots beyond the most live rows: after each packing at least this many
// rows join before the next one.
inline int slot_slack(int side) { return side / 8 + 64; }

// The carried block. Row r of the matrix, while live, owns row buffer
// live_buf[r] (width doubles from B + live_buf[r] * width) and slot
// live_slot[r]; the buffer of a live row r holds S(r, q) at slot live_slot[q]
// of every live row q. The live rows are the rows below the diagonal of the
// column last computed through the block. row[t] and slot[t] give the buffer
// and slot of the t-th row of the column being computed.
struct carried_block {
  int side;          // row buffers: the most rows the block can hold
  int width;         // slots in each row buffer (side plus slack)
  double *B;         // side + 1 row buffers; the last one is room for packing
  int *live_slot;    // by row of the matrix: its slot while live
  int *live_buf;     // by row of the matrix: its row buffer while live
  int *free_buf;     // stack of row buffers not in use
  int n_free;
  int low;           // slot of the lowest live row, or below it
  bool valid;        // the live rows are those of the column just computed
  double **row;      // by row of the column: its row buffer
  int *slot;         // by row of the column: its slot
  int *src;          // scratch: where each kept row sits in column j + 1
};

inline double *buffer_of(const carried_block &cb, int row) {
  return cb.B + (size_t)cb.live_buf[row] * (size_t)cb.width;
}

// Scratch of the sweeps: +0 starts for fresh sums, and for a paired sweep the
// second column's sums, their first terms, and where its rows sit among the
// first column's (index, buffer and slot).
struct sweep_scratch {
  long double *zeros;
  long double *sums;
  long double *first;
  int *index;
  double **row;
  int *slot;
};

// Does a double hold a finite value? The same test as R_finite, without a
// call per entry.
inline bool finite_double(double v) { return __builtin_isfinite(v); }

// S(r_k, j) = -a_k / d, rounded to double once and checked, for k in k0 .. k1-1.
inline void store_entries(double *x, const long double *acc, long double d, int p, int k0,
                          int k1) {
  for (int k = k0; k < k1; k++) {
    x[p + 1 + k] = (double)(-acc[k] / d);
    if (!finite_double(x[p + 1 + k])) Rf_error(MSG_ENTRY);
  }
}

// S(j, j) from the doubles stored for column j below its diagonal.
void store_diagonal(const csc_factor &f, double *x, int j) {
  const double *Lx = f.values;
  const int p = f.col_ptr[j], e = f.col_ptr[j + 1];
  const long double d = Lx[p];
  long double sum = 0.0L;
  for (int q = p + 1; q < e; q++) sum += (long double)x[q] * (long double)Lx[q];
  x[p] = (double)((1.0L / d - sum) / d);
  if (!finite_double(x[p]) || x[p] <= 0.0) Rf_error(MSG_DIAGONAL);
}

// Store column j from its sums a_k: entries below the diagonal in row order,
// each checked once rounded, then the diagonal from the doubles just stored.
void finish_column(const csc_factor &f, double *x, const long double *acc, int j) {
  const int p = f.col_ptr[j], m = f.col_ptr[j + 1] - p - 1;
  store_entries(x, acc, f.values[p], p, 0, m);
  store_diagonal(f, x, j);
}

// K sums of products at once, each in its own extended-precision chain:
//   out[k] = start[k] + the sum over t = 0 .. len-1, in increasing t, of
//            row[k][slot[t]] * v[t],
// the terms added one at a time to the running sum. The same chains as
// dot_block, reading each live row's buffer at the slots of the column's
// rows; a start other than +0 is the sum of the terms that came before.
template <int K>
inline void dot_live_block(const double *const *row, const int *slot, const double *v, int len,
                           const long double *start, long double *out) {
  long double acc[K];
  const double *r[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) {
    acc[k] = start[k];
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
// again, as in dot_rows (start is not overwritten, so a rerun repeats it).
void dot_live(const double *const *row, const int *slot, const double *v, int len, int count,
              const long double *start, long double *out) {
  int k = 0;
  for (; k + 4 <= count; k += 4) dot_live_block<4>(row + k, slot, v, len, start + k, out + k);
  if (k == count) return;
  if (count >= 4) {
    k = count - 4;
    dot_live_block<4>(row + k, slot, v, len, start + k, out + k);
    return;
  }
  switch (count) {
    case 3: dot_live_block<3>(row, slot, v, len, start, out); break;
    case 2: dot_live_block<2>(row, slot, v, len, start, out); break;
    default: dot_live_block<1>(row, slot, v, len, start, out); break;
  }
}

// Move the live rows (count of them, in increasing order) to the top
// slots of every buffer, in the same order, through the spare buffer.
void pack_block(carried_block &cb, const int *rows, int count) {
  const int top = cb.width - count;
  double *spare = cb.B + (size_t)cb.side * (size_t)cb.width;
  for (int a = 0; a < count; a++) {
    double *Br = buffer_of(cb, rows[a]);
    for (int t = 0; t < count; t++) spare[t] = Br[cb.live_slot[rows[t]]];
    memcpy(Br + top, spare, sizeof(double) * (size_t)count);
  }
  for (int t = 0; t < count; t++) cb.live_slot[rows[t]] = top + t;
  cb.low = top;
}

// Column j from column j + 1's block, when the rows of j other than j + 1
// are rows of column j + 1; otherwise false, with the block unchanged. The
// rows j does not use leave; row j + 1, if j uses it, joins from column
// j + 1 of x.
bool carry_block(const csc_factor &f, const double *x, carried_block &cb, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  const int c = j + 1, pc = Lp[c], ec = Lp[c + 1];
  const int *rows = Li + Lp[j] + 1;
  const int m = Lp[j + 1] - Lp[j] - 1;
  const int joins = m > 0 && rows[0] == c;
  const int *kept = rows + joins;
  const int m_kept = m - joins;

  // One merge of column c's rows with the kept rows: rows that j does not
  // use give their buffers back, at once undone if a kept row is missing.
  const int n_free = cb.n_free;
  int a = 0;
  for (int s = pc + 1; s < ec; s++) {
    const int r = Li[s];
    if (a < m_kept && r == kept[a])
      cb.src[a++] = s;
    else if (a < m_kept && r > kept[a])
      break;
    else
      cb.free_buf[cb.n_free++] = cb.live_buf[r];
  }
  if (a < m_kept) {
    cb.n_free = n_free;
    return false;
  }

  if (joins) {
    // The run of slots from low up to the highest kept row must leave one
    // free below it.
    if (m_kept > 0 &&
        (cb.live_slot[kept[m_kept - 1]] - cb.low + cb.width) % cb.width == cb.width - 1)
      pack_block(cb, kept, m_kept);
    cb.low = (cb.low == 0 ? cb.width : cb.low) - 1;
    cb.live_slot[c] = cb.low;
    cb.live_buf[c] = cb.free_buf[--cb.n_free];
    double *Bc = buffer_of(cb, c);
    Bc[cb.low] = x[pc];
    cb.row[0] = Bc;
    cb.slot[0] = cb.low;
  }
  for (int t = 0; t < m_kept; t++) {
    double *Br = buffer_of(cb, kept[t]);
    const int sr = cb.live_slot[kept[t]];
    cb.row[joins + t] = Br;
    cb.slot[joins + t] = sr;
    if (joins) {
      const double v = x[cb.src[t]];
      buffer_of(cb, c)[sr] = v;
      Br[cb.low] = v;
    }
  }
  return true;
}

// Column j's block gathered afresh into the carried block from the final
// columns of x, its rows at the top slots. A missing entry belongs to column
// j, the column about to be computed.
void gather_column_block(const csc_factor &f, const double *x, carried_block &cb, int j) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  if (cb.valid) {
    for (int s = Lp[j + 1] + 1; s < Lp[j + 2]; s++)
      cb.free_buf[cb.n_free++] = cb.live_buf[Li[s]];
  } else {
    for (int b = 0; b < cb.side; b++) cb.free_buf[b] = b;
    cb.n_free = cb.side;
  }
  const int *rows = Li + Lp[j] + 1;
  const int m = Lp[j + 1] - Lp[j] - 1;
  const int top = cb.width - m;
  for (int t = 0; t < m; t++) {
    cb.live_slot[rows[t]] = top + t;
    cb.live_buf[rows[t]] = cb.free_buf[--cb.n_free];
    cb.row[t] = buffer_of(cb, rows[t]);
    cb.slot[t] = top + t;
  }
  cb.low = top;
  for (int a = 0; a < m; a++) {
    const int i = rows[a], end = Lp[i + 1];
    double *Ba = cb.row[a];
    for (int b = a, s = Lp[i]; b < m; b++) {
      s = merge_entry(Li, s, end, rows[b]);
      Ba[top + b] = x[s];
      cb.row[b][top + a] = x[s];
    }
  }
  cb.valid = true;
}

// If column j - 1 can share column j's sweep, the number of its rows below
// row j, with their indices among column j's rows in index; otherwise -1.
// It can when its first row is j and its other rows are rows of column j.
int pair_rows(const csc_factor &f, int side, int j, int *index) {
  const int *Lp = f.col_ptr;
  const int *Li = f.row_ind;
  if (j == 0) return -1;
  const int pi = Lp[j - 1], mi = Lp[j] - pi - 1;
  if (mi < 5 || mi > side || Li[pi + 1] != j) return -1;
  const int *rows = Li + Lp[j] + 1, *kept = Li + pi + 2;
  const int m = Lp[j + 1] - Lp[j] - 1, m_kept = mi - 1;
  for (int u = 0, t = 0; u < m_kept; u++, t++) {
    while (t < m && rows[t] < kept[u]) t++;
    if (t == m || rows[t] != kept[u]) return -1;
    index[u] = t;
  }
  return m_kept;
}

// Columns j and i = j - 1 from one sweep of column j's block; column i's
// first row is j and its other rows K[u] are column j's rows index[u]. Each
// block row read for column j serves column i at once, while it is still in
// cache, so the block streams from memory once for both. Column i's sum for
// row K[u] starts with the term S(K[u], j) L(j, i) as soon as column j's entry
// at K[u] is stored, then takes its other terms from the block in order; its
// sum for row j needs S(j, j) and comes last. Faults keep their order: column
// j's entries are checked in row order as they are stored, then its
// diagonal, then column i.
void inverse_pair(const csc_factor &f, double *x, long double *acc, const carried_block &cb,
                  sweep_scratch &ws, int j, int m_kept) {
  const int *Lp = f.col_ptr;
  const double *Lx = f.values;
  const int pj = Lp[j], m = Lp[j + 1] - pj - 1;
  const long double dj = Lx[pj];
  const double *lj = Lx + pj + 1;
  const double *li = Lx + Lp[j - 1] + 1;  // li[0] = L(j, i), li[1 + u] = L(K[u], i)
  for (int u = 0; u < m_kept; u++) {
    ws.row[u] = cb.row[ws.index[u]];
    ws.slot[u] = cb.slot[ws.index[u]];
  }
  long double *sums = ws.sums + 1;  // ws.sums[0] is row j's
  for (int k0 = 0, u = 0; k0 < m; k0 += 4) {
    const int k = k0 + 4 <= m ? k0 : m - 4;  // the last four again
    dot_live_block<4>(cb.row + k, cb.slot, lj, m, ws.zeros, acc + k);
    store_entries(x, acc, dj, pj, k, k + 4);
    // Column i's rows whose entry in column j is now stored, four at a time.
    while (u < m_kept && ws.index[u + 4 <= m_kept ? u + 3 : m_kept - 1] < k + 4) {
      const int w = u + 4 <= m_kept ? u : m_kept - 4;
      for (int q = w; q < w + 4; q++) {
        ws.first[q] = 0.0L;
        ws.first[q] += (long double)x[pj + 1 + ws.index[q]] * (long double)li[0];
      }
      dot_live_block<4>(ws.row + w, ws.slot, li + 1, m_kept, ws.first + w, sums + w);
      u = w + 4;
    }
  }
  store_diagonal(f, x, j);
  long double s = 0.0L;
  s += (long double)x[pj] * (long double)li[0];
  for (int u = 0; u < m_kept; u++)
    s += (long double)x[pj + 1 + ws.index[u]] * (long double)li[1 + u];
  ws.sums[0] = s;
  finish_column(f, x, ws.sums, j - 1);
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

// count long doubles from R_alloc, aligned to their size: the block has one
// spare element that absorbs the shift to an aligned start.
long double *aligned_sums(size_t count) {
  const size_t size = sizeof(long double);
  char *block = R_alloc((count + 1) * size, 1);
  return (long double *)(((uintptr_t)block + size - 1) & ~(uintptr_t)(size - 1));
}

// The most rows a carried block of at most budget doubles can hold (with
// its spare buffer), and no more than the longest column needs.
int block_side(int m_max, size_t budget) {
  auto fits = [budget](int side) {
    return (size_t)(side + 1) * (size_t)(side + slot_slack(side)) <= budget;
  };
  int side = m_max;
  while (!fits(side)) side = side * 15 / 16;
  while (side < m_max && fits(side + 1)) side++;
  return side;
}

}  // namespace

extern "C" SEXP qv_selected_inverse(SEXP col_ptr, SEXP row_ind, SEXP values) {
  static const char *const names[] = {"x", "dimension", "factor_entries", "inner_products",
                                      "value_bytes"};
  const csc_factor f = check_factor(col_ptr, row_ind, values);
  const int n = f.n;
  const int *Lp = f.col_ptr;

  SEXP x_sexp = Rf_protect(Rf_allocVector(REALSXP, f.nnz));
  double *x = REAL(x_sexp);
  memset(x, 0, sizeof(double) * (size_t)f.nnz);

  // One accumulator block for the whole call, sized by the longest column,
  // plus a spare element that absorbs the shift to an aligned start.
  int m_max = 0;
  for (int j = 0; j < n; j++) {
    const int m = Lp[j + 1] - Lp[j] - 1;
    if (m > m_max) m_max = m;
  }
  long double *acc = aligned_sums((size_t)m_max);

  // Dense scratch: the carried block, as wide as the longest column when
  // that fits the budget; longer columns go through strips of the budget.
  const size_t budget = (size_t)f.nnz > BLOCK_BUDGET ? (size_t)f.nnz : BLOCK_BUDGET;
  carried_block cb;
  cb.side = block_side(m_max, budget);
  cb.width = cb.side + slot_slack(cb.side);
  size_t dense = (size_t)(cb.side + 1) * (size_t)cb.width;
  if (m_max > cb.side) dense = budget;
  cb.B = (double *)R_alloc(dense, sizeof(double));
  cb.live_slot = (int *)R_alloc((size_t)n, sizeof(int));
  cb.live_buf = (int *)R_alloc((size_t)n, sizeof(int));
  cb.free_buf = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));
  cb.n_free = 0;
  cb.low = 0;
  cb.valid = false;
  cb.row = (double **)R_alloc((size_t)cb.side + 1, sizeof(double *));
  cb.slot = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));
  cb.src = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));
  int *cursor = m_max > cb.side ? (int *)R_alloc((size_t)m_max, sizeof(int)) : nullptr;
  sweep_scratch ws;
  ws.zeros = aligned_sums((size_t)cb.side + 1);
  ws.sums = aligned_sums((size_t)cb.side + 1);
  ws.first = aligned_sums((size_t)cb.side + 1);
  for (int k = 0; k <= cb.side; k++) ws.zeros[k] = 0.0L;
  ws.index = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));
  ws.row = (double **)R_alloc((size_t)cb.side + 1, sizeof(double *));
  ws.slot = (int *)R_alloc((size_t)cb.side + 1, sizeof(int));

  // From the last column to the first. A step computes column j, or columns
  // j and j - 1 in one sweep (inverse_pair); `done` counts the columns it
  // computed, and the host is polled after each column whose number is a
  // multiple of 64.
  for (int j = n - 1, done = 1; j >= 0; j -= done) {
    const int p = Lp[j], m = Lp[j + 1] - p - 1;
    done = 1;
    if (m > cb.side) {
      inverse_long_column(f, x, acc, cb.B, dense, cursor, j);
      cb.valid = false;
    } else {
      if (!(cb.valid && carry_block(f, x, cb, j))) gather_column_block(f, x, cb, j);
      const int m_kept = m >= PAIR_MIN ? pair_rows(f, cb.side, j, ws.index) : -1;
      if (m_kept >= 4) {
        inverse_pair(f, x, acc, cb, ws, j, m_kept);
        if ((j & 63) == 0) R_CheckUserInterrupt();
        // Column j - 1 is covered by the block of j (pair_rows checked it);
        // carrying it only brings the block up to date.
        cb.valid = carry_block(f, x, cb, j - 1);
        done = 2;
      } else {
        dot_live(cb.row, cb.slot, f.values + p + 1, m, m, ws.zeros, acc);
        finish_column(f, x, acc, j);
      }
    }
    if (((j - done + 1) & 63) == 0) R_CheckUserInterrupt();  // the last column computed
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
