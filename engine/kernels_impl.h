// Packing routines and the packed matrix driver, written once and compiled
// into each instruction-set variant (kernels.cpp, kernels_avx2.cpp,
// kernels_avx512.cpp), each with its own micro-kernel and compiler flags.
//
// A micro-kernel type MK provides:
//   MR, NR          the register tile (rows x columns of C);
//   KC              steps per pass over a tile (its B micro-panel, KC x NR,
//                   stays in the first-level cache);
//   NC              columns of C per block (their B panels for a pass, KC x NC,
//                   stay in the second-level cache beside the A panels);
//   MC              rows of C per pass (their A panels, MC x KC, stay in the
//                   second-level cache);
//   EDGES           whether tile() takes tiles cut by the edge of C itself;
//   tile(kc, a, b, c, ldc, s, lds, an[, mr, nr])
//                   c[i][j] = fma(a[i], b[j], c[i][j]) for kc steps
//                   ascending, on an MR x NR tile (or its first mr rows and
//                   nr columns), starting from s[i * lds + j] (s may be c,
//                   or one row for every row with lds 0) and stored into c;
//                   an is the A micro-panel of the tile the driver runs
//                   next, which the tile may ask the caches for as it goes
//                   (a hint only: any address is valid);
//   transpose(src, ld, n, d)   (optional)
//                   d[j * MR + r] = src[r * ld + j] for the MR rows and n
//                   columns of a tile, for the row-lane panel writer.
// Besides the driver: the panel writers and the delta row of the epilogues.
// Private to this directory. A variant's source file defines NNK_VARIANT to
// a namespace name of its own before including it, so that each instruction
// set's instantiations stay apart (one shared inline function compiled with
// AVX-512 could otherwise be linked into the portable path).
#include <cmath>
#include <cstddef>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "engine/kernels.h"

#ifndef NNK_VARIANT
#error "define NNK_VARIANT before including kernels_impl.h"
#endif

