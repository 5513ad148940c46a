// Vectorised correctly rounded exponential and sigmoid rows, for the training
// engine's epilogue. Every variant gives the bits of the scalar functions in
// nn/exp.h (which are defined by correct rounding alone), so the engine may
// pick any variant the processor supports.
//
// Legend: n = elements of the row; lanes = 4 (AVX2) or 8 (AVX-512).
//
// Variants, each in its own file compiled for its instruction set:
//   portable  the scalar loops below, the reference the tests hold the others to;
//   avx2      engine/expvec_avx2.cpp (-mavx2 -mfma);
//   avx512    engine/expvec_avx512.cpp (-mavx512f -mavx512dq -mavx2 -mfma).
// The vector variants run a first stage on whole lanes, cheaper and less
// accurate than the scalar fast path (relative error below 2^-70.2, against
// 2^-78.8) but accurate enough to round all but about 3 in 10^5 random
// arguments, and send each lane whose rounding test refuses, or that lies
// outside the domain or is NaN, to nnexpround (its fast path, then its slow
// path).
//
// --- First stage -------------------------------------------------------------
// a = (256 m + k') ln2/256 + r, k' = k mod 256, so e^a = 2^m T e^r with
// T = 2^(k'/256) in [1, 2). u = 2^-53; every operation rounds to nearest,
// an FMA once, and |RN(x) - x| <= u |x| (for tiny a, rh^2, q and Th rh may
// be subnormal; their absolute errors, below 2^-1074, count for nothing).
// Figures below are rounded away from the safe side (bounds up, margins down).
//  - k = round(a 256/ln2) from ks = fma(a, INV, SHIFT): the sum lies in
//    [2^52, 2^53), where doubles are the integers. |k| <= 2^18 over the
//    domain; |INV - 256/ln2| <= 2^-45, so |a 256/ln2 - k| <= 1/2 + 2^-35.5
//    and |r| <= R = 2^-9.5287.
//  - rh0 = fma(-k, LHI, a) is exact: k LHI has at most 48 bits, and for
//    k != 0, |a| >= 2^-10, so a - k LHI is a multiple of 2^-62 below 2^-9.
//    rh = fma(-k, LMID, rh0) rounds X = rh0 - k LMID by at most 2^-62.52;
//    rh0 - rh (below 2^-24.47, as |k LMID| < 2^-24.47) rounds by at most
//    2^-77.47; rl = fma(-k, LMID, rh0 - rh) is then X - rh within that
//    and 2^-115. With k LLO left out (below 2^-79.29): |rh + rl - r| <
//    2^-77.1, |rh| <= R, |rl| < 2^-62.5.
//  - T = Th + Tl + t. AVX2: one entry of nnexptab3, |t| <= 2^-106 T,
//    |Tl| < 2^-52.99 T. AVX-512: (T1h + T1l)(T2h + T2l) for 2^(i/16) and
//    2^(j/256) as Th = RN(T1h T2h), Tl = RN(T1h T2l + RN(T1l T2h + the
//    exact error of Th)): two table errors, T1l T2l left out, two
//    roundings, |t| <= 8u^2 T = 2^-103 T, |Tl| <= 3u T = 2^-51.41 T. In
//    both, 1 <= Th < 2.
//  - q = rh^2 P(rh), P = 1/2 + rh/6 + ... + rh^4/720 by Horner: the last
//    step rounds a value within 2^-12.1 of 1/2 by at most 2^-54; the
//    earlier steps and the coefficients add under 2^-64.5 (they are scaled
//    by rh); rh^2 and the product round once each: q = rh^2 P*(1 + e), P*
//    exact, |e| <= 3.002u = 2^-51.41, |rh^2 P*| <= Q = 2^-20.056. The
//    terms from rh^7/7! on are below 2^-79.0. So |q - (e^rh - 1 - rh)| <=
//    2^-71.46.
//  - hi + lo: s = RN(Th + Th rh) (FMA); Th - s is exact (Sterbenz: s/Th
//    is within 2^-9.5 of 1), so e1 = fma(Th, rh, Th - s) is the exact error
//    E of s rounded once (|E| <= u s, so by at most 2^-105.9 Th);
//    c = RN(Th rl + Tl); hi = s, lo = RN(Th q + RN(RN(c + c rh) + e1)).
//    The last rounding acts on a value below 2^-20.056 Th: 2^-73.056 Th;
//    the others on values below 2^-50.9 Th: 2^-102 Th together.
//  - Against W = T e^r = (Th + Tl + t)(1 + rh + q + eq)(1 + rl + ro)
//    (|eq| <= 2^-71.46, |ro| < 2^-77.1), hi + lo leaves out Th eq
//    (2^-71.46 Th), Tl q (2^-71.47 Th; AVX2 2^-73.05 Th), Th ro (2^-77.1
//    Th), Th q rl (2^-82.5 Th) and t (2^-103 Th).
// Total: |W - (hi + lo)| <= 2^-70.23 Th (AVX2: 2^-70.71 Th). As W >=
// Th (1 - R), the relative error is below 2^-70.2 (AVX2: 2^-70.7).
// Rounding test: e = ERR = 2^-68 (absolute: 0.9986 <= hi < 2),
// y1 = RN(hi + RN(lo - e)), y2 = RN(hi + RN(lo + e)). lo -+ e round by at
// most u (|lo| + e) <= 2^-72.05 (|lo| < 2^-19.056), so e less that
// rounding is at least 2^-68.09, above the error bound (2^-69.23 at most,
// with Th < 2): hi + RN(lo - e) <= W <= hi + RN(lo + e). If y1 == y2, W
// rounds to y1 too (RN is monotone). Scaling by 2^m (adding m << 52 to the
// bits of y1) is exact: e^a is normal over the domain, so the exponent of
// y1 plus m stays in [1, 2046].
// Refusals: doubles near hi are 2^-52 apart (2^-53 below 1, which hi only
// is for 1 in 512 arguments), so the interval of width 2e = 2^-67 holds a
// midpoint for 2^-15, about 3 in 10^5, of random arguments.
// nnexpround's fast path then refuses about 1 in 300 of those (the ones
// within 2^-77 hi of a midpoint).
//
// Each variant is reached through the kernel variant of its instruction set
// (NNKERNEL's exprow, sigmoidrow, expfirst and expbound, engine/kernels.h),
// which the processor test of base/isa.h picks or refuses as a whole.
//
// The functions in this header are static inline: a copy compiled inside an
// AVX file is private to it and can never be picked by the linker for a
// caller on a processor without AVX.
#pragma once

