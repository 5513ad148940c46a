// AVX2 variant of the vector exponential and sigmoid rows (compiled with
// -mavx2 -mfma; chosen at run time). Four lanes run the first stage
// described in engine/expvec.h, with T = 2^(k'/256) read from nnexptab3 as
// one (hi, lo) pair per lane: four 16-byte loads and two unpacks, which on
// the processors measured cost less than two gathers. Lanes its rounding
// test refuses, and lanes outside the domain or NaN, get nnexpround.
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
  // The bits of ks go through memory and k' = k & 255 is taken in general
  // registers (read back as volatile: otherwise the compiler moves each
  // lane out of the vector register, which was slower here).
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

inline __m256d inside(__m256d a) {
  return _mm256_and_pd(_mm256_cmp_pd(a, bc(NNEXP_LOW), _CMP_GT_OQ), _mm256_cmp_pd(a, bc(NNEXP_HIGH), _CMP_LT_OQ));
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

// Lane mask for the first m < 4 lanes, for the row's tail.
inline __m256i tailmask(int m) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3));
}

inline __m256d expblock(__m256d a) {
  __m256d y;
  int redo = _mm256_movemask_pd(_mm256_and_pd(roundtest(firststage(a), &y), inside(a))) ^ 0xf;
  if (__builtin_expect(redo != 0, 0)) y = redolanes(a, y, redo);
  return y;
}

// 1/(E + 1) for x = -s, and the number of overflow lanes among `live`.
// x <= NNEXP_LOW is raised to NNEXP_LOW (vmaxpd keeps a NaN in its second
// operand): E is then below 2^-1021 instead of 0, and E + 1 = 1 either way.
// Lanes above the domain are over; only NaN and refused lanes go to
// nnexpround.
inline __m256d sigmoidblock(__m256d s, int live, int* overflows) {
  __m256d x = _mm256_max_pd(bc(NNEXP_LOW), _mm256_mul_pd(s, bc(-1.0)));
  __m256d over = _mm256_cmp_pd(x, bc(NNEXP_HIGH), _CMP_GE_OQ);
  __m256d e;
  int redo = ~_mm256_movemask_pd(_mm256_or_pd(roundtest(firststage(x), &e), over)) & live;
  if (__builtin_expect(redo != 0, 0)) e = redolanes(x, e, redo);
  e = _mm256_blendv_pd(e, bc(DBL_MAX), over);
  *overflows += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(over) & live));
  return _mm256_div_pd(bc(1.0), _mm256_add_pd(e, bc(1.0)));
}

}  // namespace

void nnexpvecavx2(const double* a, double* r, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(r + i, expblock(_mm256_loadu_pd(a + i)));
  if (i < n) {  // missing lanes read as 0.0, inside the domain
    __m256i m = tailmask(n - i);
    _mm256_maskstore_pd(r + i, m, expblock(_mm256_maskload_pd(a + i, m)));
  }
}

int nnsigmoidrowavx2(const double* s, double* o, int n) {
  int overflows = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(o + i, sigmoidblock(_mm256_loadu_pd(s + i), 0xf, &overflows));
  if (i < n) {
    __m256i m = tailmask(n - i);
    __m256d v = _mm256_maskload_pd(s + i, m);
    _mm256_maskstore_pd(o + i, m, sigmoidblock(v, (1 << (n - i)) - 1, &overflows));
  }
  return overflows;
}

int nnexpvecfirstavx2(const double* a, NNEXPDD* d, int n) {
  int refused = 0;
  for (int i = 0; i < n; i += 4) {
    int live = n - i >= 4 ? 0xf : (1 << (n - i)) - 1;
    __m256d v = n - i >= 4 ? _mm256_loadu_pd(a + i) : _mm256_maskload_pd(a + i, tailmask(n - i));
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