namespace NNK_VARIANT {

// Its own minimum, rather than std::min: an unoptimised build emits
// out-of-line copies of inline library templates, and the linker would keep
// one of them, maybe the one compiled for AVX-512, for every caller.
inline int imin(int a, int b) { return a < b ? a : b; }

// Panels q0 .. q1 - 1 of W lanes, panel q0 first at dst: element (r, k) =
// src[r * rs + k * cs].
template <int W>
void pack(int R, int L, const double* src, ptrdiff_t rs, ptrdiff_t cs, double* dst, int q0, int q1) {
  for (int q = q0; q < q1; ++q) {
    double* d = dst + static_cast<ptrdiff_t>(q - q0) * L * W;
    const int r0 = q * W;
    const int rn = imin(W, R - r0);
    const double* s = src + r0 * rs;
    if (cs == 1) {
      // Rows contiguous along the steps: read each row once, scatter by W.
      for (int r = 0; r < rn; ++r) {
        const double* sr = s + r * rs;
        for (int k = 0; k < L; ++k) d[k * W + r] = sr[k];
      }
    } else if (rs == 1 && rn == W) {
      // Lanes contiguous: copy W at a time.
      for (int k = 0; k < L; ++k) {
        const double* sk = s + k * cs;
        for (int r = 0; r < W; ++r) d[k * W + r] = sk[r];
      }
    } else {
      for (int k = 0; k < L; ++k)
        for (int r = 0; r < rn; ++r) d[k * W + r] = s[r * rs + k * cs];
    }
    for (int k = 0; k < L; ++k)
      for (int r = rn; r < W; ++r) d[k * W + r] = 0.0;
  }
}

// Panels of W lanes of u + v (in that order), element (r, k) at r * rs + k * cs.
template <int W>
void pack2(int R, int L, const double* u, const double* v, ptrdiff_t rs, ptrdiff_t cs, double* dst,
           int q0, int q1) {
  for (int q = q0; q < q1; ++q) {
    double* d = dst + static_cast<ptrdiff_t>(q - q0) * L * W;
    const int r0 = q * W;
    const int rn = imin(W, R - r0);
    const ptrdiff_t o = r0 * rs;
    if (cs == 1) {
      for (int r = 0; r < rn; ++r) {
        const double* ur = u + o + r * rs;
        const double* vr = v + o + r * rs;
        for (int k = 0; k < L; ++k) d[k * W + r] = ur[k] + vr[k];
      }
    } else if (rs == 1 && rn == W) {
      for (int k = 0; k < L; ++k) {
        const double* uk = u + o + k * cs;
        const double* vk = v + o + k * cs;
        for (int r = 0; r < W; ++r) d[k * W + r] = uk[r] + vk[r];
      }
    } else {
      for (int k = 0; k < L; ++k)
        for (int r = 0; r < rn; ++r) {
          const ptrdiff_t i = o + r * rs + k * cs;
          d[k * W + r] = u[i] + v[i];
        }
    }
    for (int k = 0; k < L; ++k)
      for (int r = rn; r < W; ++r) d[k * W + r] = 0.0;
  }
}

template <class MK>
void packleft(int R, int L, const double* src, ptrdiff_t rs, ptrdiff_t cs, double* dst, int q0,
              int q1) {
  pack<MK::MR>(R, L, src, rs, cs, dst, q0, q1);
}

// Right operand element (k, j) = src[k * rs + j * cs]: panels run over j.
template <class MK>
void packright(int R, int L, const double* src, ptrdiff_t rs, ptrdiff_t cs, double* dst, int q0,
               int q1) {
  pack<MK::NR>(R, L, src, cs, rs, dst, q0, q1);
}

template <class MK>
void packright2(int R, int L, const double* u, const double* v, ptrdiff_t rs, ptrdiff_t cs,
                double* dst, int q0, int q1) {
  pack2<MK::NR>(R, L, u, v, cs, rs, dst, q0, q1);
}

// A row of zeros for the tiles whose sums start at 0.0.
alignas(64) inline constexpr double zerorow[64] = {};

// One tile that may be cut by the edge of C: full tiles run in place, cut
// ones through a local copy of their valid part (the padding lanes compute
// on the zero lanes of the panels and are dropped).
template <class MK>
inline void edgetile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                     const double* s, ptrdiff_t lds, const double* an, int mr, int nr) {
  constexpr int MR = MK::MR, NR = MK::NR;
  if constexpr (MK::EDGES) {
    MK::tile(kc, a, b, c, ldc, s, lds, an, mr, nr);
  } else if (mr == MR && nr == NR) {
    MK::tile(kc, a, b, c, ldc, s, lds, an);
  } else {
    alignas(64) double t[MR * NR];
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < NR; ++j) t[i * NR + j] = (i < mr && j < nr) ? s[i * lds + j] : 0.0;
    MK::tile(kc, a, b, t, NR, t, NR, an);
    for (int i = 0; i < mr; ++i)
      for (int j = 0; j < nr; ++j) c[i * ldc + j] = t[i * NR + j];
  }
}

// Where the sums of the tile at (i0, j0) start on the first pass.
inline const double* startof(const NNKGEMM* g, int i0, int j0, ptrdiff_t* lds) {
  if (g->from == NNK_ROW) {
    *lds = 0;
    return g->start + j0;
  }
  if (g->from == NNK_ZERO) {
    *lds = 0;
    return zerorow;
  }
  *lds = g->ldc;
  return g->c + static_cast<ptrdiff_t>(i0) * g->ldc + j0;
}

