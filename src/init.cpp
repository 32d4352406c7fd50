// Registration: the five .Call routines, reachable only through the symbol
// objects that R makes from this table.
#include "selected.h"

namespace {

// R stores every routine as DL_FUNC; going through void (*)(void) is the
// conversion compilers accept without a function-type warning.
#define CALL_ENTRY(name, count) \
  { #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), count }

const R_CallMethodDef call_methods[] = {
    CALL_ENTRY(qv_selected_inverse, 3),
    CALL_ENTRY(qv_selected_queries, 5),
    CALL_ENTRY(qv_selected_contractions, 7),
    CALL_ENTRY(qv_selected_platform, 0),
    CALL_ENTRY(qv_selected_caps, 0),
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Quorvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
