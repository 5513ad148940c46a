// The three matrix products of a training epoch, as exact blocked kernels.
//
// Legend: P = patterns in a block, N = units of this layer, K = inputs per
// unit, M = units of the layer above. Every matrix is row-major with a
// leading dimension (ld*) in doubles.
//
// Exactness: every kernel computes each output as one running double sum that
// starts where the network's own formula starts and adds its terms in the
// same ascending order, each step one fused multiply-add rounded once
// (sum = fma(a, b, sum): std::fma in the plain loops and the portable
// kernel, the FMA instructions in the vector kernels; the build sets
// -ffp-contract=off, so no other product and sum is ever fused). Blocking,
// packing, register tiles and threads only change which outputs are
// computed when; a partial sum is never started at zero and added later, a
// reduction is never split, so the blocked kernels give the bits of the
// plain loops beside them. The plain loops (suffix "ref") are the standard
// the tests hold the kernels to; each variant also carries its own compiled
// copy of them (NNKERNEL::loops), so that small networks get the FMA
// instruction where the processor has one, with the same bits.
//
// Two levels:
//  - nnkforward, nnkdelta, nnkgrad: the products on row-major arrays, for
//    callers that run one product at a time (tests, the benchmark). They pack
//    into a caller-supplied workspace and allocate nothing.
//  - NNKERNEL: one instruction-set variant's packing routines and packed
//    matrix driver, which the training engine calls directly so that it can
//    pack shared operands once and split the outputs among threads.
#pragma once

#include <cstddef>

struct NNEXPDD;  // nn/exp.h

// --- Row-major products ----------------------------------------------------

// Forward sums. S[p][n] = b[n], then for k ascending:
//   S[p][n] = fma(W[n][k], X[p][k], S[p][n]).
// W is N x K (effective weights), X is P x K, b has N elements, S is P x N.
void nnkforward(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                const double* b, double* S, int lds, double* work);
void nnkforwardref(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                   const double* b, double* S, int lds, double* work);

// Back-propagated error sums. ACC[p][n] = 0.0, then for m ascending:
//   ACC[p][n] = fma(W[m][n], D[p][m], ACC[p][n]).
// W is M x N (effective weights of the layer above), D is P x M (its deltas).
void nnkdelta(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
              double* ACC, int ldacc, double* work);
void nnkdeltaref(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
                 double* ACC, int ldacc, double* work);

// Gradient accumulation, continuing the running sums. For p ascending:
//   G[n][k] = fma(D[p][n], X[p][k], G[n][k]);  bg[n] = bg[n] + D[p][n].
// D is P x N (this layer's deltas), X is P x K (its inputs), G is N x K.
void nnkgrad(int P, int N, int K, const double* D, int ldd, const double* X, int ldx, double* G,
             int ldg, double* bg, double* work);
void nnkgradref(int P, int N, int K, const double* D, int ldd, const double* X, int ldx, double* G,
                int ldg, double* bg, double* work);

// Doubles of workspace that any of the three products needs for these sizes
// (any order of the arguments: it covers every role of P, N and K).
size_t nnkworksize(int P, int N, int K);

// --- Packed operands and the variant table --------------------------------
//
// A packed operand holds an R x L matrix (R rows of outputs, L reduction
// steps) as ceil(R / w) panels of L x w doubles: panel q, step k, lane r
// holds element (q * w + r, k), lanes past R hold 0.0. The left operand of a
// product is packed with w = mr, the right one with w = nr. A panel holds all
// L steps, so any contiguous range of steps is one offset into it.