// Passes of KC steps over the range; in each, blocks of MC rows whose A
// panels stay in the second-level cache. Ordinarily every column panel's
// B micro-panel (KC x NR, first-level cache) meets each row panel of the
// block in turn, and each tile is told the A micro-panel of the next one
// (the next row panel, or the block's first for the next column panel):
// the row panels are len steps apart, so a pass's A micro-panels are not
// one stream that the processor's own prefetchers would follow from tile
// to tile. Sums that start in a large C left by earlier calls (NNK_LOAD
// and C over 4 MiB: the gradients of a wide layer, which the rest of an
// epoch has pushed out of the caches by the next call) run row panel
// after row panel instead, each row panel's A micro-panel meeting the
// column panels in turn: consecutive tiles then read C along its rows, a
// stream the prefetchers follow, where down the columns each tile's first
// loads waited for memory. One thread, 1024-1024-1024-10: the gradient
// products 10 to 20 % faster (AVX2), 2 to 11 % (AVX-512); on
// 256-512-256-10, whose gradients of 1 MiB stay in the shared cache, the
// order along the rows was no faster.
template <class MK>
void gemmrun(const NNKGEMM* g, int ia, int ib, int ja, int jb) {
  constexpr int MR = MK::MR, NR = MK::NR, KC = MK::KC;
  constexpr int MCP = (MK::MC + MR - 1) / MR;  // row panels per pass
  static_assert(NR <= 64, "zerorow covers a tile row");
  const ptrdiff_t la = static_cast<ptrdiff_t>(g->len) * MR;
  const ptrdiff_t lb = static_cast<ptrdiff_t>(g->len) * NR;
  const bool alongrows =
      g->from == NNK_LOAD && static_cast<size_t>(g->m) * static_cast<size_t>(g->n) > (size_t{1} << 19);
  for (int pc = 0; pc < g->steps; pc += KC) {
    const int kc = imin(KC, g->steps - pc);
    const bool last = pc + kc >= g->steps;
    // The tile of row panel ir and column panel jr for this pass; an is the
    // A micro-panel of the tile after it.
    auto onetile = [&](int ir, int jr, const double* an) {
      const double* ap = g->a + ir * la + static_cast<ptrdiff_t>(pc) * MR;
      const double* bp = g->b + jr * lb + static_cast<ptrdiff_t>(pc) * NR;
      const int i0 = ir * MR, mr = imin(MR, g->m - i0);
      const int j0 = jr * NR, nr = imin(NR, g->n - j0);
      double* c = g->c + static_cast<ptrdiff_t>(i0) * g->ldc + j0;
      ptrdiff_t lds = g->ldc;
      const double* s = pc == 0 ? startof(g, i0, j0, &lds) : c;
      edgetile<MK>(kc, ap, bp, c, g->ldc, s, lds, an, mr, nr);
      if (last && g->epi) g->epi(g->ctx, i0, i0 + mr, j0, j0 + nr);
    };
    for (int ic = ia; ic < ib; ic += MCP) {
      const int icend = imin(ib, ic + MCP);
      const double* first = g->a + ic * la + static_cast<ptrdiff_t>(pc) * MR;
      // The A micro-panel of row panel ir, and of the one after it in the block.
      auto apanel = [&](int ir) { return g->a + ir * la + static_cast<ptrdiff_t>(pc) * MR; };
      auto nextrow = [&](int ir) { return ir + 1 < icend ? apanel(ir + 1) : first; };
      if (alongrows) {
        for (int ir = ic; ir < icend; ++ir)
          for (int jr = ja; jr < jb; ++jr) onetile(ir, jr, jr + 1 < jb ? apanel(ir) : nextrow(ir));
      } else {
        for (int jr = ja; jr < jb; ++jr)
          for (int ir = ic; ir < icend; ++ir) onetile(ir, jr, nextrow(ir));
      }
    }
  }
}

template <class MK>
void gemm(const NNKGEMM* g, int ia, int ib, int ja, int jb) {
  if (ia >= ib || ja >= jb) return;
  if (g->steps > 0) {
    // Blocks of NC columns, so that their B panels for a pass stay in the
    // second-level cache beside the A block while the block's rows go by.
    constexpr int NCP = (MK::NC + MK::NR - 1) / MK::NR;
    for (int jc = ja; jc < jb; jc += NCP) gemmrun<MK>(g, ia, ib, jc, imin(jb, jc + NCP));
    return;
  }
  // No steps: every sum is its start.
  for (int jr = ja; jr < jb; ++jr)
    for (int ir = ia; ir < ib; ++ir) {
      const int i0 = ir * MK::MR, i1 = imin(g->m, i0 + MK::MR);
      const int j0 = jr * MK::NR, j1 = imin(g->n, j0 + MK::NR);
      ptrdiff_t lds;
      const double* s = startof(g, i0, j0, &lds);
      for (int i = i0; i < i1; ++i)
        for (int j = j0; j < j1; ++j)
          g->c[static_cast<ptrdiff_t>(i) * g->ldc + j] = s[(i - i0) * lds + (j - j0)];
      if (g->epi) g->epi(g->ctx, i0, i1, j0, j1);
    }
}

