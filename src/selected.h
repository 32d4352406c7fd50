// Quorvane: selected inversion of sparse Cholesky factors.
//
// The library's side of R's .Call interface: the R headers, the prefix of
// every message, the helper that names a result, and the six exported
// symbols. Every unit includes it first, so the build guards of exact.h reach
// every unit. The other headers hold one concern each: caps.h the caps,
// factor.h the validated factor view and the lookups of its entries,
// kernels.h the blocked extended-precision dot products. Everything in them
// has internal linkage; only the six entry points declared at the bottom are
// exported. The units: init.cpp registers the routines, reports.cpp answers
// the caps and platform reports, queries.cpp the entry queries, inverse.cpp
// runs the recurrence, contractions.cpp the local contractions.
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

#include "exact.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

// A macro, so that every message is one string literal (a constant format).
#define MESSAGE_PREFIX "Selected inverse: "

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
