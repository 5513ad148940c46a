// AVX2 width of the vector exponential and sigmoid rows (compiled with
// -mavx2 -mfma; run only where base/isa.h finds AVX2 and FMA). Four lanes
// run the first stage described in engine/expvec.h (engine/expvec_impl.h),
// with T = 2^(k'/256) read from nnexptab3 as one (hi, lo) pair per lane:
// four 16-byte loads and two unpacks, which on the Zen 4 measured cost far
// less than two gathers. Lanes its rounding test refuses, and lanes outside
// the domain or NaN, get nnexpround.
#include "engine/expvec.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "engine/expvec_impl.h"

namespace {

struct Avx2 {
  static constexpr int W = 4;
  using D = __m256d;
  using I = __m256i;
  using M = __m256d;  // all ones in the lanes that compare true
  struct TAB {};
  static TAB tables() { return {}; }

  static D set1(double x) { return _mm256_set1_pd(x); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D div(D a, D b) { return _mm256_div_pd(a, b); }
  static D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D fnmadd(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
  static D max(D a, D b) { return _mm256_max_pd(a, b); }
  static I bitsof(D a) { return _mm256_castpd_si256(a); }
  static D asdouble(I a) { return _mm256_castsi256_pd(a); }
  static I addi(I a, I b) { return _mm256_add_epi64(a, b); }
  static I scale(I kb) { return _mm256_slli_epi64(_mm256_srli_epi64(kb, 8), 52); }

  // Pairs 0 and 2 in pa, 1 and 3 in pb, then hi and lo apart. The bits of
  // ks go through memory and k' = k & 255 (inside the table whatever a is)
  // is taken in general registers, read back as volatile: otherwise the
  // compiler moves each lane out of the vector register, which was slower
  // here.
  static void lookup(I kb, const TAB&, D* th, D* tl) {
    alignas(32) uint64_t kv[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(kv), kb);
    const volatile uint64_t* vk = kv;
    __m256d pa = _mm256_castpd128_pd256(_mm_loadu_pd(nnexptab3 + 2 * (vk[0] & 255)));
    __m256d pb = _mm256_castpd128_pd256(_mm_loadu_pd(nnexptab3 + 2 * (vk[1] & 255)));
    pa = _mm256_insertf128_pd(pa, _mm_loadu_pd(nnexptab3 + 2 * (vk[2] & 255)), 1);
    pb = _mm256_insertf128_pd(pb, _mm_loadu_pd(nnexptab3 + 2 * (vk[3] & 255)), 1);
    *th = _mm256_unpacklo_pd(pa, pb);
    *tl = _mm256_unpackhi_pd(pa, pb);
  }

  static M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static M eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  static D blend(D a, D b, M m) { return _mm256_blendv_pd(a, b, m); }

  // Lane mask for the first m lanes (all four for m >= 4).
  static I tailmask(int m) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static D loadu(const double* p) { return _mm256_loadu_pd(p); }
  static void storeu(double* p, D a) { _mm256_storeu_pd(p, a); }
  static D loadn(const double* p, int m) { return _mm256_maskload_pd(p, tailmask(m)); }
  static void storen(double* p, int m, D a) { _mm256_maskstore_pd(p, tailmask(m), a); }
  static void storei(int64_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a); }
};

}  // namespace

void nnexpvecavx2(const double* a, double* r, int n) { exprow<Avx2>(a, r, n); }
int nnsigmoidrowavx2(const double* s, double* o, int n) { return sigmoidrow<Avx2>(s, o, n); }
int nnsigmoidtileavx2(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w) {
  return sigmoidtile<Avx2>(s, lds, o, ldo, rows, w);
}
int nnexpvecfirstavx2(const double* a, NNEXPDD* d, int n) { return firstrow<Avx2>(a, d, n); }

#endif
