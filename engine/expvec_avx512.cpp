// AVX-512 variant of the vector exponential and sigmoid rows (compiled with
// -mavx512f -mavx512dq -mavx2 -mfma; run only where engine/isa.h finds all
// of them). Eight lanes run the first stage described in engine/expvec.h,
// with T = 2^(i/16) 2^(j/256) taken from two 16-entry tables held in
// registers (vpermt2pd picks from 16 doubles in two registers): no gathers.
// Lanes its rounding test refuses, and lanes outside the domain or NaN, get
// nnexpround.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

inline __m512d bc(double x) { return _mm512_set1_pd(x); }

// Shifts in their zero-masked forms: the plain ones start from
// _mm512_undefined_*, which g++ 12 reports as maybe uninitialized.
constexpr __mmask8 ALL = 0xff;
inline __m512i shl(__m512i x, unsigned n) { return _mm512_maskz_slli_epi64(ALL, x, n); }
inline __m512i shr(__m512i x, unsigned n) { return _mm512_maskz_srli_epi64(ALL, x, n); }

// With k = 256 m + 16 i + j: 2^(i/16) = nnexptab3[32 i], 2^(j/256) =
// nnexptab3[2 j], as hi and lo rows of 16. Built on the first call (never at
// load time: this file's code may only run on processors with AVX-512).
struct TABLES {
  alignas(64) double t1h[16], t1l[16], t2h[16], t2l[16];
};

const TABLES& tables() {
  static const TABLES t = [] {
    TABLES r;
    for (int i = 0; i < 16; ++i) {
      r.t1h[i] = nnexptab3[32 * i];
      r.t1l[i] = nnexptab3[32 * i + 1];
      r.t2h[i] = nnexptab3[2 * i];
      r.t2l[i] = nnexptab3[2 * i + 1];
    }
    return r;
  }();
  return t;
}

// The tables in eight registers, element e of a row in register e / 8.
struct REGS {
  __m512d t1h0, t1h1, t1l0, t1l1, t2h0, t2h1, t2l0, t2l1;
};

inline REGS loadregs() {
  const TABLES& t = tables();
  return {_mm512_load_pd(t.t1h), _mm512_load_pd(t.t1h + 8), _mm512_load_pd(t.t1l),
          _mm512_load_pd(t.t1l + 8), _mm512_load_pd(t.t2h), _mm512_load_pd(t.t2h + 8),
          _mm512_load_pd(t.t2l), _mm512_load_pd(t.t2l + 8)};
}

// The first stage's value before rounding: e^a ~ (hi + lo) 2^m, with scale
// = m << 52 (mod 2^64) to add to the bits of the rounded hi + lo.
struct STAGE {
  __m512d hi, lo;
  __m512i scale;
};

