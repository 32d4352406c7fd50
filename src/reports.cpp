// The caps report and the platform report. Both are constants of the build.
#include "selected.h"
#include "caps.h"

#include <cfloat>

extern "C" SEXP qv_selected_caps(void) {
  static const char *const keys[] = {"dimension",    "fill",        "recurrence_products",
                                     "queries",      "observations", "local_width",
                                     "latent",       "contraction_work"};
  SEXP caps = Rf_protect(Rf_allocVector(REALSXP, 8));
  double *out = REAL(caps);
  out[0] = CAP_DIMENSION;
  out[1] = CAP_FILL;
  out[2] = CAP_RECURRENCE_PRODUCTS;
  out[3] = CAP_QUERIES;
  out[4] = CAP_OBSERVATIONS;
  out[5] = CAP_LOCAL_WIDTH;
  out[6] = CAP_LATENT;
  out[7] = CAP_CONTRACTION_WORK;
  set_names(caps, keys, 8);
  Rf_unprotect(1);
  return caps;
}

// Sizes and significand digits as the build defines them; nothing is measured.
extern "C" SEXP qv_selected_platform(void) {
  static const char *const keys[] = {"double_bytes", "long_double_bytes", "double_mantissa",
                                     "long_double_mantissa"};
  SEXP platform = Rf_protect(Rf_allocVector(INTSXP, 4));
  int *out = INTEGER(platform);
  out[0] = (int)sizeof(double);
  out[1] = (int)sizeof(long double);
  out[2] = DBL_MANT_DIG;
  out[3] = LDBL_MANT_DIG;
  set_names(platform, keys, 4);
  Rf_unprotect(1);
  return platform;
}
