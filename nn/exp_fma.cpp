// The fast path of nnexpround compiled for processors with FMA (this file
// gets -mfma on x86-64; nn/exp.cpp calls it only after checking the
// processor). Without -mfma it is still correct, with std::fma as a call.
#include "nn/exp.h"

#include "nn/exp_impl.h"

#if defined(__x86_64__)
double nnexproundfma(double a);
bool nnexpfastfma(double a, double* r);
NNEXPDD nnexpfastddfma(double a);

// nnexpround whole, so that the dispatch costs one call.
double nnexproundfma(double a) {
  if (!(a > NNEXP_LOW && a < NNEXP_HIGH)) return nnexpslow(a);
  double r;
  if (expfast<true>(a, &r)) return r;
  return nnexpslow(a);
}

bool nnexpfastfma(double a, double* r) { return expfast<true>(a, r); }

NNEXPDD nnexpfastddfma(double a) {
  EXPFAST f = expfastcore<true>(a);
  // scale holds m in its top 12 bits, two's complement.
  return {f.hi, f.lo, static_cast<int>(static_cast<int64_t>(f.scale) >> 52)};
}
#endif