// One product C = S + A x B on packed operands, and the part of it to run.
// Each sum starts from S (the first step's running value) and adds its terms
// for steps 0 .. steps - 1 ascending, each one fused multiply-add.
enum : int {
  NNK_LOAD = 0,  // S is C itself: the running sums of earlier calls
  NNK_ROW = 1,   // S[i][j] = start[j] for every row (the biases)
  NNK_ZERO = 2,  // S = 0.0
};
struct NNKGEMM {
  int m, n;            // C is m x n
  int len;             // steps stored per panel of a and b
  int steps;           // steps run, ascending: 0 .. steps - 1
  const double* a;     // left operand: m rows, mr-wide panels
  const double* b;     // right operand: n columns, nr-wide panels
  double* c;           // C, row-major
  int ldc;
  int from;                      // NNK_LOAD, NNK_ROW or NNK_ZERO
  const double* start = nullptr; // NNK_ROW: n values
  // Called once for every tile of the range, after its last step, with the
  // tile's rows i0 .. i1 - 1 and columns j0 .. j1 - 1 (may be null).
  void (*epi)(void* ctx, int i0, int i1, int j0, int j1) = nullptr;
  void* ctx = nullptr;
};

// The plain loops of the three products, as one variant compiles them
// (same contract and arguments as nnkforwardref, nnkdeltaref, nnkgradref;
// the workspace is not used).
struct NNKLOOPS {
  void (*forward)(int P, int N, int K, const double* X, int ldx, const double* W, int ldw,
                  const double* b, double* S, int lds, double* work);
  void (*delta)(int P, int N, int M, const double* D, int ldd, const double* W, int ldw,
                double* ACC, int ldacc, double* work);
  void (*grad)(int P, int N, int K, const double* D, int ldd, const double* X, int ldx, double* G,
               int ldg, double* bg, double* work);
};

struct NNKERNEL {
  const char* name;  // "portable", "avx2", "avx512"
  int mr, nr;        // register tile: mr rows by nr columns of C
  // Left operand from src: element (i, k) = src[i * rs + k * cs], rows
  // 0 .. R - 1, steps 0 .. L - 1; writes panels q0 .. q1 - 1 into dst,
  // panel q0 first.
  void (*packleft)(int R, int L, const double* src, ptrdiff_t rs, ptrdiff_t cs, double* dst,
                   int q0, int q1);
  // Right operand: element (k, j) = src[k * rs + j * cs], columns 0 .. R - 1.
  void (*packright)(int R, int L, const double* src, ptrdiff_t rs, ptrdiff_t cs, double* dst,
                    int q0, int q1);
  // Right operand of the sum of two matrices, element (k, j) =
  // u[idx] + v[idx] with idx = k * rs + j * cs (the effective weights
  // weight + dweight, added in that order).
  void (*packright2)(int R, int L, const double* u, const double* v, ptrdiff_t rs, ptrdiff_t cs,
                     double* dst, int q0, int q1);
  // Runs the tiles of row panels ia .. ib - 1 and column panels ja .. jb - 1.
  void (*gemm)(const NNKGEMM* g, int ia, int ib, int ja, int jb);
  // Panel writers for the epilogues: rows i0 .. i1 - 1 by columns j0 .. j1 - 1
  // of a row-major block (src at element (i0, j0), rows ld apart) into the
  // panels at p (w lanes, panels stride apart), lanes over the rows
  // (element (i, j) to panel i / w, step j, lane i % w) or over the columns
  // (to panel j / w, step i, lane j % w).
  void (*rowlanes)(double* p, int w, ptrdiff_t stride, int i0, int i1, int j0, int j1,
                   const double* src, ptrdiff_t ld);
  void (*collanes)(double* p, int w, ptrdiff_t stride, int i0, int i1, int j0, int j1,
                   const double* src, ptrdiff_t ld);
  // Hidden deltas of a row: d[i] = (out[i] * (1.0 - out[i])) * acc[i].
  void (*deltarow)(const double* out, const double* acc, double* d, int n);
  NNKLOOPS loops;  // the plain loops, for small networks
  // The exponential rows of this instruction set (engine/expvec.h), which
  // give the bits of nn/exp.h:
  // Sigmoid row: o[i] = nnsigmoid(s[i]) for 0 <= i < n, bit for bit, but
  // without the overflow line: returns how many elements met the overflow
  // rule, and the caller writes one line for each.
  int (*sigmoidrow)(const double* s, double* o, int n);
  // The same on a tile of rows x w, rows lds apart in s and ldo apart in o.
  int (*sigmoidtile)(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w);
  // r[i] = nnexpround(a[i]) for 0 <= i < n (r may equal a).
  void (*exprow)(const double* a, double* r, int n);
  // The first stage alone, for the checker and the tests: d[i] its value
  // before rounding; returns how many lanes its rounding test refuses.
  int (*expfirst)(const double* a, NNEXPDD* d, int n);
  double expbound;  // log2 of the first stage's relative error bound
  // The per-epoch work beside the products, in vector rows that give the
  // bits of the plain loops (the nnkrowsref functions below):
  // Bias sums of panels q0 .. q1 - 1 of a gradient left operand (mr lanes
  // of units, P steps of patterns, panels stride apart, n units): bg[u] =
  // bg[u] + d(u, p) for p ascending.
  void (*biassums)(const double* d, ptrdiff_t stride, int q0, int q1, int P, int n, double* bg);
  // An output tile of rows (at most mr) and w columns: the outputs o (rows
  // ldo apart) and the targets t[i] (rows' values from the tile's first
  // column): diff = t - o, d = (o * diff) * (1.0 - o) (rows ldd apart), and
  // each row's squared error going on, s[i] = fma(diff, diff, s[i]) for the
  // columns ascending.
  void (*outtile)(const double* o, ptrdiff_t ldo, const double* const* t, double* d, ptrdiff_t ldd,
                  int rows, int w, double* s);
  // Rows p .. p + rows - 1 of a block's inputs (src[i] the k values of row
  // p + i; rows at most mr, p a multiple of mr) into layer 0's forward left
  // operand (mr lanes, panels fxstride apart) and gradient right operand (nr
  // lanes, panels gxstride apart).
  void (*gatherrows)(const double* const* src, int rows, int k, int p, double* fx,
                     ptrdiff_t fxstride, double* gx, ptrdiff_t gxstride);
  // nnadapt's three sums and nnupdate over n weights (nn/adapt.h NNADAPTROWS).
  void (*adaptsums)(const double* g, const double* dw, long n, double* s);
  bool (*update)(double* g, double* w, double* dw, double* dwo, long n, double c, double eta,
                 double alpha, bool commit);
};

