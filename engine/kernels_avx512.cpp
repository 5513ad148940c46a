// AVX-512 variant of the exact kernels (compiled with -mavx512f -mavx512dq
// -mfma; chosen at run time only on processors that have AVX-512F/DQ).
//
// Register tile: 8 rows by 24 columns of C, 24 accumulators of 8 doubles,
// each loaded from C (the running sums) and stored back. Per step: three
// loads of the B panel row, then for each of the 8 rows one fused
// multiply-add with the row's A element broadcast from memory:
// vfmadd231pd c, b, [a]{1to8}. Each lane computes fma(a, b, c), rounded
// once, in the order of the plain loops; fma(a, b, c) = fma(b, a, c), so the
// AB flag needs no second code path here.
//
// Edges: a tile with fewer than 24 valid columns runs only the vectors it
// needs and loads and stores the last one under a mask; rows past the edge
// are computed on the zero lanes of the A panel and never stored.
#include <immintrin.h>

#include "engine/expvec.h"
#include "engine/kernels.h"

#define NNK_VARIANT nnkavx512
#include "engine/kernels_impl.h"

namespace {

struct Avx512 {
  static constexpr int MR = 8, NR = 24, KC = 256, MC = 256;
  static constexpr bool EDGES = true;

  template <int NV>
  static void run(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc, int mr,
                  __mmask8 last) {
    __m512d acc[MR][NV];
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) {
        const double* ci = c + i * ldc + 8 * v;
        const __mmask8 m = i < mr ? (v == NV - 1 ? last : __mmask8(0xff)) : __mmask8(0);
        acc[i][v] = _mm512_maskz_loadu_pd(m, ci);
      }
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      const double* bk = b + k * NR;
      __m512d bv[NV];
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_pd(bk + 8 * v);
#pragma GCC unroll 8
      for (int i = 0; i < MR; ++i) {
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) {
          acc[i][v] = _mm512_fmadd_pd(bv[v], _mm512_set1_pd(ak[i]), acc[i][v]);
        }
      }
    }
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      if (i >= mr) break;
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v)
        _mm512_mask_storeu_pd(c + i * ldc + 8 * v, v == NV - 1 ? last : __mmask8(0xff), acc[i][v]);
    }
  }

  // The full 8 x 24 tile, in assembly so that every broadcast of an A
  // element stays folded into its multiply as a memory operand (g++ 12
  // hoists it into a separate vbroadcastsd, which costs an arithmetic
  // pipe). Accumulators zmm0-23, B row zmm24-26.
  static void full(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc) {
    double* c0 = c;
    double* c1 = c + ldc;
    double* c2 = c + 2 * ldc;
    double* c3 = c + 3 * ldc;
    double* c4 = c + 4 * ldc;
    double* c5 = c + 5 * ldc;
    double* c6 = c + 6 * ldc;
    double* c7 = c + 7 * ldc;
    long k = kc;
    __asm__ volatile(
          "vmovupd 0(%[c0]), %%zmm0\n\t"
          "vmovupd 64(%[c0]), %%zmm1\n\t"
          "vmovupd 128(%[c0]), %%zmm2\n\t"
          "vmovupd 0(%[c1]), %%zmm3\n\t"
          "vmovupd 64(%[c1]), %%zmm4\n\t"
          "vmovupd 128(%[c1]), %%zmm5\n\t"
          "vmovupd 0(%[c2]), %%zmm6\n\t"
          "vmovupd 64(%[c2]), %%zmm7\n\t"
          "vmovupd 128(%[c2]), %%zmm8\n\t"
          "vmovupd 0(%[c3]), %%zmm9\n\t"
          "vmovupd 64(%[c3]), %%zmm10\n\t"
          "vmovupd 128(%[c3]), %%zmm11\n\t"
          "vmovupd 0(%[c4]), %%zmm12\n\t"
          "vmovupd 64(%[c4]), %%zmm13\n\t"
          "vmovupd 128(%[c4]), %%zmm14\n\t"
          "vmovupd 0(%[c5]), %%zmm15\n\t"
          "vmovupd 64(%[c5]), %%zmm16\n\t"
          "vmovupd 128(%[c5]), %%zmm17\n\t"
          "vmovupd 0(%[c6]), %%zmm18\n\t"
          "vmovupd 64(%[c6]), %%zmm19\n\t"
          "vmovupd 128(%[c6]), %%zmm20\n\t"
          "vmovupd 0(%[c7]), %%zmm21\n\t"
          "vmovupd 64(%[c7]), %%zmm22\n\t"
          "vmovupd 128(%[c7]), %%zmm23\n\t"
          "1:\n\t"
          "vmovupd (%[b]), %%zmm24\n\t"
          "vmovupd 64(%[b]), %%zmm25\n\t"
          "vmovupd 128(%[b]), %%zmm26\n\t"
          "vfmadd231pd 0(%[a])%{1to8%}, %%zmm24, %%zmm0\n\t"
          "vfmadd231pd 0(%[a])%{1to8%}, %%zmm25, %%zmm1\n\t"
          "vfmadd231pd 0(%[a])%{1to8%}, %%zmm26, %%zmm2\n\t"
          "vfmadd231pd 8(%[a])%{1to8%}, %%zmm24, %%zmm3\n\t"
          "vfmadd231pd 8(%[a])%{1to8%}, %%zmm25, %%zmm4\n\t"
          "vfmadd231pd 8(%[a])%{1to8%}, %%zmm26, %%zmm5\n\t"
          "vfmadd231pd 16(%[a])%{1to8%}, %%zmm24, %%zmm6\n\t"
          "vfmadd231pd 16(%[a])%{1to8%}, %%zmm25, %%zmm7\n\t"
          "vfmadd231pd 16(%[a])%{1to8%}, %%zmm26, %%zmm8\n\t"
          "vfmadd231pd 24(%[a])%{1to8%}, %%zmm24, %%zmm9\n\t"
          "vfmadd231pd 24(%[a])%{1to8%}, %%zmm25, %%zmm10\n\t"
          "vfmadd231pd 24(%[a])%{1to8%}, %%zmm26, %%zmm11\n\t"
          "vfmadd231pd 32(%[a])%{1to8%}, %%zmm24, %%zmm12\n\t"
          "vfmadd231pd 32(%[a])%{1to8%}, %%zmm25, %%zmm13\n\t"
          "vfmadd231pd 32(%[a])%{1to8%}, %%zmm26, %%zmm14\n\t"
          "vfmadd231pd 40(%[a])%{1to8%}, %%zmm24, %%zmm15\n\t"
          "vfmadd231pd 40(%[a])%{1to8%}, %%zmm25, %%zmm16\n\t"
          "vfmadd231pd 40(%[a])%{1to8%}, %%zmm26, %%zmm17\n\t"
          "vfmadd231pd 48(%[a])%{1to8%}, %%zmm24, %%zmm18\n\t"
          "vfmadd231pd 48(%[a])%{1to8%}, %%zmm25, %%zmm19\n\t"
          "vfmadd231pd 48(%[a])%{1to8%}, %%zmm26, %%zmm20\n\t"
          "vfmadd231pd 56(%[a])%{1to8%}, %%zmm24, %%zmm21\n\t"
          "vfmadd231pd 56(%[a])%{1to8%}, %%zmm25, %%zmm22\n\t"
          "vfmadd231pd 56(%[a])%{1to8%}, %%zmm26, %%zmm23\n\t"
          "add $64, %[a]\n\t"
          "add $192, %[b]\n\t"
          "dec %[k]\n\t"
          "jnz 1b\n\t"
          "vmovupd %%zmm0, 0(%[c0])\n\t"
          "vmovupd %%zmm1, 64(%[c0])\n\t"
          "vmovupd %%zmm2, 128(%[c0])\n\t"
          "vmovupd %%zmm3, 0(%[c1])\n\t"
          "vmovupd %%zmm4, 64(%[c1])\n\t"
          "vmovupd %%zmm5, 128(%[c1])\n\t"
          "vmovupd %%zmm6, 0(%[c2])\n\t"
          "vmovupd %%zmm7, 64(%[c2])\n\t"
          "vmovupd %%zmm8, 128(%[c2])\n\t"
          "vmovupd %%zmm9, 0(%[c3])\n\t"
          "vmovupd %%zmm10, 64(%[c3])\n\t"
          "vmovupd %%zmm11, 128(%[c3])\n\t"
          "vmovupd %%zmm12, 0(%[c4])\n\t"
          "vmovupd %%zmm13, 64(%[c4])\n\t"
          "vmovupd %%zmm14, 128(%[c4])\n\t"
          "vmovupd %%zmm15, 0(%[c5])\n\t"
          "vmovupd %%zmm16, 64(%[c5])\n\t"
          "vmovupd %%zmm17, 128(%[c5])\n\t"
          "vmovupd %%zmm18, 0(%[c6])\n\t"
          "vmovupd %%zmm19, 64(%[c6])\n\t"
          "vmovupd %%zmm20, 128(%[c6])\n\t"
          "vmovupd %%zmm21, 0(%[c7])\n\t"
          "vmovupd %%zmm22, 64(%[c7])\n\t"
          "vmovupd %%zmm23, 128(%[c7])\n\t"
        : [a] "+r"(a), [b] "+r"(b), [k] "+r"(k)
        : [c0] "r"(c0), [c1] "r"(c1), [c2] "r"(c2), [c3] "r"(c3), [c4] "r"(c4), [c5] "r"(c5),
          [c6] "r"(c6), [c7] "r"(c7)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18",
          "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26");
  }

  template <bool AB>
  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc, int mr,
                   int nr) {
    if (mr == MR && nr == NR && kc > 0) {
      full(kc, a, b, c, ldc);
      return;
    }
    const int nv = (nr + 7) / 8;
    const __mmask8 last = static_cast<__mmask8>(0xffu >> (8 * nv - nr));
    if (nv == 3)
      run<3>(kc, a, b, c, ldc, mr, last);
    else if (nv == 2)
      run<2>(kc, a, b, c, ldc, mr, last);
    else
      run<1>(kc, a, b, c, ldc, mr, last);
  }
};

}  // namespace

extern const NNKERNEL nnkernelavx512 = nnkavx512::table<Avx512>("avx512", &nnsigmoidrowavx512);