// --- Vectors ---------------------------------------------------------------------
// VD holds VW doubles: a register of the instruction set this variant is
// built for (two doubles in the baseline: SSE2, NEON). Element-wise
// operations on it are the IEEE operations of each lane; vfma is the FMA
// instruction where the variant has one, std::fma per lane otherwise (the
// portable variant on a processor without it).

#if defined(__AVX512F__)
constexpr int VW = 8;
#elif defined(__AVX2__)
constexpr int VW = 4;
#else
constexpr int VW = 2;
#endif
typedef double VD __attribute__((vector_size(VW * sizeof(double))));
typedef long long VM __attribute__((vector_size(VW * sizeof(double))));  // lane masks

inline VD vload(const double* p) {
  VD v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void vstore(double* p, VD v) { __builtin_memcpy(p, &v, sizeof v); }
inline VD vset(double x) { return VD{} + x; }

inline VD vfma(VD a, VD b, VD c) {
#if defined(__AVX512F__)
  return _mm512_fmadd_pd(a, b, c);
#elif defined(__AVX2__) && defined(__FMA__)
  return _mm256_fmadd_pd(a, b, c);
#else
  VD r;
  for (int l = 0; l < VW; ++l) r[l] = std::fma(a[l], b[l], c[l]);
  return r;
#endif
}

// The first m lanes of a vector at p (0 < m <= VW; the others 0.0, not
// read), and a store of them.
inline VD vloadn(const double* p, int m) {
#if defined(__AVX512F__)
  return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << m) - 1), p);
#elif defined(__AVX2__)
  return _mm256_maskload_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3)));
#else
  VD v = {};
  for (int l = 0; l < m; ++l) v[l] = p[l];
  return v;
#endif
}
inline void vstoren(double* p, int m, VD v) {
#if defined(__AVX512F__)
  _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << m) - 1), v);
#elif defined(__AVX2__)
  _mm256_maskstore_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(m), _mm256_setr_epi64x(0, 1, 2, 3)), v);
#else
  for (int l = 0; l < m; ++l) p[l] = v[l];
#endif
}

// --- Panel writers -------------------------------------------------------------

// Lanes over the rows. A whole panel's rows (w == MR, aligned) go through the
// micro-kernel's transpose when it has one.
template <class MK>
void rowlanes(double* p, int w, ptrdiff_t stride, int i0, int i1, int j0, int j1,
              const double* src, ptrdiff_t ld) {
  constexpr int MR = MK::MR;
  if (w == MR && i0 % MR == 0 && i1 - i0 == MR) {
    double* d = p + (i0 / MR) * stride + static_cast<ptrdiff_t>(j0) * MR;
    const int n = j1 - j0;
    if constexpr (requires { MK::transpose(src, ld, n, d); }) {
      MK::transpose(src, ld, n, d);
    } else {
      for (int j = 0; j < n; ++j)
        for (int r = 0; r < MR; ++r) d[j * MR + r] = src[r * ld + j];
    }
    return;
  }
  for (int i = i0; i < i1; ++i) {
    double* d = p + (i / w) * stride + i % w;
    const double* r = src + (i - i0) * ld;
    for (int j = j0; j < j1; ++j) d[static_cast<ptrdiff_t>(j) * w] = r[j - j0];
  }
}

// Lanes over the columns: each panel's part of a row is one contiguous run.
// A tile's rows into whole aligned panels of MR or NR lanes (the epilogues'
// case) copy runs of a fixed length.
template <int W>
inline bool wholepanels(double* p, int w, ptrdiff_t stride, int i0, int i1, int j0, int j1,
                        const double* src, ptrdiff_t ld) {
  if (w != W || j0 % W != 0 || (j1 - j0) % W != 0) return false;
  for (int c = j0 / W; c < j1 / W; ++c)
    for (int i = 0; i < i1 - i0; ++i) {
      double* d = p + c * stride + static_cast<ptrdiff_t>(i0 + i) * W;
      __builtin_memcpy(d, src + i * ld + (c * W - j0), W * sizeof(double));
    }
  return true;
}

