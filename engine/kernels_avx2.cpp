// AVX2 variant of the exact kernels (compiled with -mavx2 -mfma; chosen at
// run time only on processors that have AVX2 and FMA).
//
// Register tile: 6 rows by 8 columns of C, 12 accumulators of 4 doubles
// (enough independent sums to cover the latency of two FMA pipes), each
// loaded from the sums' start (C itself, a bias row or zeros) and stored
// into C. Per step: two loads of
// the B panel row, then for each of the 6 rows a broadcast of its A element
// (a load-port operation) and per vector one fused multiply-add:
// vfmadd231pd c, b, a. Each lane computes fma(a, b, c), rounded once, in the
// order of the plain loops; fma(a, b, c) = fma(b, a, c). Each step also
// asks for the next tile's A micro-panel at the place it reads its own, so
// that the next tile finds its panel in the first-level cache. Tiles cut by
// the edge of C run on a local copy (the driver's edge path).
#include <immintrin.h>

#include "engine/expvec.h"
#include "engine/kernels.h"

#define NNK_VARIANT nnkavx2
#include "engine/kernels_impl.h"

namespace {

struct Avx2 {
  static constexpr int MR = 6, NR = 8, KC = 256, MC = 120, NC = 96;
  static constexpr bool EDGES = false;

  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, const double* an) {
    __m256d acc[MR][2];
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      acc[i][0] = _mm256_loadu_pd(s + i * lds);
      acc[i][1] = _mm256_loadu_pd(s + i * lds + 4);
    }
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      _mm_prefetch(reinterpret_cast<const char*>(an + k * MR), _MM_HINT_T0);
      const __m256d b0 = _mm256_loadu_pd(b + k * NR);
      const __m256d b1 = _mm256_loadu_pd(b + k * NR + 4);
#pragma GCC unroll 6
      for (int i = 0; i < MR; ++i) {
        const __m256d x = _mm256_broadcast_sd(ak + i);
        acc[i][0] = _mm256_fmadd_pd(b0, x, acc[i][0]);
        acc[i][1] = _mm256_fmadd_pd(b1, x, acc[i][1]);
      }
    }
#pragma GCC unroll 6
    for (int i = 0; i < MR; ++i) {
      _mm256_storeu_pd(c + i * ldc, acc[i][0]);
      _mm256_storeu_pd(c + i * ldc + 4, acc[i][1]);
    }
  }
};

}  // namespace

extern const NNKERNEL nnkernelavx2 = nnkavx2::table<Avx2>("avx2", &nnsigmoidrowavx2);
