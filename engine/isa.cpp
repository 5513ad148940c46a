// The one processor feature test behind every run-time choice of variant.
// Built for the baseline target, as it runs before anything is chosen.
#include "engine/isa.h"

bool nnisaruns(NNISA isa) {
#if defined(__x86_64__)
  __builtin_cpu_init();  // in case this runs before the library's own initialiser
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  switch (isa) {
    case NNISA_PORTABLE:
      return true;
    case NNISA_AVX2:
      return avx2;
    case NNISA_AVX512:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }
  return false;
#else
  return isa == NNISA_PORTABLE;
#endif
}