template <class MK>
void collanes(double* p, int w, ptrdiff_t stride, int i0, int i1, int j0, int j1,
              const double* src, ptrdiff_t ld) {
  if (wholepanels<MK::NR>(p, w, stride, i0, i1, j0, j1, src, ld)) return;
  if (wholepanels<MK::MR>(p, w, stride, i0, i1, j0, j1, src, ld)) return;
  for (int c = j0 / w; c * w < j1; ++c) {
    const int a = c * w > j0 ? c * w : j0, z = imin(j1, (c + 1) * w);
    double* base = p + c * stride + (a - c * w);
    for (int i = i0; i < i1; ++i) {
      double* d = base + static_cast<ptrdiff_t>(i) * w;
      const double* r = src + (i - i0) * ld + (a - j0);
      for (int j = 0; j < z - a; j += VW) {
        const int m = imin(VW, z - a - j);
        if (m == VW)
          vstore(d + j, vload(r + j));
        else
          vstoren(d + j, m, vloadn(r + j, m));
      }
    }
  }
}

// Runs of 8 with restricted pointers, so that the compiler's cheapest
// vectorisation (the one -O2 allows) takes them.
inline void deltarow(const double* __restrict out, const double* __restrict acc,
                     double* __restrict d, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const double* __restrict o = out + i;
    const double* __restrict a = acc + i;
    double* __restrict r = d + i;
    for (int k = 0; k < 8; ++k) r[k] = (o[k] * (1.0 - o[k])) * a[k];
  }
  for (; i < n; ++i) d[i] = (out[i] * (1.0 - out[i])) * acc[i];
}

// --- The per-epoch rows beside the products ------------------------------------
// Vectors run across independent values only: across units (the bias sums),
// across patterns (the squared errors), across weights (the update), and
// across the three running sums of the adaptation, each lane one chain that
// keeps its order.

// Bias sums: bg[u] = bg[u] + d(u, p) for p = 0 .. P - 1 ascending, over the
// units of panels q0 .. q1 - 1 of a gradient left operand (W lanes of
// units, P steps of patterns, panels stride apart; n units in all). Four
// panels at a time, so that four chains of additions overlap; the lanes
// past n hold 0.0 and are not stored.
template <int W>
void biassums(const double* d, ptrdiff_t stride, int q0, int q1, int P, int n, double* bg) {
  static_assert(W % VW == 0, "a panel step is whole vectors");
  constexpr int NV = W / VW, Q = 4;
  for (int q = q0; q < q1; q += Q) {
    const int nq = imin(Q, q1 - q);
    alignas(64) double b[Q][W] = {};
    VD acc[Q][NV];
    for (int a = 0; a < nq; ++a) {
      for (int r = 0; r < W && (q + a) * W + r < n; ++r) b[a][r] = bg[(q + a) * W + r];
      for (int v = 0; v < NV; ++v) acc[a][v] = vload(b[a] + v * VW);
    }
    const double* dq = d + static_cast<ptrdiff_t>(q) * stride;
    if (nq == Q) {
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int a = 0; a < Q; ++a)
#pragma GCC unroll 4
          for (int v = 0; v < NV; ++v) acc[a][v] = acc[a][v] + vload(dq + a * stride + p * W + v * VW);
    } else {
      for (int a = 0; a < nq; ++a)
        for (int p = 0; p < P; ++p)
          for (int v = 0; v < NV; ++v) acc[a][v] = acc[a][v] + vload(dq + a * stride + p * W + v * VW);
    }
    for (int a = 0; a < nq; ++a) {
      for (int v = 0; v < NV; ++v) vstore(b[a] + v * VW, acc[a][v]);
      for (int r = 0; r < W && (q + a) * W + r < n; ++r) bg[(q + a) * W + r] = b[a][r];
    }
  }
}