inline STAGE firststage(__m512d a, const REGS& t) {
  // k = round(a * 256/ln2) in the low bits of ks; kd = k.
  const __m512d shift = bc(NNEXP_SHIFT);
  __m512d ks = _mm512_fmadd_pd(a, bc(NNEXPVEC_INV), shift);
  __m512d kd = _mm512_sub_pd(ks, shift);
  __m512i kb = _mm512_castpd_si512(ks);
  // vpermt2pd reads the low 4 bits of each index: j = k & 15 from kb as it
  // is, i = (k >> 4) & 15 after one shift. m = k >> 8 into the exponent.
  __m512i ib = shr(kb, 4);
  __m512i scale = shl(shr(kb, 8), 52);

  // r = rh + rl.
  __m512d rh0 = _mm512_fnmadd_pd(kd, bc(NNEXPVEC_LHI), a);
  __m512d rh = _mm512_fnmadd_pd(kd, bc(NNEXPVEC_LMID), rh0);
  __m512d rl = _mm512_fnmadd_pd(kd, bc(NNEXPVEC_LMID), _mm512_sub_pd(rh0, rh));

  // T = Th + Tl = (T1h + T1l)(T2h + T2l) without T1l * T2l.
  __m512d t1h = _mm512_permutex2var_pd(t.t1h0, ib, t.t1h1);
  __m512d t1l = _mm512_permutex2var_pd(t.t1l0, ib, t.t1l1);
  __m512d t2h = _mm512_permutex2var_pd(t.t2h0, kb, t.t2h1);
  __m512d t2l = _mm512_permutex2var_pd(t.t2l0, kb, t.t2l1);
  __m512d th = _mm512_mul_pd(t1h, t2h);
  __m512d thl = _mm512_fmsub_pd(t1h, t2h, th);
  __m512d tl = _mm512_fmadd_pd(t1h, t2l, _mm512_fmadd_pd(t1l, t2h, thl));

  // q = rh^2 (1/2 + rh/6 + rh^2/24 + rh^3/120 + rh^4/720).
  __m512d p = _mm512_fmadd_pd(rh, bc(NNEXPVEC_C6), bc(NNEXP_C5));
  p = _mm512_fmadd_pd(rh, p, bc(NNEXP_C4));
  p = _mm512_fmadd_pd(rh, p, bc(NNEXP_C3));
  p = _mm512_fmadd_pd(rh, p, bc(0.5));
  __m512d q = _mm512_mul_pd(_mm512_mul_pd(rh, rh), p);

  // hi + lo = Th + Th rh (as s + e1) + c (1 + rh) + Th q, c = Th rl + Tl.
  __m512d s = _mm512_fmadd_pd(th, rh, th);
  __m512d e1 = _mm512_fmadd_pd(th, rh, _mm512_sub_pd(th, s));
  __m512d c = _mm512_fmadd_pd(th, rl, tl);
  __m512d lo = _mm512_fmadd_pd(th, q, _mm512_add_pd(_mm512_fmadd_pd(c, rh, c), e1));
  return {s, lo, scale};
}

// The rounding test: *y = the stage's value rounded and scaled; returns the
// lanes where the test passed. A NaN a fails it (NaN propagates to y1 and
// y2); lanes outside the domain are the callers' to mask.
inline __mmask8 roundtest(const STAGE& f, __m512d* y) {
  const __m512d err = bc(NNEXPVEC_ERR);
  __m512d y1 = _mm512_add_pd(f.hi, _mm512_sub_pd(f.lo, err));
  __m512d y2 = _mm512_add_pd(f.hi, _mm512_add_pd(f.lo, err));
  *y = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y1), f.scale));
  return _mm512_cmp_pd_mask(y1, y2, _CMP_EQ_OQ);
}

// Lanes inside the open domain (none for NaN).
inline __mmask8 inside(__m512d a) {
  return _mm512_cmp_pd_mask(a, bc(NNEXP_LOW), _CMP_GT_OQ) &
         _mm512_cmp_pd_mask(a, bc(NNEXP_HIGH), _CMP_LT_OQ);
}

// Lanes of mask `redo` of y replaced by nnexpround of the same lanes of a.
inline __m512d redolanes(__m512d a, __m512d y, __mmask8 redo) {
  alignas(64) double av[8], yv[8];
  _mm512_store_pd(av, a);
  _mm512_store_pd(yv, y);
  for (int l = 0; l < 8; ++l)
    if (redo >> l & 1) yv[l] = nnexpround(av[l]);
  return _mm512_load_pd(yv);
}

// A block of eight lanes is done in two steps, so that the row loops can
// start two blocks before finishing either: their dependency chains then
// overlap (a few per cent faster here than one block at a time). start
// runs the first stage and the test; finish sends the refused lanes to
// nnexpround (y is then the block's result).
struct BLOCK {
  __m512d a, y;
  __mmask8 redo;
};

inline BLOCK expstart(__m512d a, const REGS& t) {
  BLOCK b;
  b.a = a;
  b.redo = static_cast<__mmask8>(~(roundtest(firststage(a, t), &b.y) & inside(a)));
  return b;
}

inline void expfinish(BLOCK& b) {
  if (b.redo != 0) b.y = redolanes(b.a, b.y, b.redo);
}

// Both blocks finished, with one branch for the likely case.
inline void expfinish(BLOCK& b0, BLOCK& b1) {
  if (__builtin_expect((b0.redo | b1.redo) != 0, 0)) {
    expfinish(b0);
    expfinish(b1);
  }
}

