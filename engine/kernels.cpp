// Portable variant of the exact kernels, the plain reference loops, the
// row-major products and the choice of variant.
#include "engine/kernels.h"

#include "base/isa.h"
#include "engine/expvec.h"
#include "nn/terms.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#define NNK_VARIANT nnkportable
#include "engine/kernels_impl.h"

namespace {

// --- Portable micro-kernel ---------------------------------------------------
// A 4 x 4 tile of running sums held in locals, each step std::fma (a call
// into the C library in a baseline build: this variant runs only where the
// processor lacks AVX2 and FMA, or when a test asks for it).
struct Portable {
  static constexpr int MR = 4, NR = 4, KC = 256, MC = 128, NC = 96;
  static constexpr bool EDGES = false;
  static void tile(int kc, const double* a, const double* b, double* c, ptrdiff_t ldc,
                   const double* s, ptrdiff_t lds, const double*) {
    // Fully unrolled, so that the tile stays in registers.
    double acc[MR][NR];
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 16
      for (int j = 0; j < NR; ++j) acc[i][j] = s[i * lds + j];
    for (int k = 0; k < kc; ++k) {
      const double* ak = a + k * MR;
      const double* bk = b + k * NR;
#pragma GCC unroll 16
      for (int i = 0; i < MR; ++i) {
        const double ai = ak[i];
#pragma GCC unroll 16
        for (int j = 0; j < NR; ++j) acc[i][j] = std::fma(ai, bk[j], acc[i][j]);
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 16
      for (int j = 0; j < NR; ++j) c[i * ldc + j] = acc[i][j];
  }
};

const NNKERNEL portable = nnkportable::table<Portable>(
    "portable", {&nnsigmoidrowref, &nnsigmoidtileref, &nnexpvecref, &nnexpvecfirstref, NNEXPVEC_BOUNDREF});

}  // namespace

// Vector variants (x86-64), each in its own source file compiled for its
// instruction set; base/isa.h decides whether one may run.
#if defined(__x86_64__)
extern const NNKERNEL nnkernelavx2;
extern const NNKERNEL nnkernelavx512;
#endif

namespace {

// Each variant and the instruction set it is built for, narrowest first.
struct VARIANT {
  const NNKERNEL* k;
  BASEISA isa;
  bool supported() const { return baseisaruns(isa); }
};

const VARIANT variants[] = {
    {&portable, BASEISA_PORTABLE},
#if defined(__x86_64__)
    {&nnkernelavx2, BASEISA_AVX2},
    {&nnkernelavx512, BASEISA_AVX512},
#endif
};

const NNKERNEL* forced = nullptr;

const NNKERNEL* automatic() {
  static const NNKERNEL* best = [] {
    const NNKERNEL* k = &portable;
    for (const VARIANT& v : variants)
      if (v.supported()) k = v.k;  // listed slowest first
    return k;
  }();
  return best;
}

}  // namespace

const NNKERNEL* nnkernel() { return forced ? forced : automatic(); }

const NNKERNEL* nnkernelnamed(const char* name) {
  for (const VARIANT& v : variants)
    if (std::strcmp(v.k->name, name) == 0) return v.supported() ? v.k : nullptr;
  return nullptr;
}

const char* nnkernelname(int i) {
  constexpr int count = sizeof variants / sizeof variants[0];
  return i >= 0 && i < count ? variants[i].k->name : nullptr;
}

bool nnkernelforce(const char* name) {
  if (name == nullptr) {
    forced = nullptr;
    return true;
  }
  const NNKERNEL* k = nnkernelnamed(name);
  if (k == nullptr) return false;
  forced = k;
  return true;
}

// --- Plain reference loops ---------------------------------------------------
// The portable variant's copies of the plain loops (kernels_impl.h).

void nnkforwardref(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                   const double* b, double* S, int lds, double* work) {
  nnkportable::forwardloop(P, N, K, X, ldx, W, ldw, b, S, lds, work);
}

void nnkdeltaref(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
                 double* ACC, int ldacc, double* work) {
  nnkportable::deltaloop(P, N, M, D, ldd, W, ldw, ACC, ldacc, work);
}

void nnkgradref(int P, int N, int K, const double* D, int ldd, const double* X, int ldx, double* G,
                int ldg, double* bg, double* work) {
  nnkportable::gradloop(P, N, K, D, ldd, X, ldx, G, ldg, bg, work);
}

void nnkbiassumsref(const double* d, ptrdiff_t stride, int lanes, int q0, int q1, int P, int n,
                    double* bg) {
  for (int q = q0; q < q1; ++q)
    for (int p = 0; p < P; ++p)
      for (int r = 0; r < lanes && q * lanes + r < n; ++r)
        bg[q * lanes + r] = bg[q * lanes + r] + d[q * stride + p * lanes + r];
}

void nnkouttileref(const double* o, ptrdiff_t ldo, const double* const* t, double* d,
                   ptrdiff_t ldd, int rows, int w, double* s) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < w; ++j) {
      const double out = o[i * ldo + j], diff = t[i][j] - out;
      d[i * ldd + j] = nnoutdelta(out, diff);
      s[i] = nnsqstep(diff, s[i]);
    }
}

