// The build guards that every extended-precision sum relies on. Included by
// each header whose code accumulates in long double, so no unit can reach a
// kernel without them.
#ifndef QUORVANE_EXACT_H
#define QUORVANE_EXACT_H

// Every result is defined bit for bit by the order of its extended-precision
// sums. -ffast-math lets the compiler reassociate those sums, so such a build
// would silently give other bits: refuse it outright.
#if defined(__FAST_MATH__)
#error "Quorvane must not be compiled with -ffast-math: it reorders the extended-precision sums."
#endif

// Where long double is no wider than double, clang would otherwise fuse a
// product into its sum; keep every product rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#endif  // QUORVANE_EXACT_H