#include <cfloat>
#include <cstddef>

#include "nn/exp.h"

// The first stage's constants: INV = RN(256/ln2); ln2/256 = LHI + LMID +
// LLO, those of nn/exp.h times 16 (exact; LHI has 29 significant bits);
// the Taylor coefficient 1/720 (the others are nn/exp.h's); the rounding
// test's margin (absolute: 1/2 <= hi < 2).
inline constexpr double NNEXPVEC_INV = NNEXP_INV / 16;
inline constexpr double NNEXPVEC_LHI = NNEXP_LHI * 16;
inline constexpr double NNEXPVEC_LMID = NNEXP_LMID * 16;
inline constexpr double NNEXPVEC_C6 = 1.0 / 720;
inline constexpr double NNEXPVEC_ERR = 0x1p-68;

// r[i] = nnexpround(a[i]) for 0 <= i < n, bit for bit (in the domain of
// nnexpround; outside it, what nnexpround gives). r may equal a.
void nnexpvecavx2(const double* a, double* r, int n);
void nnexpvecavx512(const double* a, double* r, int n);

// Sigmoid row: for 0 <= i < n, with x = s[i] * -1.0,
//   E = DBL_MAX          if x >= NNEXP_HIGH (the overflow rule),
//   E = 0.0              if x <= NNEXP_LOW,
//   E = nnexpround(x)    otherwise (NaN stays NaN),
//   o[i] = 1.0 / (E + 1.0).
// Returns the number of i that hit the overflow rule; the caller writes one
// overflow line for each. o may equal s.
int nnsigmoidrowavx2(const double* s, double* o, int n);
int nnsigmoidrowavx512(const double* s, double* o, int n);

// The same on a tile: rows x w sums, rows lds apart, into outputs, rows ldo
// apart (o may equal s with ldo equal to lds). Returns the overflow count.
int nnsigmoidtileavx2(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w);
int nnsigmoidtileavx512(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w);

// The first stage alone, for the checker and the tests. REQUIRES NNEXP_LOW
// < a[i] < NNEXP_HIGH. d[i] = its value before rounding, e^a[i] ~ (hi + lo)
// 2^scale; returns how many i its rounding test refuses (the lanes that go
// on to nnexpround).
int nnexpvecfirstavx2(const double* a, NNEXPDD* d, int n);
int nnexpvecfirstavx512(const double* a, NNEXPDD* d, int n);

// log2 of each first stage's relative error bound (the argument above; the
// portable one is nnexpround's fast path, nn/exp.h).
inline constexpr double NNEXPVEC_BOUNDREF = -78.8;
inline constexpr double NNEXPVEC_BOUNDAVX2 = -70.7;
inline constexpr double NNEXPVEC_BOUNDAVX512 = -70.2;

// The reference loops.
static inline void nnexpvecref(const double* a, double* r, int n) {
  for (int i = 0; i < n; ++i) r[i] = nnexpround(a[i]);
}

static inline int nnsigmoidrowref(const double* s, double* o, int n) {
  int overflows = 0;
  for (int i = 0; i < n; ++i) {
    double x = s[i] * -1.0;
    double e;
    if (x >= NNEXP_HIGH) {
      e = DBL_MAX;
      ++overflows;
    } else if (x <= NNEXP_LOW) {
      e = 0.0;
    } else {
      e = nnexpround(x);
    }
    o[i] = 1.0 / (e + 1.0);
  }
  return overflows;
}

static inline int nnsigmoidtileref(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo,
                                   int rows, int w) {
  int overflows = 0;
  for (int i = 0; i < rows; ++i) overflows += nnsigmoidrowref(s + i * lds, o + i * ldo, w);
  return overflows;
}

// The portable variant's first stage is nnexpround's fast path.
static inline int nnexpvecfirstref(const double* a, NNEXPDD* d, int n) {
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    double r;
    d[i] = nnexpfastdd(a[i]);
    refused += !nnexpfast(a[i], &r);
  }
  return refused;
}
