// AVX2 variant of the vector exponential and sigmoid rows (compiled with
// -mavx2 -mfma; run only where engine/isa.h finds AVX2 and FMA). Four lanes
// run the first stage described in engine/expvec.h, with T = 2^(k'/256)
// read from nnexptab3 as one (hi, lo) pair per lane: four 16-byte loads and
// two unpacks, which on the Zen 4 measured cost far less than two gathers.
// Lanes its rounding test refuses, and lanes outside the domain or NaN, get
// nnexpround.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace {

inline __m256d bc(double x) { return _mm256_set1_pd(x); }

// The first stage's value before rounding: e^a ~ (hi + lo) 2^m, with scale
// = m << 52 (mod 2^64) to add to the bits of the rounded hi + lo.
struct STAGE {
  __m256d hi, lo;
  __m256i scale;
};

inline STAGE firststage(__m256d a) {
  // k = round(a * 256/ln2) in the low bits of ks; kd = k.
  const __m256d shift = bc(NNEXP_SHIFT);
  __m256d ks = _mm256_fmadd_pd(a, bc(NNEXPVEC_INV), shift);
  __m256d kd = _mm256_sub_pd(ks, shift);
  __m256i kb = _mm256_castpd_si256(ks);
  // m = k >> 8 into the exponent.
  __m256i scale = _mm256_slli_epi64(_mm256_srli_epi64(kb, 8), 52);

  // r = rh + rl.
  __m256d rh0 = _mm256_fnmadd_pd(kd, bc(NNEXPVEC_LHI), a);
  __m256d rh = _mm256_fnmadd_pd(kd, bc(NNEXPVEC_LMID), rh0);
  __m256d rl = _mm256_fnmadd_pd(kd, bc(NNEXPVEC_LMID), _mm256_sub_pd(rh0, rh));

  // T = Th + Tl: pairs 0 and 2 in pa, 1 and 3 in pb, then hi and lo apart.
  // The bits of ks go through memory and k' = k & 255 (inside the table
  // whatever a is) is taken in general registers, read back as volatile:
  // otherwise the compiler moves each lane out of the vector register,
  // which was slower here.
  alignas(32) uint64_t kv[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(kv), kb);
  const volatile uint64_t* vk = kv;
  __m256d pa = _mm256_castpd128_pd256(_mm_loadu_pd(nnexptab3 + 2 * (vk[0] & 255)));
  __m256d pb = _mm256_castpd128_pd256(_mm_loadu_pd(nnexptab3 + 2 * (vk[1] & 255)));
  pa = _mm256_insertf128_pd(pa, _mm_loadu_pd(nnexptab3 + 2 * (vk[2] & 255)), 1);
  pb = _mm256_insertf128_pd(pb, _mm_loadu_pd(nnexptab3 + 2 * (vk[3] & 255)), 1);
  __m256d th = _mm256_unpacklo_pd(pa, pb);
  __m256d tl = _mm256_unpackhi_pd(pa, pb);

  // q = rh^2 (1/2 + rh/6 + rh^2/24 + rh^3/120 + rh^4/720).
  __m256d p = _mm256_fmadd_pd(rh, bc(NNEXPVEC_C6), bc(NNEXP_C5));
  p = _mm256_fmadd_pd(rh, p, bc(NNEXP_C4));
  p = _mm256_fmadd_pd(rh, p, bc(NNEXP_C3));
  p = _mm256_fmadd_pd(rh, p, bc(0.5));
  __m256d q = _mm256_mul_pd(_mm256_mul_pd(rh, rh), p);

  // hi + lo = Th + Th rh (as s + e1) + c (1 + rh) + Th q, c = Th rl + Tl.
  __m256d s = _mm256_fmadd_pd(th, rh, th);
  __m256d e1 = _mm256_fmadd_pd(th, rh, _mm256_sub_pd(th, s));
  __m256d c = _mm256_fmadd_pd(th, rl, tl);
  __m256d lo = _mm256_fmadd_pd(th, q, _mm256_add_pd(_mm256_fmadd_pd(c, rh, c), e1));
  return {s, lo, scale};
}

// The rounding test: *y = the stage's value rounded and scaled; returns the
// lanes where the test passed, all ones in each. A NaN a fails it (NaN
// propagates to y1 and y2); lanes outside the domain are the callers' to
// mask.
inline __m256d roundtest(const STAGE& f, __m256d* y) {
  const __m256d err = bc(NNEXPVEC_ERR);
  __m256d y1 = _mm256_add_pd(f.hi, _mm256_sub_pd(f.lo, err));
  __m256d y2 = _mm256_add_pd(f.hi, _mm256_add_pd(f.lo, err));
  *y = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(y1), f.scale));
  return _mm256_cmp_pd(y1, y2, _CMP_EQ_OQ);
}