// An output tile of rows rows and w columns: diff = t[i][j] - o[i][j],
// d[i][j] = (o * diff) * (1.0 - o), and each row's squared error going on,
// s[i] = fma(diff, diff, s[i]) for the columns ascending. A whole tile of
// MR = VW rows takes its squared errors across its rows: the differences
// turned to lanes of rows (as the row-lane panel writer turns them), then
// one vector chain over the columns; other tiles row by row.
template <class MK>
void outtile(const double* o, ptrdiff_t ldo, const double* const* t, double* d, ptrdiff_t ldd,
             int rows, int w, double* s) {
  constexpr int MR = MK::MR, TW = 32;  // columns a tile of differences holds at once
  const bool across = rows == MR && MR == VW;
  alignas(64) double diff[MR * TW], lanes[MR * TW];
  for (int c0 = 0; c0 < w; c0 += TW) {
    const int cw = imin(TW, w - c0);
    for (int i = 0; i < rows; ++i) {
      const double* oi = o + i * ldo + c0;
      const double* ti = t[i] + c0;
      double* di = d + i * ldd + c0;
      double* fi = diff + (across ? i * cw : 0);
      for (int j = 0; j < cw; j += VW) {
        const int m = imin(VW, cw - j);
        const VD ov = m == VW ? vload(oi + j) : vloadn(oi + j, m);
        const VD f = (m == VW ? vload(ti + j) : vloadn(ti + j, m)) - ov;
        const VD dv = (ov * f) * (1.0 - ov);
        if (m == VW) {
          vstore(di + j, dv);
          vstore(fi + j, f);
        } else {
          vstoren(di + j, m, dv);
          vstoren(fi + j, m, f);
        }
      }
      if (!across)
        for (int k = 0; k < cw; ++k) s[i] = std::fma(fi[k], fi[k], s[i]);
    }
    if (across) {
      rowlanes<MK>(lanes, MR, 0, 0, MR, 0, cw, diff, cw);  // lanes[j * MR + i] = diff[i][j]
      VD acc = vload(s);
      for (int j = 0; j < cw; ++j) {
        const VD f = vload(lanes + j * MR);
        acc = vfma(f, f, acc);
      }
      vstore(s, acc);
    }
  }
}

// Rows p .. p + rows - 1 of a block's inputs (src[i] the k values of row
// p + i; rows at most MR, p a multiple of MR) into layer 0's two operands:
// the forward left operand (MR lanes over the rows) and the gradient right
// operand (NR lanes over the inputs), through a tile of NR inputs at a time
// so that the writers take whole tiles.
template <class MK>
void gatherrows(const double* const* src, int rows, int k, int p, double* fx, ptrdiff_t fxstride,
                double* gx, ptrdiff_t gxstride) {
  constexpr int MR = MK::MR, NR = MK::NR;
  alignas(64) double tile[MR * NR];
  for (int j0 = 0; j0 < k; j0 += NR) {
    const int w = imin(NR, k - j0);
    for (int i = 0; i < rows; ++i) {
      const double* r = src[i] + j0;
      double* q = tile + i * w;
      for (int j = 0; j < w; j += VW) {
        const int m = imin(VW, w - j);
        if (m == VW)
          vstore(q + j, vload(r + j));
        else
          vstoren(q + j, m, vloadn(r + j, m));
      }
    }
    rowlanes<MK>(fx, MR, fxstride, p, p + rows, j0, j0 + w, tile, w);
    collanes<MK>(gx, NR, gxstride, p, p + rows, j0, j0 + w, tile, w);
  }
}

// nnadapt's three running sums over n weights, each in weight order:
// s[0] = fma(g, g, s[0]), s[1] = fma(dw, dw, s[1]), s[2] = fma(g, dw, s[2]).
// Where there is an FMA instruction, the three chains are three lanes of one
// vector, (g, dw, g) times (g, dw, dw): one instruction a weight.
inline void adaptsums(const double* g, const double* dw, long n, double* s) {
#if defined(__AVX2__) && defined(__FMA__)
  __m256d acc = _mm256_setr_pd(s[0], s[1], s[2], 0.0);
  long i = 0;
  for (; i + 2 <= n; i += 2) {
    // (g0, g1, d0, d1): lanes 0 2 0 and 0 2 2 for the first weight, 1 3 1
    // and 1 3 3 for the second.
    const __m256d t = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(g + i)),
                                           _mm_loadu_pd(dw + i), 1);
    acc = _mm256_fmadd_pd(_mm256_permute4x64_pd(t, 0x08), _mm256_permute4x64_pd(t, 0x28), acc);
    acc = _mm256_fmadd_pd(_mm256_permute4x64_pd(t, 0x1d), _mm256_permute4x64_pd(t, 0x3d), acc);
  }
  alignas(32) double r[4];
  _mm256_store_pd(r, acc);
  for (; i < n; ++i) {
    r[0] = std::fma(g[i], g[i], r[0]);
    r[1] = std::fma(dw[i], dw[i], r[1]);
    r[2] = std::fma(g[i], dw[i], r[2]);
  }
  s[0] = r[0];
  s[1] = r[1];
  s[2] = r[2];