// --- Row-major products through the packed driver ----------------------------

namespace {

size_t worksizewith(int mr, int nr, int P, int N, int K) {
  // forward (P, N, K): left P x K, right N x K; delta (P, N, M = K): left
  // P x M, right N x M; gradient (P, N, K): left N x P, right K x P.
  const size_t fwd = nnkpanelsize(P, K, mr) + nnkpanelsize(N, K, nr);
  const size_t grad = nnkpanelsize(N, P, mr) + nnkpanelsize(K, P, nr);
  return std::max(fwd, grad);
}

void whole(const NNKERNEL* kr, const NNKGEMM& g) {
  kr->gemm(&g, 0, (g.m + kr->mr - 1) / kr->mr, 0, (g.n + kr->nr - 1) / kr->nr);
}

}  // namespace

size_t nnkworksize(int P, int N, int K) {
  const int d[3] = {P, N, K};
  size_t most = 0;
  for (const VARIANT& v : variants)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y)
        if (y != x)
          most = std::max(most, worksizewith(v.k->mr, v.k->nr, d[x], d[y], d[3 - x - y]));
  return most;
}

void nnkforward(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                const double* b, double* S, int lds, double* work) {
  const NNKERNEL* kr = nnkernel();
  double* ap = work;
  double* bp = work + nnkpanelsize(P, K, kr->mr);
  kr->packleft(P, K, X, ldx, 1, ap, 0, (P + kr->mr - 1) / kr->mr);
  kr->packright(N, K, W, 1, ldw, bp, 0, (N + kr->nr - 1) / kr->nr);  // (k, n) = W[n][k]
  const NNKGEMM g{.m = P, .n = N, .len = K, .steps = K, .a = ap, .b = bp, .c = S, .ldc = lds,
                  .from = NNK_ROW, .start = b};
  whole(kr, g);
}

void nnkdelta(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
              double* ACC, int ldacc, double* work) {
  const NNKERNEL* kr = nnkernel();
  double* ap = work;
  double* bp = work + nnkpanelsize(P, M, kr->mr);
  kr->packleft(P, M, D, ldd, 1, ap, 0, (P + kr->mr - 1) / kr->mr);
  kr->packright(N, M, W, ldw, 1, bp, 0, (N + kr->nr - 1) / kr->nr);  // (m, n) = W[m][n]
  const NNKGEMM g{.m = P, .n = N, .len = M, .steps = M, .a = ap, .b = bp, .c = ACC, .ldc = ldacc,
                  .from = NNK_ZERO};
  whole(kr, g);
}

void nnkgrad(int P, int N, int K, const double* D, int ldd, const double* X, int ldx, double* G,
             int ldg, double* bg, double* work) {
  const NNKERNEL* kr = nnkernel();
  double* ap = work;
  double* bp = work + nnkpanelsize(N, P, kr->mr);
  kr->packleft(N, P, D, 1, ldd, ap, 0, (N + kr->mr - 1) / kr->mr);   // (n, p) = D[p][n]
  kr->packright(K, P, X, ldx, 1, bp, 0, (K + kr->nr - 1) / kr->nr);  // (p, k) = X[p][k]
  for (int p = 0; p < P; ++p)
    for (int n = 0; n < N; ++n) bg[n] = bg[n] + D[p * ldd + n];
  const NNKGEMM g{.m = N, .n = K, .len = P, .steps = P, .a = ap, .b = bp, .c = G, .ldc = ldg,
                  .from = NNK_LOAD};
  whole(kr, g);
}