// Lanes inside the open domain (none for NaN).
inline __m256d inside(__m256d a) {
  return _mm256_and_pd(_mm256_cmp_pd(a, bc(NNEXP_LOW), _CMP_GT_OQ),
                       _mm256_cmp_pd(a, bc(NNEXP_HIGH), _CMP_LT_OQ));
}

// Lanes of mask `redo` of y replaced by nnexpround of the same lanes of a.
inline __m256d redolanes(__m256d a, __m256d y, int redo) {
  alignas(32) double av[4], yv[4];
  _mm256_store_pd(av, a);
  _mm256_store_pd(yv, y);
  for (int l = 0; l < 4; ++l)
    if (redo >> l & 1) yv[l] = nnexpround(av[l]);
  return _mm256_load_pd(yv);
}

// Lane mask for the first m lanes (all four for m >= 4), for the row's tail.
inline __m256i tailmask(int m) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3));
}

// A block of four lanes is done in two steps, so that the row loops can
// start two blocks before finishing either: their dependency chains then
// overlap (about 8 % faster here than one block at a time). start runs the
// first stage and the test; finish sends the refused lanes to nnexpround
// (y is then the block's result).
struct BLOCK {
  __m256d a, y;
  int redo;
};

inline BLOCK expstart(__m256d a) {
  BLOCK b;
  b.a = a;
  b.redo = _mm256_movemask_pd(_mm256_and_pd(roundtest(firststage(a), &b.y), inside(a))) ^ 0xf;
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
  __m256d over;
};

inline SIGBLOCK sigmoidstart(__m256d s, int live) {
  SIGBLOCK g;
  g.b.a = _mm256_max_pd(bc(NNEXP_LOW), _mm256_mul_pd(s, bc(-1.0)));
  g.over = _mm256_cmp_pd(g.b.a, bc(NNEXP_HIGH), _CMP_GE_OQ);
  g.b.redo = ~_mm256_movemask_pd(_mm256_or_pd(roundtest(firststage(g.b.a), &g.b.y), g.over)) & live;
  return g;
}

// 1/(E + 1) of a finished block; adds its overflow lanes among `live` to
// *overflows.
inline __m256d sigmoidend(const SIGBLOCK& g, int live, int* overflows) {
  __m256d e = _mm256_blendv_pd(g.b.y, bc(DBL_MAX), g.over);
  *overflows += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(g.over) & live));
  return _mm256_div_pd(bc(1.0), _mm256_add_pd(e, bc(1.0)));
}

}  // namespace

void nnexpvecavx2(const double* a, double* r, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    BLOCK b0 = expstart(_mm256_loadu_pd(a + i)), b1 = expstart(_mm256_loadu_pd(a + i + 4));
    expfinish(b0, b1);
    _mm256_storeu_pd(r + i, b0.y);
    _mm256_storeu_pd(r + i + 4, b1.y);
  }
  for (; i < n; i += 4) {  // missing lanes of the tail read as 0.0, inside the domain
    __m256i m = tailmask(n - i);
    BLOCK b = expstart(_mm256_maskload_pd(a + i, m));
    expfinish(b);
    _mm256_maskstore_pd(r + i, m, b.y);
  }
}

int nnsigmoidrowavx2(const double* s, double* o, int n) {
  int overflows = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    SIGBLOCK g0 = sigmoidstart(_mm256_loadu_pd(s + i), 0xf);
    SIGBLOCK g1 = sigmoidstart(_mm256_loadu_pd(s + i + 4), 0xf);
    expfinish(g0.b, g1.b);
    _mm256_storeu_pd(o + i, sigmoidend(g0, 0xf, &overflows));
    _mm256_storeu_pd(o + i + 4, sigmoidend(g1, 0xf, &overflows));
  }
  for (; i < n; i += 4) {
    __m256i m = tailmask(n - i);
    int live = n - i >= 4 ? 0xf : (1 << (n - i)) - 1;
    SIGBLOCK g = sigmoidstart(_mm256_maskload_pd(s + i, m), live);
    expfinish(g.b);
    _mm256_maskstore_pd(o + i, m, sigmoidend(g, live, &overflows));
  }
  return overflows;
}

int nnexpvecfirstavx2(const double* a, NNEXPDD* d, int n) {
  int refused = 0;
  for (int i = 0; i < n; i += 4) {
    int live = n - i >= 4 ? 0xf : (1 << (n - i)) - 1;
    __m256d v = _mm256_maskload_pd(a + i, tailmask(n - i));
    STAGE f = firststage(v);
    __m256d y;
    refused += __builtin_popcount(static_cast<unsigned>(~_mm256_movemask_pd(roundtest(f, &y)) & live));
    alignas(32) double hi[4], lo[4];
    alignas(32) int64_t sc[4];
    _mm256_store_pd(hi, f.hi);
    _mm256_store_pd(lo, f.lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(sc), f.scale);
    for (int l = 0; l < 4 && i + l < n; ++l) d[i + l] = {hi[l], lo[l], static_cast<int>(sc[l] >> 52)};
  }
  return refused;
}

#endif
