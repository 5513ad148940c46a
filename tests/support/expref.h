// The exponential's reference, shared by its tests (tests/exp) and its check
// programs (bench/exp): e^a rounded to nearest by MPFR, and the comparison of
// doubles bit for bit.
//
// Header-only: include it only in targets that link MPFR.
#pragma once

#include <cstdint>
#include <cstring>

#include <mpfr.h>

namespace zt {

// The bits of x.
inline uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Same double, or both NaN.
inline bool same(double x, double y) { return bits(x) == bits(y) || (x != x && y != y); }

// e^a rounded to nearest: MPFR's exp at 53 bits, round to nearest. One MPFR
// number per thread, made on first use.
inline double mpfrexp(double a) {
  struct HOLDER {
    mpfr_t v;
    HOLDER() { mpfr_init2(v, 53); }
    ~HOLDER() { mpfr_clear(v); }
  };
  thread_local HOLDER h;
  mpfr_set_d(h.v, a, MPFR_RNDN);
  mpfr_exp(h.v, h.v, MPFR_RNDN);
  return mpfr_get_d(h.v, MPFR_RNDN);
}

}  // namespace zt