#else
  double g2 = s[0], d2 = s[1], gd = s[2];
  for (long i = 0; i < n; ++i) {
    g2 = std::fma(g[i], g[i], g2);
    d2 = std::fma(dw[i], dw[i], d2);
    gd = std::fma(g[i], dw[i], gd);
  }
  s[0] = g2;
  s[1] = d2;
  s[2] = gd;
#endif
}

// nnupdate over n weights: g = g / c; with commit w = w + dw and dwo = dw;
// then dw = g * eta + dwo * alpha (two products and a sum, not fused).
// Returns true when a committed w is not finite or a new dw is NaN.
inline bool update(double* g, double* w, double* dw, double* dwo, long n, double c, double eta,
                   double alpha, bool commit) {
  const VD cv = vset(c), ev = vset(eta), av = vset(alpha);
  VM bad = {};
  long i = 0;
  for (; i + VW <= n; i += VW) {
    const VD gv = vload(g + i) / cv;
    vstore(g + i, gv);
    VD o = vload(dwo + i);
    if (commit) {
      const VD d = vload(dw + i), nw = vload(w + i) + d;
      vstore(w + i, nw);
      bad |= (nw - nw) != 0.0;  // infinite or NaN
      o = d;
      vstore(dwo + i, o);
    }
    const VD nd = gv * ev + o * av;
    bad |= nd != nd;
    vstore(dw + i, nd);
  }
  bool any = false;
  for (int l = 0; l < VW; ++l) any = any || bad[l] != 0;
  for (; i < n; ++i) {
    g[i] = g[i] / c;
    if (commit) {
      w[i] = w[i] + dw[i];
      any = any || !std::isfinite(w[i]);
      dwo[i] = dw[i];
    }
    dw[i] = g[i] * eta + dwo[i] * alpha;
    any = any || std::isnan(dw[i]);
  }
  return any;
}

// --- The plain loops, compiled for this variant -----------------------------
// Every step one std::fma: a call into the C library in the portable
// variant, the FMA instruction in the vector variants (built with -mfma).

inline void forwardloop(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                        const double* b, double* S, int lds, double*) {
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) {
      double s = b[n];
      for (int k = 0; k < K; ++k) s = std::fma(W[n * ldw + k], X[p * ldx + k], s);
      S[p * lds + n] = s;
    }
}

inline void deltaloop(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
                      double* ACC, int ldacc, double*) {
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) {
      double acc = 0.0;
      for (int m = 0; m < M; ++m) acc = std::fma(W[m * ldw + n], D[p * ldd + m], acc);
      ACC[p * ldacc + n] = acc;
    }
}

inline void gradloop(int P, int N, int K, const double* D, int ldd, const double* X, int ldx,
                     double* G, int ldg, double* bg, double*) {
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) {
      const double d = D[p * ldd + n];
      bg[n] = bg[n] + d;
      for (int k = 0; k < K; ++k) G[n * ldg + k] = std::fma(d, X[p * ldx + k], G[n * ldg + k]);
    }
}

// The exponential rows of a variant's instruction set (engine/expvec.h).
struct EXPROWS {
  int (*sigmoidrow)(const double* s, double* o, int n);
  int (*sigmoidtile)(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w);
  void (*exprow)(const double* a, double* r, int n);
  int (*expfirst)(const double* a, NNEXPDD* d, int n);
  double expbound;
};

template <class MK>
constexpr NNKERNEL table(const char* name, const EXPROWS& x) {
  static_assert(MK::MR * MK::NR <= NNK_TILEMAX, "a tile fits the epilogues' arrays");
  return NNKERNEL{name,          MK::MR,         MK::NR, &packleft<MK>,
                  &packright<MK>, &packright2<MK>, &gemm<MK>, &rowlanes<MK>, &collanes<MK>,
                  &deltarow, NNKLOOPS{&forwardloop, &deltaloop, &gradloop}, x.sigmoidrow,
                  x.sigmoidtile, x.exprow, x.expfirst, x.expbound, &biassums<MK::MR>, &outtile<MK>, &gatherrows<MK>,
                  &adaptsums, &update};
}

}  // namespace NNK_VARIANT
