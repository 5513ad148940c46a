// The scalar fast path of nnexpround, written once and compiled twice: in
// nn/exp.cpp with exact products by Dekker splitting (FMA = false, for
// processors without fused multiply-add) and in nn/exp_fma.cpp with
// std::fma (FMA = true). Only nn/exp*.cpp include it.
//
// Everything here has internal linkage, so that the copy compiled for FMA can
// never stand in for the baseline one at link time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "nn/exp.h"

namespace {

struct EXPDD {
  double hi, lo;
};

inline uint64_t expbits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double expfrombits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// a * b = hi + lo exactly (no overflow or underflow at our magnitudes).
template <bool FMA>
inline EXPDD exptwoprod(double a, double b) {
  double p = a * b;
  if constexpr (FMA) {
    return {p, std::fma(a, b, -p)};
  } else {
    // Veltkamp splitting into 26-bit halves, then Dekker's exact product.
    constexpr double SPLIT = 134217729.0;  // 2^27 + 1
    double ca = SPLIT * a, cb = SPLIT * b;
    double ah = ca - (ca - a), bh = cb - (cb - b);
    double al = a - ah, bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
  }
}

// a + b = hi + lo exactly, for any a, b (Knuth).
inline EXPDD exptwosum(double a, double b) {
  double s = a + b;
  double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a + b = hi + lo exactly, REQUIRES |a| >= |b| or a == 0 (Dekker).
inline EXPDD expfasttwosum(double a, double b) {
  double s = a + b;
  return {s, b - (s - a)};
}

// x * y + z, fused only in the FMA copy.
template <bool FMA>
inline double expmuladd(double x, double y, double z) {
  if constexpr (FMA)
    return std::fma(x, y, z);
  else
    return x * y + z;
}

// The fast path's approximation: e^a ~ (hi + lo) * 2^m, hi in about [1, 2),
// with scale = m << 52 (mod 2^64), the amount to add to the bits of a double
// near hi to multiply it by 2^m. The error analysis is in nn/exp.cpp.
struct EXPFAST {
  double hi, lo;
  uint64_t scale;
};

template <bool FMA>
inline EXPFAST expfastcore(double a) {
  // k = round(a * 4096/ln2); |k| < 2^23 over the domain.
  double t = a * NNEXP_INV;
  double ks = t + NNEXP_SHIFT;
  double kd = ks - NNEXP_SHIFT;
  uint64_t kb = expbits(ks);
  unsigned j = static_cast<unsigned>(kb & 63);
  unsigned i = static_cast<unsigned>((kb >> 6) & 63);
  uint64_t scale = (kb << 40) & 0xfff0000000000000u;

  // r = a - k ln2/4096 = rh + rl. kd * LHI is exact (23 + 29 bits) and so is
  // the subtraction (Sterbenz: a and kd * LHI are within a factor 2).
  double rh0 = a - kd * NNEXP_LHI;
  EXPDD p = exptwoprod<FMA>(kd, NNEXP_LMID);
  EXPDD s = exptwosum(rh0, -p.hi);
  double rh = s.hi;
  double rl = expmuladd<FMA>(-kd, NNEXP_LLO, s.lo - p.lo);

  // e^r = 1 + r + rh^2 (1/2 + rh/6 + rh^2/24 + rh^3/120) as Qh + Ql.
  double poly = expmuladd<FMA>(rh, NNEXP_C5, NNEXP_C4);
  poly = expmuladd<FMA>(rh, poly, NNEXP_C3);
  poly = expmuladd<FMA>(rh, poly, 0.5);
  double pp = (rh * rh) * poly;
  EXPDD u = expfasttwosum(rh, pp);
  EXPDD q = expfasttwosum(1.0, u.hi);
  double ql = q.lo + (u.lo + rl);

  // T = 2^(i/64) * 2^(j/4096) as Th + Tl.
  double t1h = nnexptab1[2 * i], t1l = nnexptab1[2 * i + 1];
  double t2h = nnexptab2[2 * j], t2l = nnexptab2[2 * j + 1];
  EXPDD th = exptwoprod<FMA>(t1h, t2h);
  double tl = expmuladd<FMA>(t1h, t2l, expmuladd<FMA>(t1l, t2h, th.lo));

  // (Th + Tl)(Qh + Ql) without the Tl * Ql term.
  EXPDD h = exptwoprod<FMA>(th.hi, q.hi);
  double lo = expmuladd<FMA>(th.hi, ql, expmuladd<FMA>(tl, q.hi, h.lo));
  return {h.hi, lo, scale};
}

// The rounding test: the exact value lies within NNEXP_ERR * hi of hi + lo,
// so if both ends of that interval round to one double, so does e^a.
template <bool FMA>
inline bool expfast(double a, double* r) {
  EXPFAST f = expfastcore<FMA>(a);
  double e = f.hi * NNEXP_ERR;
  double y1 = f.hi + (f.lo - e);
  double y2 = f.hi + (f.lo + e);
  if (y1 != y2) return false;
  *r = expfrombits(expbits(y1) + f.scale);
  return true;
}

}  // namespace
