// AVX2 variant of the vector exponential and sigmoid rows (compiled with
// -mavx2 -mfma; chosen at run time). Four lanes run the scalar fast path of
// nn/exp_impl.h operation for operation, with its fused copy's FMAs, so its
// error bound and rounding test hold lane by lane.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

inline __m256d bc(double x) { return _mm256_set1_pd(x); }

// e^a for four lanes into *y; returns the lanes (bit l for lane l) whose
// result must come from nnexpround instead: rounding test refused, or a
// outside the domain or NaN.
inline int expkernel(__m256d a, __m256d* y) {
  const __m256d shift = bc(NNEXP_SHIFT);
  __m256d ks = _mm256_add_pd(_mm256_mul_pd(a, bc(NNEXP_INV)), shift);
  __m256d kd = _mm256_sub_pd(ks, shift);
  __m256i kb = _mm256_castpd_si256(ks);
  // Element indices 2j and 2i of the hi, lo pairs; the masks keep them in
  // the tables whatever a is.
  __m256i j2 = _mm256_and_si256(_mm256_slli_epi64(kb, 1), _mm256_set1_epi64x(126));
  __m256i i2 = _mm256_and_si256(_mm256_srli_epi64(kb, 5), _mm256_set1_epi64x(126));
  __m256i scale = _mm256_and_si256(_mm256_slli_epi64(kb, 40),
                                   _mm256_set1_epi64x(static_cast<long long>(0xfff0000000000000u)));

  // r = rh + rl (a - kd * LHI is exact, fused or not).
  __m256d rh0 = _mm256_sub_pd(a, _mm256_mul_pd(kd, bc(NNEXP_LHI)));
  __m256d ph = _mm256_mul_pd(kd, bc(NNEXP_LMID));
  __m256d pl = _mm256_fmsub_pd(kd, bc(NNEXP_LMID), ph);
  __m256d rh = _mm256_sub_pd(rh0, ph);  // two_sum(rh0, -ph)
  __m256d bb = _mm256_sub_pd(rh, rh0);
  __m256d e1 = _mm256_sub_pd(_mm256_sub_pd(rh0, _mm256_sub_pd(rh, bb)), _mm256_add_pd(ph, bb));
  __m256d rl = _mm256_fnmadd_pd(kd, bc(NNEXP_LLO), _mm256_sub_pd(e1, pl));

  // e^r = Qh + Ql.
  __m256d poly = _mm256_fmadd_pd(rh, bc(NNEXP_C5), bc(NNEXP_C4));
  poly = _mm256_fmadd_pd(rh, poly, bc(NNEXP_C3));
  poly = _mm256_fmadd_pd(rh, poly, bc(0.5));
  __m256d pp = _mm256_mul_pd(_mm256_mul_pd(rh, rh), poly);
  __m256d uh = _mm256_add_pd(rh, pp);
  __m256d ul = _mm256_sub_pd(pp, _mm256_sub_pd(uh, rh));
  const __m256d one = bc(1.0);
  __m256d qh = _mm256_add_pd(one, uh);
  __m256d ql = _mm256_add_pd(_mm256_sub_pd(uh, _mm256_sub_pd(qh, one)), _mm256_add_pd(ul, rl));

  // T = Th + Tl.
  __m256d t1h = _mm256_i64gather_pd(nnexptab1, i2, 8);
  __m256d t1l = _mm256_i64gather_pd(nnexptab1 + 1, i2, 8);
  __m256d t2h = _mm256_i64gather_pd(nnexptab2, j2, 8);
  __m256d t2l = _mm256_i64gather_pd(nnexptab2 + 1, j2, 8);
  __m256d th = _mm256_mul_pd(t1h, t2h);
  __m256d thl = _mm256_fmsub_pd(t1h, t2h, th);
  __m256d tl = _mm256_fmadd_pd(t1h, t2l, _mm256_fmadd_pd(t1l, t2h, thl));

  // hi + lo = (Th + Tl)(Qh + Ql), then the rounding test.
  __m256d hi = _mm256_mul_pd(th, qh);
  __m256d hl = _mm256_fmsub_pd(th, qh, hi);
  __m256d lo = _mm256_fmadd_pd(th, ql, _mm256_fmadd_pd(tl, qh, hl));
  __m256d err = _mm256_mul_pd(hi, bc(NNEXP_ERR));
  __m256d y1 = _mm256_add_pd(hi, _mm256_sub_pd(lo, err));
  __m256d y2 = _mm256_add_pd(hi, _mm256_add_pd(lo, err));
  __m256d ok = _mm256_and_pd(_mm256_cmp_pd(y1, y2, _CMP_EQ_OQ),
                             _mm256_and_pd(_mm256_cmp_pd(a, bc(NNEXP_LOW), _CMP_GT_OQ),
                                           _mm256_cmp_pd(a, bc(NNEXP_HIGH), _CMP_LT_OQ)));
  *y = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(y1), scale));
  return _mm256_movemask_pd(ok) ^ 0xf;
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
  int redo = expkernel(a, &y);
  if (redo != 0) y = redolanes(a, y, redo);
  return y;
}

// E for the sigmoid from x = -s, and the number of overflow lanes among `live`.
inline __m256d sigmoidblock(__m256d s, int live, int* overflows) {
  __m256d x = _mm256_mul_pd(s, bc(-1.0));
  __m256d over = _mm256_cmp_pd(x, bc(NNEXP_HIGH), _CMP_GE_OQ);
  __m256d under = _mm256_cmp_pd(x, bc(NNEXP_LOW), _CMP_LE_OQ);
  __m256d e;
  int redo = expkernel(x, &e) & ~_mm256_movemask_pd(_mm256_or_pd(over, under)) & live;
  if (redo != 0) e = redolanes(x, e, redo);
  e = _mm256_blendv_pd(e, bc(DBL_MAX), over);
  e = _mm256_blendv_pd(e, _mm256_setzero_pd(), under);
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

#endif
