// The processor's instruction sets, asked once. Built for the baseline
// target, as it runs before anything is chosen.
#include "base/isa.h"

namespace {

// The widest set this processor runs (each set includes those below it).
BASEISA widest() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // in case this runs before the library's own initialiser
  const bool fma = __builtin_cpu_supports("fma");
  const bool avx2 = fma && __builtin_cpu_supports("avx2");
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"))
    return BASEISA_AVX512;
  return avx2 ? BASEISA_AVX2 : fma ? BASEISA_FMA : BASEISA_PORTABLE;
#elif defined(__aarch64__) || defined(__FP_FAST_FMA)
  return BASEISA_FMA;
#else
  return BASEISA_PORTABLE;
#endif
}

}  // namespace

bool baseisaruns(BASEISA isa) {
  static const BASEISA most = widest();
  return isa <= most;
}
