// AVX-512 variant of the exact kernels (compiled with -mavx512f -mavx512dq
// -mfma; chosen at run time only on processors that have AVX-512F/DQ).
//
// Register tile: 8 rows by 24 columns of C, 24 accumulators of 8 doubles,
// each loaded from the sums' start (C itself, a bias row or zeros) and
// stored into C. Per step: three loads of the B panel row, then for each of
// the 8 rows one broadcast of its A element into a register and three fused
// multiply-adds: vfmadd231pd c, b, a. Each lane computes fma(a, b, c),
// rounded once, in the order of the plain loops. (A broadcast folded into
// each multiply as a {1to8} memory operand costs a load per multiply and
// ran at three quarters of the peak on Zen 5; one broadcast per row runs at
// the peak with the panels in the first-level cache.)
//
// Edges: a tile with fewer than 24 valid columns or 8 valid rows runs only
// what it needs (see edge() below).
#include <immintrin.h>

#include "engine/expvec.h"
#include "engine/kernels.h"

#define NNK_VARIANT nnkavx512
#include "engine/kernels_impl.h"

namespace {

struct Avx512 {
  static constexpr int MR = 8, NR = 24, KC = 256, MC = 256, NC = 96;
  static constexpr bool EDGES = true;

  // A tile cut by the edge of C: its first R rows (R >= mr: rows past mr
  // compute on the zero lanes of the A panel and are not stored) by NV
  // vectors of columns, the last under the mask `last` (columns past nr
  // compute on the zero lanes of the B panel and are not stored). The thin
  // last row panel of a layer of 10 units (2 rows) so takes a quarter of a
  // full panel's multiply-adds. (A column form for the last few columns,
  // one vector over the tile's rows per column, was slower: its few chains
  // of multiply-adds wait on each other.)
  template <int NV, int R>
  static void edge(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, int mr, __mmask8 last) {
    __m512d acc[R][NV];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) {
        const __mmask8 m = i < mr ? (v == NV - 1 ? last : __mmask8(0xff)) : __mmask8(0);
        acc[i][v] = _mm512_maskz_loadu_pd(m, s + i * lds + 8 * v);
      }
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      const double* bk = b + k * NR;
      __m512d bv[NV];
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_pd(bk + 8 * v);
#pragma GCC unroll 8
      for (int i = 0; i < R; ++i) {
        const __m512d x = _mm512_set1_pd(ak[i]);
#pragma GCC unroll 3
        for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_pd(bv[v], x, acc[i][v]);
      }
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      if (i >= mr) break;
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v)
        _mm512_mask_storeu_pd(c + i * ldc + 8 * v, v == NV - 1 ? last : __mmask8(0xff), acc[i][v]);
    }
  }

  // The rows bucket of an edge tile: R = mr rounded up to 1, 2, 4 or 8.
  template <int NV>
  static void rows(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, int mr, __mmask8 last) {
    if (mr <= 1)
      edge<NV, 1>(kc, a, b, c, ldc, s, lds, mr, last);
    else if (mr <= 2)
      edge<NV, 2>(kc, a, b, c, ldc, s, lds, mr, last);
    else if (mr <= 4)
      edge<NV, 4>(kc, a, b, c, ldc, s, lds, mr, last);
    else
      edge<NV, 8>(kc, a, b, c, ldc, s, lds, mr, last);
  }

  // The full 8 x 24 tile, in assembly: each A element is broadcast once
  // into a register (zmm27-31) for its three multiply-adds, the B row sits
  // in zmm24-26, the accumulators in zmm0-23. Rows are addressed from three
  // bases per matrix (rows 0, 3 and 6) and the row distance, so that a start
  // row distance of 0 reads one row for all eight. Each step also asks for
  // the line of the next tile's A micro-panel that it will read at the same
  // step (one line of 8 doubles a step, as the tile reads its own).
  static void full(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, const double* an) {
    double* c3 = c + 3 * ldc;
    double* c6 = c + 6 * ldc;
    const double* s3 = s + 3 * lds;
    const double* s6 = s + 6 * lds;
    ptrdiff_t ldcb = ldc * static_cast<ptrdiff_t>(sizeof(double));
    ptrdiff_t ldsb = lds * static_cast<ptrdiff_t>(sizeof(double));
    long k = kc;
    __asm__ volatile(
        "vmovupd 0(%[s]), %%zmm0\n\t"
        "vmovupd 64(%[s]), %%zmm1\n\t"
        "vmovupd 128(%[s]), %%zmm2\n\t"
        "vmovupd 0(%[s],%[lds],1), %%zmm3\n\t"
        "vmovupd 64(%[s],%[lds],1), %%zmm4\n\t"
        "vmovupd 128(%[s],%[lds],1), %%zmm5\n\t"
        "vmovupd 0(%[s],%[lds],2), %%zmm6\n\t"
        "vmovupd 64(%[s],%[lds],2), %%zmm7\n\t"
        "vmovupd 128(%[s],%[lds],2), %%zmm8\n\t"
        "vmovupd 0(%[s3]), %%zmm9\n\t"
        "vmovupd 64(%[s3]), %%zmm10\n\t"
        "vmovupd 128(%[s3]), %%zmm11\n\t"
        "vmovupd 0(%[s],%[lds],4), %%zmm12\n\t"
        "vmovupd 64(%[s],%[lds],4), %%zmm13\n\t"
        "vmovupd 128(%[s],%[lds],4), %%zmm14\n\t"
        "vmovupd 0(%[s3],%[lds],2), %%zmm15\n\t"
        "vmovupd 64(%[s3],%[lds],2), %%zmm16\n\t"
        "vmovupd 128(%[s3],%[lds],2), %%zmm17\n\t"
        "vmovupd 0(%[s6]), %%zmm18\n\t"
        "vmovupd 64(%[s6]), %%zmm19\n\t"
        "vmovupd 128(%[s6]), %%zmm20\n\t"
        "vmovupd 0(%[s6],%[lds],1), %%zmm21\n\t"
        "vmovupd 64(%[s6],%[lds],1), %%zmm22\n\t"
        "vmovupd 128(%[s6],%[lds],1), %%zmm23\n\t"
        "1:\n\t"
        "prefetcht0 (%[an])\n\t"
        "vmovupd (%[b]), %%zmm24\n\t"
        "vmovupd 64(%[b]), %%zmm25\n\t"
        "vmovupd 128(%[b]), %%zmm26\n\t"
        "vbroadcastsd 0(%[a]), %%zmm27\n\t"
        "vfmadd231pd %%zmm27, %%zmm24, %%zmm0\n\t"
        "vfmadd231pd %%zmm27, %%zmm25, %%zmm1\n\t"
        "vfmadd231pd %%zmm27, %%zmm26, %%zmm2\n\t"
        "vbroadcastsd 8(%[a]), %%zmm28\n\t"
        "vfmadd231pd %%zmm28, %%zmm24, %%zmm3\n\t"
        "vfmadd231pd %%zmm28, %%zmm25, %%zmm4\n\t"
        "vfmadd231pd %%zmm28, %%zmm26, %%zmm5\n\t"
        "vbroadcastsd 16(%[a]), %%zmm29\n\t"
        "vfmadd231pd %%zmm29, %%zmm24, %%zmm6\n\t"
        "vfmadd231pd %%zmm29, %%zmm25, %%zmm7\n\t"
        "vfmadd231pd %%zmm29, %%zmm26, %%zmm8\n\t"
        "vbroadcastsd 24(%[a]), %%zmm30\n\t"
        "vfmadd231pd %%zmm30, %%zmm24, %%zmm9\n\t"
        "vfmadd231pd %%zmm30, %%zmm25, %%zmm10\n\t"
        "vfmadd231pd %%zmm30, %%zmm26, %%zmm11\n\t"
        "vbroadcastsd 32(%[a]), %%zmm31\n\t"
        "vfmadd231pd %%zmm31, %%zmm24, %%zmm12\n\t"
        "vfmadd231pd %%zmm31, %%zmm25, %%zmm13\n\t"
        "vfmadd231pd %%zmm31, %%zmm26, %%zmm14\n\t"
        "vbroadcastsd 40(%[a]), %%zmm27\n\t"
        "vfmadd231pd %%zmm27, %%zmm24, %%zmm15\n\t"
        "vfmadd231pd %%zmm27, %%zmm25, %%zmm16\n\t"
        "vfmadd231pd %%zmm27, %%zmm26, %%zmm17\n\t"
        "vbroadcastsd 48(%[a]), %%zmm28\n\t"
        "vfmadd231pd %%zmm28, %%zmm24, %%zmm18\n\t"
        "vfmadd231pd %%zmm28, %%zmm25, %%zmm19\n\t"
        "vfmadd231pd %%zmm28, %%zmm26, %%zmm20\n\t"
        "vbroadcastsd 56(%[a]), %%zmm29\n\t"
        "vfmadd231pd %%zmm29, %%zmm24, %%zmm21\n\t"
        "vfmadd231pd %%zmm29, %%zmm25, %%zmm22\n\t"
        "vfmadd231pd %%zmm29, %%zmm26, %%zmm23\n\t"
        "add $64, %[a]\n\t"
        "add $64, %[an]\n\t"
        "add $192, %[b]\n\t"
        "dec %[k]\n\t"
        "jnz 1b\n\t"
        "vmovupd %%zmm0, 0(%[c])\n\t"
        "vmovupd %%zmm1, 64(%[c])\n\t"
        "vmovupd %%zmm2, 128(%[c])\n\t"
        "vmovupd %%zmm3, 0(%[c],%[ldc],1)\n\t"
        "vmovupd %%zmm4, 64(%[c],%[ldc],1)\n\t"
        "vmovupd %%zmm5, 128(%[c],%[ldc],1)\n\t"
        "vmovupd %%zmm6, 0(%[c],%[ldc],2)\n\t"
        "vmovupd %%zmm7, 64(%[c],%[ldc],2)\n\t"
        "vmovupd %%zmm8, 128(%[c],%[ldc],2)\n\t"
        "vmovupd %%zmm9, 0(%[c3])\n\t"
        "vmovupd %%zmm10, 64(%[c3])\n\t"
        "vmovupd %%zmm11, 128(%[c3])\n\t"
        "vmovupd %%zmm12, 0(%[c],%[ldc],4)\n\t"
        "vmovupd %%zmm13, 64(%[c],%[ldc],4)\n\t"
        "vmovupd %%zmm14, 128(%[c],%[ldc],4)\n\t"
        "vmovupd %%zmm15, 0(%[c3],%[ldc],2)\n\t"
        "vmovupd %%zmm16, 64(%[c3],%[ldc],2)\n\t"
        "vmovupd %%zmm17, 128(%[c3],%[ldc],2)\n\t"
        "vmovupd %%zmm18, 0(%[c6])\n\t"
        "vmovupd %%zmm19, 64(%[c6])\n\t"
        "vmovupd %%zmm20, 128(%[c6])\n\t"
        "vmovupd %%zmm21, 0(%[c6],%[ldc],1)\n\t"
        "vmovupd %%zmm22, 64(%[c6],%[ldc],1)\n\t"
        "vmovupd %%zmm23, 128(%[c6],%[ldc],1)\n\t"
        : [a] "+r"(a), [b] "+r"(b), [k] "+r"(k), [an] "+r"(an)
        : [c] "r"(c), [c3] "r"(c3), [c6] "r"(c6), [ldc] "r"(ldcb), [s] "r"(s), [s3] "r"(s3),
          [s6] "r"(s6), [lds] "r"(ldsb)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
  }

  // Eight rows (ld apart) of n columns into n steps of 8 lanes:
  // d[j * 8 + r] = src[r * ld + j]. 8 x 8 blocks in registers: pairs of
  // rows interleaved, then 128-bit lanes gathered twice.
  static void transpose(const double* src, ptrdiff_t ld, int n, double* d) {
    for (int j = 0; j < n; j += 8) {
      const int m = n - j < 8 ? n - j : 8;
      const __mmask8 k = static_cast<__mmask8>(0xffu >> (8 - m));
      __m512d r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = _mm512_maskz_loadu_pd(k, src + i * ld + j);
      __m512d t[8], u[8];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_maskz_unpacklo_pd(0xff, r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_maskz_unpackhi_pd(0xff, r[2 * i], r[2 * i + 1]);
      }
      // u[0]: columns 0 and 4 of rows 0-3; u[1]: 2, 6; u[2]: 1, 5; u[3]: 3, 7;
      // u[4..7] the same of rows 4-7.
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm512_maskz_shuffle_f64x2(0xff, t[4 * h], t[4 * h + 2], 0x88);
        u[4 * h + 1] = _mm512_maskz_shuffle_f64x2(0xff, t[4 * h], t[4 * h + 2], 0xdd);
        u[4 * h + 2] = _mm512_maskz_shuffle_f64x2(0xff, t[4 * h + 1], t[4 * h + 3], 0x88);
        u[4 * h + 3] = _mm512_maskz_shuffle_f64x2(0xff, t[4 * h + 1], t[4 * h + 3], 0xdd);
      }
      __m512d c[8];
      c[0] = _mm512_maskz_shuffle_f64x2(0xff, u[0], u[4], 0x88);
      c[4] = _mm512_maskz_shuffle_f64x2(0xff, u[0], u[4], 0xdd);
      c[2] = _mm512_maskz_shuffle_f64x2(0xff, u[1], u[5], 0x88);
      c[6] = _mm512_maskz_shuffle_f64x2(0xff, u[1], u[5], 0xdd);
      c[1] = _mm512_maskz_shuffle_f64x2(0xff, u[2], u[6], 0x88);
      c[5] = _mm512_maskz_shuffle_f64x2(0xff, u[2], u[6], 0xdd);
      c[3] = _mm512_maskz_shuffle_f64x2(0xff, u[3], u[7], 0x88);
      c[7] = _mm512_maskz_shuffle_f64x2(0xff, u[3], u[7], 0xdd);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i)
        if (i < m) _mm512_storeu_pd(d + (j + i) * 8, c[i]);
    }
  }

  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, const double* an, int mr, int nr) {
    if (mr == MR && nr == NR && kc > 0) {
      full(kc, a, b, c, ldc, s, lds, an);
      return;
    }
    const int nv = (nr + 7) / 8;
    const __mmask8 last = static_cast<__mmask8>(0xffu >> (8 * nv - nr));
    if (nv == 3)
      rows<3>(kc, a, b, c, ldc, s, lds, mr, last);
    else if (nv == 2)
      rows<2>(kc, a, b, c, ldc, s, lds, mr, last);
    else
      rows<1>(kc, a, b, c, ldc, s, lds, mr, last);
  }
};

}  // namespace

extern const NNKERNEL nnkernelavx512 = nnkavx512::table<Avx512>(
    "avx512", {&nnsigmoidrowavx512, &nnsigmoidtileavx512, &nnexpvecavx512, &nnexpvecfirstavx512, NNEXPVEC_BOUNDAVX512});