// The sigmoid's E for x = -s among `live` lanes, and 1/(E + 1). x <=
// NNEXP_LOW is raised to NNEXP_LOW (vmaxpd keeps a NaN in its second
// operand): E is then below 2^-1021 instead of 0, and E + 1 = 1 either way.
// Lanes above the domain are over; only NaN and refused lanes go to
// nnexpround.
struct SIGBLOCK {
  BLOCK b;
  __mmask8 over;
};

inline SIGBLOCK sigmoidstart(__m512d s, const REGS& t, __mmask8 live) {
  SIGBLOCK g;
  g.b.a = _mm512_maskz_max_pd(ALL, bc(NNEXP_LOW), _mm512_mul_pd(s, bc(-1.0)));
  g.over = _mm512_cmp_pd_mask(g.b.a, bc(NNEXP_HIGH), _CMP_GE_OQ);
  g.b.redo = static_cast<__mmask8>(~(roundtest(firststage(g.b.a, t), &g.b.y) | g.over) & live);
  return g;
}

// 1/(E + 1) of a finished block; adds its overflow lanes among `live` to
// *overflows.
inline __m512d sigmoidend(const SIGBLOCK& g, __mmask8 live, int* overflows) {
  __m512d e = _mm512_mask_blend_pd(g.over, g.b.y, bc(DBL_MAX));
  *overflows += __builtin_popcount(static_cast<unsigned>(g.over & live));
  return _mm512_div_pd(bc(1.0), _mm512_add_pd(e, bc(1.0)));
}

// Lane mask for the first m lanes (all eight for m >= 8), for the row's tail.
inline __mmask8 tailmask(int m) { return static_cast<__mmask8>(m >= 8 ? 0xff : (1u << m) - 1); }

}  // namespace

void nnexpvecavx512(const double* a, double* r, int n) {
  const REGS t = loadregs();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    BLOCK b0 = expstart(_mm512_loadu_pd(a + i), t), b1 = expstart(_mm512_loadu_pd(a + i + 8), t);
    expfinish(b0, b1);
    _mm512_storeu_pd(r + i, b0.y);
    _mm512_storeu_pd(r + i + 8, b1.y);
  }
  for (; i < n; i += 8) {  // missing lanes of the tail read as 0.0, inside the domain
    __mmask8 m = tailmask(n - i);
    BLOCK b = expstart(_mm512_maskz_loadu_pd(m, a + i), t);
    expfinish(b);
    _mm512_mask_storeu_pd(r + i, m, b.y);
  }
}

int nnsigmoidrowavx512(const double* s, double* o, int n) {
  const REGS t = loadregs();
  int overflows = 0;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    SIGBLOCK g0 = sigmoidstart(_mm512_loadu_pd(s + i), t, ALL);
    SIGBLOCK g1 = sigmoidstart(_mm512_loadu_pd(s + i + 8), t, ALL);
    expfinish(g0.b, g1.b);
    _mm512_storeu_pd(o + i, sigmoidend(g0, ALL, &overflows));
    _mm512_storeu_pd(o + i + 8, sigmoidend(g1, ALL, &overflows));
  }
  for (; i < n; i += 8) {
    __mmask8 m = tailmask(n - i);
    SIGBLOCK g = sigmoidstart(_mm512_maskz_loadu_pd(m, s + i), t, m);
    expfinish(g.b);
    _mm512_mask_storeu_pd(o + i, m, sigmoidend(g, m, &overflows));
  }
  return overflows;
}

int nnexpvecfirstavx512(const double* a, NNEXPDD* d, int n) {
  const REGS t = loadregs();
  int refused = 0;
  for (int i = 0; i < n; i += 8) {
    __mmask8 m = tailmask(n - i);
    __m512d v = _mm512_maskz_loadu_pd(m, a + i);
    STAGE f = firststage(v, t);
    __m512d y;
    refused += __builtin_popcount(static_cast<unsigned>(~roundtest(f, &y) & m));
    alignas(64) double hi[8], lo[8];
    alignas(64) long long sc[8];
    _mm512_store_pd(hi, f.hi);
    _mm512_store_pd(lo, f.lo);
    _mm512_store_si512(sc, _mm512_maskz_srai_epi64(ALL, f.scale, 52));
    for (int l = 0; l < 8 && i + l < n; ++l) d[i + l] = {hi[l], lo[l], static_cast<int>(sc[l])};
  }
  return refused;
}

#endif
