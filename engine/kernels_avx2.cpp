// AVX2 variant of the exact kernels (compiled with -mavx2 -mfma; chosen at
// run time only on processors that have AVX2 and FMA).
//
// Register tile: 4 rows by 8 columns of C, 8 accumulators of 4 doubles, each
// loaded from C (the running sums) and stored back. Per step: two loads of
// the B panel row, then for each of the 4 rows a broadcast of its A element
// (a load-port operation) and per vector one fused multiply-add:
// vfmadd231pd c, b, a. Each lane computes fma(a, b, c), rounded once, in the
// order of the plain loops; fma(a, b, c) = fma(b, a, c). Tiles cut by the
// edge of C run on a local copy (the driver's edge path).
#include <immintrin.h>

#include "engine/expvec.h"
#include "engine/kernels.h"

#define NNK_VARIANT nnkavx2
#include "engine/kernels_impl.h"

namespace {

struct Avx2 {
  static constexpr int MR = 4, NR = 8, KC = 256, MC = 128;
  static constexpr bool EDGES = false;

  template <bool AB>
  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc) {
    __m256d c00 = _mm256_loadu_pd(c), c01 = _mm256_loadu_pd(c + 4);
    __m256d c10 = _mm256_loadu_pd(c + ldc), c11 = _mm256_loadu_pd(c + ldc + 4);
    __m256d c20 = _mm256_loadu_pd(c + 2 * ldc), c21 = _mm256_loadu_pd(c + 2 * ldc + 4);
    __m256d c30 = _mm256_loadu_pd(c + 3 * ldc), c31 = _mm256_loadu_pd(c + 3 * ldc + 4);
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      const __m256d b0 = _mm256_loadu_pd(b + k * NR);
      const __m256d b1 = _mm256_loadu_pd(b + k * NR + 4);
      __m256d x = _mm256_broadcast_sd(ak);
      c00 = _mm256_fmadd_pd(b0, x, c00);
      c01 = _mm256_fmadd_pd(b1, x, c01);
      x = _mm256_broadcast_sd(ak + 1);
      c10 = _mm256_fmadd_pd(b0, x, c10);
      c11 = _mm256_fmadd_pd(b1, x, c11);
      x = _mm256_broadcast_sd(ak + 2);
      c20 = _mm256_fmadd_pd(b0, x, c20);
      c21 = _mm256_fmadd_pd(b1, x, c21);
      x = _mm256_broadcast_sd(ak + 3);
      c30 = _mm256_fmadd_pd(b0, x, c30);
      c31 = _mm256_fmadd_pd(b1, x, c31);
    }
    _mm256_storeu_pd(c, c00);
    _mm256_storeu_pd(c + 4, c01);
    _mm256_storeu_pd(c + ldc, c10);
    _mm256_storeu_pd(c + ldc + 4, c11);
    _mm256_storeu_pd(c + 2 * ldc, c20);
    _mm256_storeu_pd(c + 2 * ldc + 4, c21);
    _mm256_storeu_pd(c + 3 * ldc, c30);
    _mm256_storeu_pd(c + 3 * ldc + 4, c31);
  }
};

}  // namespace

extern const NNKERNEL nnkernelavx2 = nnkavx2::table<Avx2>("avx2", &nnsigmoidrowavx2);
