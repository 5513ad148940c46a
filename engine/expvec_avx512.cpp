// AVX-512 variant of the vector exponential and sigmoid rows (compiled with
// -mavx512f -mavx512dq -mavx2 -mfma; chosen at run time). Eight lanes run the
// scalar fast path of nn/exp_impl.h operation for operation, with its fused
// copy's FMAs, so its error bound and rounding test hold lane by lane.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

inline __m512d bc(double x) { return _mm512_set1_pd(x); }

// Shifts and gathers in their zero-masked forms: the plain ones start from
// _mm512_undefined_*, which g++ 12 reports as maybe uninitialized.
constexpr __mmask8 ALL = 0xff;
inline __m512i shl(__m512i x, unsigned n) { return _mm512_maskz_slli_epi64(ALL, x, n); }
inline __m512i shr(__m512i x, unsigned n) { return _mm512_maskz_srli_epi64(ALL, x, n); }
inline __m512d gather(const double* base, __m512i index) {
  return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), ALL, index, base, 8);
}

// e^a for eight lanes into *y; returns the lanes whose result must come from
// nnexpround instead: rounding test refused, or a outside the domain or NaN.
inline __mmask8 expkernel(__m512d a, __m512d* y) {
  const __m512d shift = bc(NNEXP_SHIFT);
  __m512d ks = _mm512_add_pd(_mm512_mul_pd(a, bc(NNEXP_INV)), shift);
  __m512d kd = _mm512_sub_pd(ks, shift);
  __m512i kb = _mm512_castpd_si512(ks);
  // Element indices 2j and 2i of the hi, lo pairs, kept in the tables.
  __m512i j2 = _mm512_and_si512(shl(kb, 1), _mm512_set1_epi64(126));
  __m512i i2 = _mm512_and_si512(shr(kb, 5), _mm512_set1_epi64(126));
  __m512i scale = _mm512_and_si512(shl(kb, 40),
                                   _mm512_set1_epi64(static_cast<long long>(0xfff0000000000000u)));

  // r = rh + rl.
  __m512d rh0 = _mm512_sub_pd(a, _mm512_mul_pd(kd, bc(NNEXP_LHI)));
  __m512d ph = _mm512_mul_pd(kd, bc(NNEXP_LMID));
  __m512d pl = _mm512_fmsub_pd(kd, bc(NNEXP_LMID), ph);
  __m512d rh = _mm512_sub_pd(rh0, ph);  // two_sum(rh0, -ph)
  __m512d bb = _mm512_sub_pd(rh, rh0);
  __m512d e1 = _mm512_sub_pd(_mm512_sub_pd(rh0, _mm512_sub_pd(rh, bb)), _mm512_add_pd(ph, bb));
  __m512d rl = _mm512_fnmadd_pd(kd, bc(NNEXP_LLO), _mm512_sub_pd(e1, pl));

  // e^r = Qh + Ql.
  __m512d poly = _mm512_fmadd_pd(rh, bc(NNEXP_C5), bc(NNEXP_C4));
  poly = _mm512_fmadd_pd(rh, poly, bc(NNEXP_C3));
  poly = _mm512_fmadd_pd(rh, poly, bc(0.5));
  __m512d pp = _mm512_mul_pd(_mm512_mul_pd(rh, rh), poly);
  __m512d uh = _mm512_add_pd(rh, pp);
  __m512d ul = _mm512_sub_pd(pp, _mm512_sub_pd(uh, rh));
  const __m512d one = bc(1.0);
  __m512d qh = _mm512_add_pd(one, uh);
  __m512d ql = _mm512_add_pd(_mm512_sub_pd(uh, _mm512_sub_pd(qh, one)), _mm512_add_pd(ul, rl));

  // T = Th + Tl.
  __m512d t1h = gather(nnexptab1, i2);
  __m512d t1l = gather(nnexptab1 + 1, i2);
  __m512d t2h = gather(nnexptab2, j2);
  __m512d t2l = gather(nnexptab2 + 1, j2);
  __m512d th = _mm512_mul_pd(t1h, t2h);
  __m512d thl = _mm512_fmsub_pd(t1h, t2h, th);
  __m512d tl = _mm512_fmadd_pd(t1h, t2l, _mm512_fmadd_pd(t1l, t2h, thl));

  // hi + lo = (Th + Tl)(Qh + Ql), then the rounding test.
  __m512d hi = _mm512_mul_pd(th, qh);
  __m512d hl = _mm512_fmsub_pd(th, qh, hi);
  __m512d lo = _mm512_fmadd_pd(th, ql, _mm512_fmadd_pd(tl, qh, hl));
  __m512d err = _mm512_mul_pd(hi, bc(NNEXP_ERR));
  __m512d y1 = _mm512_add_pd(hi, _mm512_sub_pd(lo, err));
  __m512d y2 = _mm512_add_pd(hi, _mm512_add_pd(lo, err));
  __mmask8 ok = _mm512_cmp_pd_mask(y1, y2, _CMP_EQ_OQ) &
                _mm512_cmp_pd_mask(a, bc(NNEXP_LOW), _CMP_GT_OQ) &
                _mm512_cmp_pd_mask(a, bc(NNEXP_HIGH), _CMP_LT_OQ);
  *y = _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(y1), scale));
  return static_cast<__mmask8>(~ok);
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

inline __m512d expblock(__m512d a) {
  __m512d y;
  __mmask8 redo = expkernel(a, &y);
  if (redo != 0) y = redolanes(a, y, redo);
  return y;
}

// E for the sigmoid from x = -s, and the number of overflow lanes among `live`.
inline __m512d sigmoidblock(__m512d s, __mmask8 live, int* overflows) {
  __m512d x = _mm512_mul_pd(s, bc(-1.0));
  __mmask8 over = _mm512_cmp_pd_mask(x, bc(NNEXP_HIGH), _CMP_GE_OQ);
  __mmask8 under = _mm512_cmp_pd_mask(x, bc(NNEXP_LOW), _CMP_LE_OQ);
  __m512d e;
  __mmask8 redo = expkernel(x, &e) & static_cast<__mmask8>(~(over | under)) & live;
  if (redo != 0) e = redolanes(x, e, redo);
  e = _mm512_mask_blend_pd(over, e, bc(DBL_MAX));
  e = _mm512_mask_blend_pd(under, e, _mm512_setzero_pd());
  *overflows += __builtin_popcount(static_cast<unsigned>(over & live));
  return _mm512_div_pd(bc(1.0), _mm512_add_pd(e, bc(1.0)));
}

}  // namespace

void nnexpvecavx512(const double* a, double* r, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(r + i, expblock(_mm512_loadu_pd(a + i)));
  if (i < n) {  // missing lanes read as 0.0, inside the domain
    __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1);
    _mm512_mask_storeu_pd(r + i, m, expblock(_mm512_maskz_loadu_pd(m, a + i)));
  }
}

int nnsigmoidrowavx512(const double* s, double* o, int n) {
  int overflows = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(o + i, sigmoidblock(_mm512_loadu_pd(s + i), 0xff, &overflows));
  if (i < n) {
    __mmask8 m = static_cast<__mmask8>((1u << (n - i)) - 1);
    _mm512_mask_storeu_pd(o + i, m, sigmoidblock(_mm512_maskz_loadu_pd(m, s + i), m, &overflows));
  }
  return overflows;
}

#endif
