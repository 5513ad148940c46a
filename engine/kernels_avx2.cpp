// AVX2 variant of the exact kernels (compiled with -mavx2 -mfma; chosen at
// run time only on processors that have AVX2 and FMA).
//
// Register tile: 4 rows by 12 columns of C, 12 accumulators of 4 doubles
// (enough independent sums to cover the latency of two FMA pipes), each
// loaded from the sums' start (C itself, a bias row or zeros) and stored
// into C. Per step: three loads of the B panel row, then for each of the 4
// rows a broadcast of its A element (a load-port operation) and per vector
// one fused multiply-add: vfmadd231pd c, b, a. Each lane computes
// fma(a, b, c), rounded once, in the order of the plain loops; fma(a, b, c)
// = fma(b, a, c). The 16 ymm registers hold the 12 sums, the B row and one
// broadcast. Against a 6 x 8 tile (two B loads and six broadcasts for its
// 12 multiply-adds) it reads a third less of the A panels per multiply-add
// from the second-level cache, and its 12 columns fill 10 of 12 in the thin
// 10-unit output layer (10 of 16 with 8-wide panels): one-thread epochs of
// 1024-1024-1024-10 on 4096 patterns ran 1.10 times as fast (Zen 5).
// Each step also asks for the next tile's A micro-panel at the place it
// reads its own, so that the next tile finds its panel in the first-level
// cache. Tiles cut by the edge of C run on a local copy (the driver's edge
// path).
#include <immintrin.h>

#include "engine/expvec.h"
#include "engine/kernels.h"

#define NNK_VARIANT nnkavx2
#include "engine/kernels_impl.h"

namespace {

struct Avx2 {
  static constexpr int MR = 4, NR = 12, KC = 256, MC = 256, NC = 96;
  static constexpr bool EDGES = false;

  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, const double* an) {
    __m256d acc[MR][3];
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
      for (int v = 0; v < 3; ++v) acc[i][v] = _mm256_loadu_pd(s + i * lds + 4 * v);
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      _mm_prefetch(reinterpret_cast<const char*>(an + k * MR), _MM_HINT_T0);
      __m256d bv[3];
#pragma GCC unroll 3
      for (int v = 0; v < 3; ++v) bv[v] = _mm256_loadu_pd(b + k * NR + 4 * v);
#pragma GCC unroll 4
      for (int i = 0; i < MR; ++i) {
        const __m256d x = _mm256_broadcast_sd(ak + i);
#pragma GCC unroll 3
        for (int v = 0; v < 3; ++v) acc[i][v] = _mm256_fmadd_pd(bv[v], x, acc[i][v]);
      }
    }
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
      for (int v = 0; v < 3; ++v) _mm256_storeu_pd(c + i * ldc + 4 * v, acc[i][v]);
  }

  // Four rows (ld apart) of n columns into n steps of 4 lanes:
  // d[j * 4 + r] = src[r * ld + j]. 4 x 4 blocks in registers: pairs of
  // rows interleaved, then 128-bit halves gathered; the last n % 4 columns
  // one by one.
  static void transpose(const double* src, ptrdiff_t ld, int n, double* d) {
    int j = 0;
    for (; j + 4 <= n; j += 4) {
      const __m256d r0 = _mm256_loadu_pd(src + j), r1 = _mm256_loadu_pd(src + ld + j);
      const __m256d r2 = _mm256_loadu_pd(src + 2 * ld + j), r3 = _mm256_loadu_pd(src + 3 * ld + j);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
      _mm256_storeu_pd(d + j * 4, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(d + j * 4 + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(d + j * 4 + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(d + j * 4 + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    for (; j < n; ++j)
      for (int r = 0; r < MR; ++r) d[j * MR + r] = src[r * ld + j];
  }
};

}  // namespace

extern const NNKERNEL nnkernelavx2 = nnkavx2::table<Avx2>(
    "avx2", {&nnsigmoidrowavx2, &nnsigmoidtileavx2, &nnexpvecavx2, &nnexpvecfirstavx2, NNEXPVEC_BOUNDAVX2});