// The plain loops of those rows: the standard the tests hold them to.
void nnkbiassumsref(const double* d, ptrdiff_t stride, int lanes, int q0, int q1, int P, int n,
                    double* bg);
void nnkouttileref(const double* o, ptrdiff_t ldo, const double* const* t, double* d,
                   ptrdiff_t ldd, int rows, int w, double* s);

// The most doubles a register tile of any variant holds (mr x nr), so that
// an epilogue can keep a tile's values in a local array.
constexpr int NNK_TILEMAX = 256;

// Doubles of a packed operand of R rows (or columns) and L steps in w-wide panels.
inline size_t nnkpanelsize(int R, int L, int w) {
  return static_cast<size_t>((R + w - 1) / w) * static_cast<size_t>(w) * static_cast<size_t>(L);
}

// The variant in use: the fastest the processor supports, unless forced.
const NNKERNEL* nnkernel();

// The variants built into this program: "portable", then the vector ones
// ("avx2", "avx512" on x86-64), each run only where the processor has its
// instruction set (base/isa.h). Returns the variant of that name, or nullptr
// (unknown or not supported by this processor).
const NNKERNEL* nnkernelnamed(const char* name);
// The name of variant i of those built, narrowest first; nullptr past the last.
const char* nnkernelname(int i);

// Test-only switch: makes nnkernel() return the named variant (nullptr name:
// back to the automatic choice). Returns false, changing nothing, when the
// variant is unknown or this processor cannot run it.
bool nnkernelforce(const char* name);
