// AVX-512 width of the vector exponential and sigmoid rows (compiled with
// -mavx512f -mavx512dq -mavx2 -mfma; run only where base/isa.h finds all of
// them). Eight lanes run the first stage described in engine/expvec.h
// (engine/expvec_impl.h), with T = 2^(i/16) 2^(j/256) taken from two
// 16-entry tables held in registers (vpermt2pd picks from 16 doubles in two
// registers): no gathers. Lanes its rounding test refuses, and lanes
// outside the domain or NaN, get nnexpround.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "engine/expvec_impl.h"

namespace {

// Zero-masked forms where the plain ones start from _mm512_undefined_*,
// which g++ 12 reports as maybe uninitialized.
constexpr __mmask8 ALL = 0xff;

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

struct Avx512 {
  static constexpr int W = 8;
  using D = __m512d;
  using I = __m512i;
  using M = __mmask8;
  // The tables in eight registers, element e of a row in register e / 8.
  struct TAB {
    __m512d t1h0, t1h1, t1l0, t1l1, t2h0, t2h1, t2l0, t2l1;
  };
  static TAB tables() {
    const TABLES& t = ::tables();
    return {_mm512_load_pd(t.t1h), _mm512_load_pd(t.t1h + 8), _mm512_load_pd(t.t1l),
            _mm512_load_pd(t.t1l + 8), _mm512_load_pd(t.t2h), _mm512_load_pd(t.t2h + 8),
            _mm512_load_pd(t.t2l), _mm512_load_pd(t.t2l + 8)};
  }

  static D set1(double x) { return _mm512_set1_pd(x); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D div(D a, D b) { return _mm512_div_pd(a, b); }
  static D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D fnmadd(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
  static D max(D a, D b) { return _mm512_maskz_max_pd(ALL, a, b); }
  static I bitsof(D a) { return _mm512_castpd_si512(a); }
  static D asdouble(I a) { return _mm512_castsi512_pd(a); }
  static I addi(I a, I b) { return _mm512_add_epi64(a, b); }
  static I shl(I x, unsigned n) { return _mm512_maskz_slli_epi64(ALL, x, n); }
  static I shr(I x, unsigned n) { return _mm512_maskz_srli_epi64(ALL, x, n); }
  static I scale(I kb) { return shl(shr(kb, 8), 52); }

  // T = Th + Tl = (T1h + T1l)(T2h + T2l) without T1l * T2l. vpermt2pd
  // reads the low 4 bits of each index: j = k & 15 from kb as it is,
  // i = (k >> 4) & 15 after one shift.
  static void lookup(I kb, const TAB& t, D* th, D* tl) {
    const I ib = shr(kb, 4);
    const D t1h = _mm512_permutex2var_pd(t.t1h0, ib, t.t1h1);
    const D t1l = _mm512_permutex2var_pd(t.t1l0, ib, t.t1l1);
    const D t2h = _mm512_permutex2var_pd(t.t2h0, kb, t.t2h1);
    const D t2l = _mm512_permutex2var_pd(t.t2l0, kb, t.t2l1);
    *th = _mm512_mul_pd(t1h, t2h);
    const D thl = _mm512_fmsub_pd(t1h, t2h, *th);
    *tl = _mm512_fmadd_pd(t1h, t2l, _mm512_fmadd_pd(t1l, t2h, thl));
  }

  static M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static M ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static M eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static unsigned bits(M m) { return m; }
  static D blend(D a, D b, M m) { return _mm512_mask_blend_pd(m, a, b); }

  // Lane mask for the first m lanes (all eight for m >= 8).
  static __mmask8 tailmask(int m) { return static_cast<__mmask8>(m >= 8 ? 0xff : (1u << m) - 1); }
  static D loadu(const double* p) { return _mm512_loadu_pd(p); }
  static void storeu(double* p, D a) { _mm512_storeu_pd(p, a); }
  static D loadn(const double* p, int m) { return _mm512_maskz_loadu_pd(tailmask(m), p); }
  static void storen(double* p, int m, D a) { _mm512_mask_storeu_pd(p, tailmask(m), a); }
  static void storei(int64_t* p, I a) { _mm512_storeu_si512(p, a); }
};

}  // namespace

void nnexpvecavx512(const double* a, double* r, int n) { exprow<Avx512>(a, r, n); }
int nnsigmoidrowavx512(const double* s, double* o, int n) { return sigmoidrow<Avx512>(s, o, n); }
int nnsigmoidtileavx512(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w) {
  return sigmoidtile<Avx512>(s, lds, o, ldo, rows, w);
}
int nnexpvecfirstavx512(const double* a, NNEXPDD* d, int n) { return firstrow<Avx512>(a, d, n); }

#endif
