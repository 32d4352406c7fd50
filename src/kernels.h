// The blocked extended-precision dot products that the recurrence's long
// columns and the contractions share.
#ifndef QUORVANE_KERNELS_H
#define QUORVANE_KERNELS_H

#include "exact.h"

#include <cstddef>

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

#endif  // QUORVANE_KERNELS_H
