// The batched training engine (see engine.h for what it keeps exact).
//
// Legend: B = patterns per block, pb = patterns in the current block,
// n = units of a layer, k = its inputs, l = layer. Per block and layer:
//   forward   S (pb x n) = beff + X (pb x k) . Weff^T,  out = nnsigmoid(S)
//   gradient  G (n x k) += D^T (n x pb) . X (pb x k),  biasgrad += column sums of D
//   delta     ACC (pb x k) = D (pb x n) . Weff (n x k),  D_below = out (1 - out) ACC
// every product on packed operands (nn/kernels.h).
//
// Each operand is packed once, by the thread that computes it: a product's
// epilogue, run on each finished tile, writes the tile's values in the
// row-major block and in the panel layouts of the products that read them
// next (the forward outputs of layer l as layer l + 1's forward and gradient
// operands, the deltas of layer l as its gradient and delta operands). The
// effective weights are packed once per epoch. Every panel is shared and
// read-only while it is used, so there is no packing phase: a block takes one
// barrier after its inputs are gathered, one per layer forward and one per
// layer back.
#include "engine/engine.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "nn/forward.h"
#include "engine/kernels.h"

int nnenginethreadset = 0;
int nnengineblockset = 0;
int nnenginemodeset = 0;

namespace {

// A packed operand of the engine: panels of w lanes, `stride` doubles apart.
struct PANELS {
  double* p = nullptr;
  int w = 0;
  ptrdiff_t stride = 0;
};

struct ELAYER {
  int n, k;
  LAYER* rec;
  double* beff;     // n: bias + dbias
  PANELS bf;        // forward right operand: (i, j) = weight[j][i] + dweight[j][i]
  PANELS bd;        // layer >= 1: right operand of the delta below: (m, j) = weight[m][j] + dweight[m][j]
  PANELS fa;        // forward left operand: (p, i) = input i of pattern p (mr lanes over p)
  PANELS gb;        // gradient right operand: (p, i) = the same inputs (nr lanes over i)
  PANELS fa1, gb1;  // layer 0, more than one block: the same for odd blocks,
                    // gathered while the even one runs
  PANELS ga;        // gradient left operand: (j, p) = delta of unit j, pattern p
  PANELS da;        // layer >= 1: delta left operand: (p, j) = the same deltas
  double* weff;     // direct mode: n x k, weight + dweight
  double* out;      // B x n
  double* d;        // B x n: deltas (first the accumulators of the product above)
  double* bg;       // n: biasgrad sums
  double* lastsum;  // n: sum of the epoch's (or call's) last pattern
};

// The team's barrier. A thread that arrives early spins for a while (the
// usual wait between balanced phases is tens of microseconds, a phase lasts
// about a millisecond), then sleeps until the last one arrives: when another
// process has taken a core from one of the threads for longer, the waiting
// ones free theirs instead of keeping every core busy until it comes back.
// The spin outlasts a phase because waking a sleeping thread costs tens of
// microseconds, more on a virtual machine whose idle processors the host
// takes back. After its first 50 microseconds the spin yields the processor
// now and then, so that a thread it waits for that shares its core (more
// threads than cores, or another program's) gets to run. Release and acquire
// order make every write of a phase visible to the next.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class TEAMBAR {
 public:
  void reset(int n) {
    n_ = n;
    count_.store(0, std::memory_order_relaxed);
  }
  void wait() {
    if (n_ <= 1) return;
    const unsigned g = gen_.load(std::memory_order_acquire);
    if (count_.fetch_add(1, std::memory_order_acq_rel) == n_ - 1) {
      count_.store(0, std::memory_order_relaxed);
      gen_.store(g + 1, std::memory_order_release);
      gen_.notify_all();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto yieldfrom = start + std::chrono::microseconds(YIELDUS);
    const auto until = start + std::chrono::microseconds(SPINUS);
    for (int i = 0;; ++i) {
      if (gen_.load(std::memory_order_acquire) != g) return;
      if ((i & 63) == 63) {
        const auto t = std::chrono::steady_clock::now();
        if (t > until) break;
        if (t > yieldfrom) sched_yield();
      }
      relax();
    }
    while (gen_.load(std::memory_order_acquire) == g) gen_.wait(g, std::memory_order_acquire);
  }

 private:
  static constexpr int YIELDUS = 50, SPINUS = 5000;
  int n_ = 1;
  alignas(64) std::atomic<int> count_{0};
  alignas(64) std::atomic<unsigned> gen_{0};
};

}  // namespace

struct NNENGINE {
  NET* net;
  int count;    // patterns per epoch
  int threads;  // shares of the work: the team size asked for
  int block;    // B
  bool direct;  // small networks: plain loops on row-major arrays, no packing
  const NNKERNEL* kr;
  int nl;  // layers
  ELAYER* lay;
  int k0;      // input size
  double* x0;  // direct mode: B x k0, the block's input patterns
  double* s;   // B x max n: a layer's sums
  double* sq;  // count: each pattern's squared error
  std::vector<void*> mem;
  size_t bytes;  // of all buffers
  TEAMBAR bar;
  // Per thread, the chunks of its own range taken so far; two sets that
  // alternate by phase.
  struct alignas(64) SLOT {
    std::atomic<int> taken{0};
  };
  SLOT* next[2];
};

namespace {

void split(int n, int T, int t, int* a, int* b) {
  *a = static_cast<int>(static_cast<long>(n) * t / T);
  *b = static_cast<int>(static_cast<long>(n) * (t + 1) / T);
}

int panels(int r, int w) { return (r + w - 1) / w; }

// A zero-filled, 64-byte aligned buffer of n doubles, freed with the engine.
double* take(NNENGINE* e, size_t n, bool* ok) {
  const size_t bytes = (std::max<size_t>(n, 1) * sizeof(double) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) {
    *ok = false;
    return nullptr;
  }
  std::memset(p, 0, bytes);
  e->mem.push_back(p);
  e->bytes += bytes;
  return static_cast<double*>(p);
}

// Panels for rows 0 .. R - 1 (lanes) by L steps.
PANELS takepanels(NNENGINE* e, int R, int L, int w, bool* ok) {
  PANELS q;
  q.w = w;
  q.stride = static_cast<ptrdiff_t>(L) * w;
  q.p = take(e, nnkpanelsize(R, L, w), ok);
  return q;
}

// Writes rows i0 .. i1 - 1 by columns j0 .. j1 - 1 of a row-major block
// (src points at row i0, rows ld apart) into q whose lanes run over the rows
// (a left operand: row i, step j).
void lanesrows(const PANELS& q, int i0, int i1, int j0, int j1, const double* src, ptrdiff_t ld) {
  for (int i = i0; i < i1; ++i) {
    double* d = q.p + (i / q.w) * q.stride + i % q.w;
    const double* r = src + (i - i0) * ld;
    for (int j = j0; j < j1; ++j) d[static_cast<ptrdiff_t>(j) * q.w] = r[j];
  }
}

// The same block into q whose lanes run over the columns (a right operand,
// or a left one fed by columns: step i, lane j).
void lanescols(const PANELS& q, int i0, int i1, int j0, int j1, const double* src, ptrdiff_t ld) {
  for (int c = j0 / q.w; c * q.w < j1; ++c) {
    const int a = std::max(j0, c * q.w), z = std::min(j1, (c + 1) * q.w);
    double* base = q.p + c * q.stride - c * q.w;
    for (int i = i0; i < i1; ++i) {
      double* d = base + static_cast<ptrdiff_t>(i) * q.w;
      const double* r = src + (i - i0) * ld;
      for (int j = a; j < z; ++j) d[j] = r[j];
    }
  }
}

// Every neuron's VECTORs must be the rows of its layer's blocks.
bool laidout(const NET* net) {
  if (net == nullptr || net->n < 1) return false;
  for (int l = 0; l < net->n; ++l) {
    const LAYER* y = net->layer[l];
    if (y->n < 1 || y->k < 1) return false;
    if (l > 0 && y->k != net->layer[l - 1]->n) return false;
    for (int j = 0; j < y->n; ++j) {
      const NEURON* nr = y->neuron[j];
      const ptrdiff_t row = static_cast<ptrdiff_t>(j) * y->k;
      if (nr->weight->n != y->k || nr->weightgrad->n != y->k) return false;
      if (nr->weight->value != y->weights + row || nr->dweight->value != y->dweights + row ||
          nr->weightgrad->value != y->weightgrads + row)
        return false;
    }
  }
  return true;
}

// Threads for an epoch of about `flops` operations: one per few million, so
// a team is only formed when each thread gets enough work between barriers.
int autothreads(double flops) {
  const int most = omp_get_max_threads();
  const double per = 4e6;
  if (flops < 2 * per) return 1;
  return std::max(1, std::min(most, static_cast<int>(flops / per)));
}

// Networks whose layers are narrower than the register tiles: the direct
// loops beat packing. sizes: input, then each layer's units.
bool smallnet(const int* sizes, int nl) {
  for (int l = 0; l <= nl; ++l)
    if (sizes[l] > 8) return false;
  return true;
}

// How an engine for this shape and count runs: threads, block, direct.
struct CHOICE {
  int threads, block;
  bool direct;
};

// Bytes take() uses for n doubles.
size_t rounded(size_t n) { return (std::max<size_t>(n, 1) * sizeof(double) + 63) / 64 * 64; }

// Bytes of every buffer nnenginenew takes for this shape and choice.
size_t needbytes(const int* sizes, int nl, int count, const CHOICE& c) {
  const int B = c.block, mr = nnkernel()->mr, nr = nnkernel()->nr;
  size_t total = 0;
  int maxn = 0;
  for (int l = 0; l < nl; ++l) {
    const int n = sizes[l + 1], k = sizes[l];
    maxn = std::max(maxn, n);
    total += rounded(n);  // beff
    if (c.direct) {
      total += rounded(static_cast<size_t>(n) * k);
    } else {
      const size_t inputs = rounded(nnkpanelsize(B, k, mr)) + rounded(nnkpanelsize(k, B, nr));
      total += rounded(nnkpanelsize(n, k, nr)) + (l == 0 && count > B ? 2 : 1) * inputs +
               rounded(nnkpanelsize(n, B, mr));
      if (l > 0) total += rounded(nnkpanelsize(k, n, nr)) + rounded(nnkpanelsize(B, n, mr));
    }
    total += 2 * rounded(static_cast<size_t>(B) * n) + 2 * rounded(n);  // out, d, bg, lastsum
  }
  if (c.direct) total += rounded(static_cast<size_t>(B) * sizes[0]);
  total += rounded(static_cast<size_t>(B) * maxn) + rounded(count);
  return total;
}

// Bytes beside the buffers: the allocator's share of each buffer (at most
// 11 per layer and 3 more), the engine record, its layer records and the
// threads' work counters.
size_t overhead(int nl, const CHOICE& c) {
  constexpr size_t PERBUFFER = 64 + 32 + 4096 + 2 * sizeof(void*);
  const size_t buffers = 11 * static_cast<size_t>(nl) + 3;
  return buffers * PERBUFFER + sizeof(NNENGINE) + nl * sizeof(ELAYER) +
         2 * (static_cast<size_t>(c.threads) * sizeof(NNENGINE::SLOT) + 64) + 1024;
}

// Patterns per block. The plain loops of small networks take 256. The packed
// kernels take the whole count (2048 at most on up to 4 threads), halved
// (down to 256) while the block-sized buffers would take more than 384 MiB
// or a sixteenth of the memory the process may have. On a team of more than
// 4 threads a larger block means fewer barriers per epoch and more work
// between two of them, so that a thread slowed down by anything else on the
// machine is absorbed by the others taking its chunks. A team of up to 4
// threads gains little from that and loses when a block of a layer's widest
// operand, which a product sweeps once per column panel, leaves the shared
// cache: its blocks are also halved while that operand (block x the widest
// layer) exceeds 4 MiB.
int autoblock(const int* sizes, int nl, int count, CHOICE c, uint64_t limit) {
  if (c.direct) return std::min(count, 256);
  const uint64_t budget = std::min<uint64_t>(uint64_t{384} << 20, limit / 16);
  const int widest = *std::max_element(sizes, sizes + nl + 1);
  const bool team = c.threads > 4;
  c.block = 1;
  const size_t fixed = needbytes(sizes, nl, count, c);
  int b = team ? 32768 : 2048;
  for (; b > 256; b /= 2) {
    c.block = std::min(count, b);
    const bool cached =
        team || static_cast<uint64_t>(c.block) * widest * sizeof(double) <= (4u << 20);
    if (cached && needbytes(sizes, nl, count, c) - fixed <= budget) break;
  }
  return std::min(count, b);
}

CHOICE choose(const int* sizes, int nl, int count, uint64_t limit) {
  double weights = 0;
  for (int l = 0; l < nl; ++l) weights += static_cast<double>(sizes[l]) * sizes[l + 1];
  CHOICE c;
  c.threads = nnenginethreadset > 0 ? nnenginethreadset : autothreads(6.0 * count * weights);
  c.direct = nnenginemodeset == 2 || (nnenginemodeset == 0 && c.threads == 1 && smallnet(sizes, nl));
  if (c.direct) c.threads = 1;
  c.block = std::min(count, nnengineblockset > 0 ? nnengineblockset : autoblock(sizes, nl, count, c, limit));
  return c;
}

// Sets rows [i0, i1) x columns [j0, j1) of c (leading dimension ld) to
// v[j], or to 0.0 when v is null.
void fill(double* c, int ld, int i0, int i1, int j0, int j1, const double* v) {
  for (int i = i0; i < i1; ++i) {
    double* r = c + static_cast<ptrdiff_t>(i) * ld;
    for (int j = j0; j < j1; ++j) r[j] = v ? v[j] : 0.0;
  }
}

// Adds the deltas of pb patterns to the bias sums of the units in panel q of
// the gradient's left operand (lanes: units, steps: patterns), pattern after
// pattern. The panel is read in its stored order, one contiguous run, so
// that each thread streams its own units' deltas instead of picking a few
// of them out of every row of the row-major block. Full panels of 8 lanes
// keep their 8 sums in registers.
void biassums(const PANELS& ga, int q, int pb, int n, double* bg) {
  constexpr int W = 8;
  if (ga.w == W && (q + 1) * W <= n) {
    const double* __restrict d = ga.p + q * ga.stride;
    double acc[W];
    for (int r = 0; r < W; ++r) acc[r] = bg[q * W + r];
    for (int p = 0; p < pb; ++p)
      for (int r = 0; r < W; ++r) acc[r] = acc[r] + d[p * W + r];
    for (int r = 0; r < W; ++r) bg[q * W + r] = acc[r];
    return;
  }
  const int w = ga.w, j0 = q * w, jn = std::min(w, n - j0);
  const double* d = ga.p + q * ga.stride;
  for (int p = 0; p < pb; ++p)
    for (int r = 0; r < jn; ++r) bg[j0 + r] = bg[j0 + r] + d[p * w + r];
}

// --- Epilogues, run on each finished tile ----------------------------------

struct FWDCTX {
  const double* s;
  double* out;
  int ld;
  int lastrow;  // row whose sums the records keep, or -1
  double* lastsum;
  const PANELS* fa;  // the next layer's operands, or null
  const PANELS* gb;
  VECTOR** targets;  // output layer in training: the block's targets,
  double* d;         // its deltas
  const PANELS* ga;  // and their panels (da null without hidden layers)
  const PANELS* da;
};

void fwdepi(void* c, int i0, int i1, int j0, int j1) {
  const FWDCTX* x = static_cast<const FWDCTX*>(c);
  for (int i = i0; i < i1; ++i) {
    const double* s = x->s + static_cast<ptrdiff_t>(i) * x->ld;
    double* o = x->out + static_cast<ptrdiff_t>(i) * x->ld;
    for (int j = j0; j < j1; ++j) o[j] = nnsigmoid(s[j]);
  }
  if (x->lastrow >= i0 && x->lastrow < i1)
    for (int j = j0; j < j1; ++j) x->lastsum[j] = x->s[static_cast<ptrdiff_t>(x->lastrow) * x->ld + j];
  if (x->fa) {
    const double* o = x->out + static_cast<ptrdiff_t>(i0) * x->ld;
    lanesrows(*x->fa, i0, i1, j0, j1, o, x->ld);
    lanescols(*x->gb, i0, i1, j0, j1, o, x->ld);
  }
  if (x->d) {
    for (int i = i0; i < i1; ++i) {
      const double* tv = x->targets[i]->value;
      const double* o = x->out + static_cast<ptrdiff_t>(i) * x->ld;
      double* d = x->d + static_cast<ptrdiff_t>(i) * x->ld;
      for (int j = j0; j < j1; ++j) {
        const double diff = tv[j] - o[j];
        d[j] = (o[j] * diff) * (1.0 - o[j]);
      }
    }
    const double* d = x->d + static_cast<ptrdiff_t>(i0) * x->ld;
    lanescols(*x->ga, i0, i1, j0, j1, d, x->ld);
    if (x->da) lanesrows(*x->da, i0, i1, j0, j1, d, x->ld);
  }
}

struct DELCTX {
  double* d;  // holds acc on entry, delta on return
  const double* out;
  int ld;
  const PANELS* ga;  // the deltas' panels (da null for layer 0)
  const PANELS* da;
};

void delepi(void* c, int i0, int i1, int j0, int j1) {
  const DELCTX* x = static_cast<const DELCTX*>(c);
  for (int i = i0; i < i1; ++i) {
    double* d = x->d + static_cast<ptrdiff_t>(i) * x->ld;
    const double* o = x->out + static_cast<ptrdiff_t>(i) * x->ld;
    for (int j = j0; j < j1; ++j) d[j] = (o[j] * (1.0 - o[j])) * d[j];
  }
  const double* d = x->d + static_cast<ptrdiff_t>(i0) * x->ld;
  if (x->ga) lanescols(*x->ga, i0, i1, j0, j1, d, x->ld);
  if (x->da) lanesrows(*x->da, i0, i1, j0, j1, d, x->ld);
}

// Runs product g on one rectangle of tiles, first filled from v (or with
// 0.0 when v is null) if init is set.
void product(const NNKERNEL* kr, const NNKGEMM& g, const NNKRECT& r, bool init, const double* v) {
  if (init)
    fill(g.c, g.ldc, std::min(g.m, r.ia * kr->mr), std::min(g.m, r.ib * kr->mr),
         std::min(g.n, r.ja * kr->nr), std::min(g.n, r.jb * kr->nr), v);
  kr->gemm(&g, r.ia, r.ib, r.ja, r.jb);
}

// --- One call's work, run by every thread of the team ------------------------

void body(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train) {
  // The work is cut into e->threads shares; a smaller team than asked for
  // (the runtime may give one) takes several shares each, in turn.
  const int T = e->threads;
  const int team = omp_get_num_threads(), me = omp_get_thread_num();
#pragma omp single
  {
    e->bar.reset(team);  // the single's own barrier publishes these
    for (int t = 0; t < T; ++t) {
      e->next[0][t].taken.store(0, std::memory_order_relaxed);
      e->next[1][t].taken.store(0, std::memory_order_relaxed);
    }
  }
  // Statically split work: share t of T for every t this thread takes.
  auto shares = [&](auto&& work) {
    for (int t = me; t < T; t += team) work(t);
  };
  // Chunks 0 .. n - 1 of a phase: each thread has an even, contiguous range
  // of them (neighbouring tiles, for its caches) and takes those first, then
  // helps with the others' ranges, so that a thread slowed down by anything
  // does fewer. Each chunk is taken once, by one thread. Phase ph counts in
  // next[ph & 1]; at its end each thread zeroes its own counter of the other
  // set for phase ph + 1, which nobody touches before the barrier.
  int ph = 0;
  auto take = [&](int n, auto&& work) {
    NNENGINE::SLOT* c = e->next[ph & 1];
    for (int v = 0; v < team; ++v) {
      const int o = (me + v) % team;
      const int q0 = static_cast<int>(static_cast<long>(n) * o / team);
      const int len = static_cast<int>(static_cast<long>(n) * (o + 1) / team) - q0;
      for (int i; (i = c[o].taken.fetch_add(1, std::memory_order_relaxed)) < len;) work(q0 + i);
    }
  };
  auto sync = [&] {
    e->next[(ph + 1) & 1][me].taken.store(0, std::memory_order_relaxed);
    e->bar.wait();
    ++ph;
  };
  const NNKERNEL* kr = e->kr;
  const int mr = kr->mr, nr = kr->nr;
  const int L = e->nl;

  // Effective weights, once per call: weight + dweight, bias + dbias; part t
  // of `of` of every layer's panels and units.
  auto effective = [&](int t, int of) {
    int a, z;
    for (int l = 0; l < L; ++l) {
      ELAYER& y = e->lay[l];
      const double* w = y.rec->weights;
      const double* dw = y.rec->dweights;
      split(panels(y.n, nr), of, t, &a, &z);
      kr->packright2(y.n, y.k, w, dw, 1, y.k, y.bf.p + a * y.bf.stride, a, z);
      if (l > 0) {
        split(panels(y.k, nr), of, t, &a, &z);
        kr->packright2(y.k, y.n, w, dw, y.k, 1, y.bd.p + a * y.bd.stride, a, z);
      }
      split(y.n, of, t, &a, &z);
      for (int j = a; j < z; ++j) {
        const NEURON* nu = y.rec->neuron[j];
        y.beff[j] = nu->bias + nu->dbias;
        y.bg[j] = 0.0;
      }
    }
  };

  const int B = e->block;
  const int nblocks = (count + B - 1) / B;
  // Block b's inputs into layer 0's two operands (one set for even blocks,
  // one for odd ones), part t of `of` of its row panels.
  auto gather = [&](int b, int t, int of) {
    const ELAYER& y = e->lay[0];
    const PANELS& fa = b & 1 ? y.fa1 : y.fa;
    const PANELS& gb = b & 1 ? y.gb1 : y.gb;
    const int p0 = b * B, pb = std::min(B, count - p0);
    int a, z;
    split(panels(pb, mr), of, t, &a, &z);
    for (int p = a * mr; p < std::min(pb, z * mr); ++p) {
      const double* v = inputs[p0 + p]->value;
      lanesrows(fa, p, p + 1, 0, y.k, v, y.k);
      lanescols(gb, p, p + 1, 0, y.k, v, y.k);
    }
  };
  // The effective weights and the first block's inputs in chunks that any
  // thread may take; later blocks are gathered beside the products of the
  // block before.
  const int parts = 6 * T;
  take(parts, [&](int i) {
    effective(i, parts);
    gather(0, i, parts);
  });
  sync();

  for (int blk = 0; blk < nblocks; ++blk) {
    const int p0 = blk * B;
    const int pb = std::min(B, count - p0);
    const int lastrow = blk == nblocks - 1 ? pb - 1 : -1;

    // Forward, layer 0 up.
    for (int l = 0; l < L; ++l) {
      ELAYER& y = e->lay[l];
      FWDCTX ctx{e->s, y.out, y.n, lastrow, y.lastsum, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr};
      if (l < L - 1) {
        ctx.fa = &e->lay[l + 1].fa;
        ctx.gb = &e->lay[l + 1].gb;
      } else if (train) {
        ctx.targets = targets + p0;
        ctx.d = y.d;
        ctx.ga = &y.ga;
        ctx.da = l > 0 ? &y.da : nullptr;
      }
      const PANELS& fa = l == 0 && (blk & 1) ? y.fa1 : y.fa;
      const NNKGEMM g{pb, y.n, y.k, 0, y.k, fa.p, y.bf.p, e->s, y.n, false, &fwdepi, &ctx};
      const NNKCHUNKS c = nnkchunks(panels(pb, mr), panels(y.n, nr), T, mr, nr);
      take(c.count, [&](int i) { product(kr, g, nnkchunk(c, i), true, y.beff); });
      sync();
    }
    if (!train) continue;

    // Back-propagation, output layer down: the gradient of layer l and the
    // deltas of layer l - 1, both from the deltas of layer l.
    for (int l = L - 1; l >= 0; --l) {
      ELAYER& y = e->lay[l];
      shares([&](int t) {
        int a, z;
        if (l == L - 1) {  // each pattern's squared error, summed in order after the call
          split(pb, T, t, &a, &z);
          for (int p = a; p < z; ++p) {
            const double* tv = targets[p0 + p]->value;
            const double* out = y.out + static_cast<ptrdiff_t>(p) * y.n;
            double s = 0.0;
            for (int j = 0; j < y.n; ++j) {
              const double diff = tv[j] - out[j];
              s = diff * diff + s;
            }
            e->sq[p0 + p] = s;
          }
        }
        if (l == 0 && blk + 1 < nblocks) gather(blk + 1, t, T);  // into the other set
        split(panels(y.n, mr), T, t, &a, &z);  // the bias sums, by panels of units
        for (int q = a; q < z; ++q) biassums(y.ga, q, pb, y.n, y.bg);
      });
      const PANELS& gb = l == 0 && (blk & 1) ? y.gb1 : y.gb;
      const NNKGEMM gg{y.n, y.k, B, 0, pb, y.ga.p, gb.p, y.rec->weightgrads, y.k, true,
                       nullptr, nullptr};
      const NNKCHUNKS cg = nnkchunks(panels(y.n, mr), panels(y.k, nr), T, mr, nr);
      if (l == 0) {
        take(cg.count, [&](int i) { product(kr, gg, nnkchunk(cg, i), blk == 0, nullptr); });
      } else {
        ELAYER& w = e->lay[l - 1];
        DELCTX ctx{w.d, w.out, w.n, &w.ga, l - 1 > 0 ? &w.da : nullptr};
        const NNKGEMM gd{pb, w.n, y.n, 0, y.n, y.da.p, y.bd.p, w.d, w.n, false, &delepi, &ctx};
        const NNKCHUNKS cd = nnkchunks(panels(pb, mr), panels(w.n, nr), T, mr, nr);
        take(cg.count + cd.count, [&](int i) {
          if (i < cg.count)
            product(kr, gg, nnkchunk(cg, i), blk == 0, nullptr);
          else
            product(kr, gd, nnkchunk(cd, i - cg.count), true, nullptr);
        });
      }
      sync();
    }
  }
}

// Small networks on one thread: the plain reference kernels of nn/kernels.h
// on row-major arrays; packing and tiles would cost more than they save.
void direct(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train, double* total) {
  const int L = e->nl;
  for (int l = 0; l < L; ++l) {
    ELAYER& y = e->lay[l];
    const double* w = y.rec->weights;
    const double* dw = y.rec->dweights;
    const ptrdiff_t nk = static_cast<ptrdiff_t>(y.n) * y.k;
    for (ptrdiff_t i = 0; i < nk; ++i) y.weff[i] = w[i] + dw[i];
    for (int j = 0; j < y.n; ++j) {
      const NEURON* nu = y.rec->neuron[j];
      y.beff[j] = nu->bias + nu->dbias;
      y.bg[j] = 0.0;
    }
  }
  const int B = e->block;
  for (int p0 = 0; p0 < count; p0 += B) {
    const int pb = std::min(B, count - p0);
    for (int p = 0; p < pb; ++p)
      std::memcpy(e->x0 + static_cast<ptrdiff_t>(p) * e->k0, inputs[p0 + p]->value,
                  sizeof(double) * e->k0);
    for (int l = 0; l < L; ++l) {
      ELAYER& y = e->lay[l];
      const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
      nnkforwardref(pb, y.n, y.k, x, y.k, y.weff, y.k, y.beff, e->s, y.n, nullptr);
      FWDCTX ctx{e->s, y.out, y.n, p0 + pb == count ? pb - 1 : -1, y.lastsum, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr};
      fwdepi(&ctx, 0, pb, 0, y.n);
    }
    if (!train) continue;
    ELAYER& o = e->lay[L - 1];
    for (int p = 0; p < pb; ++p) {
      const double* tv = targets[p0 + p]->value;
      const double* out = o.out + static_cast<ptrdiff_t>(p) * o.n;
      double* d = o.d + static_cast<ptrdiff_t>(p) * o.n;
      double s = 0.0;
      for (int j = 0; j < o.n; ++j) {
        const double diff = tv[j] - out[j];
        d[j] = (out[j] * diff) * (1.0 - out[j]);
        s = diff * diff + s;
      }
      *total = s + *total;
    }
    for (int l = L - 1; l >= 0; --l) {
      ELAYER& y = e->lay[l];
      const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
      double* G = y.rec->weightgrads;
      if (p0 == 0) fill(G, y.k, 0, y.n, 0, y.k, nullptr);
      nnkgradref(pb, y.n, y.k, y.d, y.n, x, y.k, G, y.k, y.bg, nullptr);
      if (l > 0) {
        ELAYER& w = e->lay[l - 1];
        nnkdeltaref(pb, w.n, y.n, y.d, y.n, y.weff, y.k, w.d, w.n, nullptr);
        DELCTX ctx{w.d, w.out, w.n, nullptr, nullptr};
        delepi(&ctx, 0, pb, 0, w.n);
      }
    }
  }
}

void run(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train, double* total) {
  if (e->direct) {
    direct(e, inputs, targets, count, train, total);
    return;
  }
  if (e->threads > 1) {
#pragma omp parallel num_threads(e->threads)
    body(e, inputs, targets, count, train);
  } else {
    body(e, inputs, targets, count, train);
  }
  if (train)
    for (int p = 0; p < count; ++p) *total = e->sq[p] + *total;  // in pattern order
}

// The records keep the last pattern's values, as after the reference loop.
void keeplast(NNENGINE* e, int count, bool train) {
  const int last = (count - 1) % e->block;
  for (int l = 0; l < e->nl; ++l) {
    const ELAYER& y = e->lay[l];
    const ptrdiff_t row = static_cast<ptrdiff_t>(last) * y.n;
    for (int j = 0; j < y.n; ++j) {
      NEURON* nu = y.rec->neuron[j];
      nu->sum = y.lastsum[j];
      nu->out = y.out[row + j];
      if (train) {
        nu->delta = y.d[row + j];
        nu->biasgrad = y.bg[j];
      }
    }
  }
}

}  // namespace

NNENGINE* nnenginenew(NET* net, int count, uint64_t memlimit) {
  if (count < 1 || !laidout(net)) return nullptr;
  NNENGINE* e = new (std::nothrow) NNENGINE{};
  if (e == nullptr) return nullptr;
  e->net = net;
  e->count = count;
  e->kr = nnkernel();
  e->nl = net->n;
  e->k0 = net->layer[0]->k;
  std::vector<int> sizes{e->k0};
  int maxn = 0;
  for (int l = 0; l < net->n; ++l) {
    sizes.push_back(net->layer[l]->n);
    maxn = std::max<int>(maxn, net->layer[l]->n);
  }
  const CHOICE c = choose(sizes.data(), e->nl, count, memlimit);
  e->threads = c.threads;
  e->block = c.block;
  e->direct = c.direct;
  const int B = e->block, mr = e->kr->mr, nr = e->kr->nr;

  bool ok = true;
  e->lay = new (std::nothrow) ELAYER[e->nl]{};
  if (e->lay == nullptr) {
    delete e;
    return nullptr;
  }
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    y.rec = net->layer[l];
    y.n = y.rec->n;
    y.k = y.rec->k;
    y.beff = take(e, y.n, &ok);
    if (e->direct) {
      y.weff = take(e, static_cast<size_t>(y.n) * y.k, &ok);
    } else {
      y.bf = takepanels(e, y.n, y.k, nr, &ok);
      y.fa = takepanels(e, B, y.k, mr, &ok);
      y.gb = takepanels(e, y.k, B, nr, &ok);
      if (l == 0 && count > B) {  // a second set only where there is a second block
        y.fa1 = takepanels(e, B, y.k, mr, &ok);
        y.gb1 = takepanels(e, y.k, B, nr, &ok);
      }
      y.ga = takepanels(e, y.n, B, mr, &ok);
      if (l > 0) {
        y.bd = takepanels(e, y.k, y.n, nr, &ok);
        y.da = takepanels(e, B, y.n, mr, &ok);
      }
    }
    y.out = take(e, static_cast<size_t>(B) * y.n, &ok);
    y.d = take(e, static_cast<size_t>(B) * y.n, &ok);
    y.bg = take(e, y.n, &ok);
    y.lastsum = take(e, y.n, &ok);
  }
  if (e->direct) e->x0 = take(e, static_cast<size_t>(B) * e->k0, &ok);
  e->s = take(e, static_cast<size_t>(B) * maxn, &ok);
  e->sq = take(e, count, &ok);
  for (auto& set : e->next) {
    set = new (std::nothrow) NNENGINE::SLOT[e->threads];
    if (set == nullptr) ok = false;
  }
  if (!ok) {
    nnenginefree(e);
    return nullptr;
  }
  return e;
}

void nnenginefree(NNENGINE* e) {
  if (e == nullptr) return;
  for (void* p : e->mem) std::free(p);
  delete[] e->lay;
  for (auto* set : e->next) delete[] set;
  delete e;
}

size_t nnengineneed(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                    int count, uint64_t memlimit) {
  if (nlayers < 1 || count < 1 || ninput < 1 || noutput < 1) return 0;
  std::vector<int> sizes{ninput};
  for (int l = 0; l < nlayers - 1; ++l) {
    if (hidden[l] < 1) return 0;
    sizes.push_back(hidden[l]);
  }
  sizes.push_back(noutput);
  const CHOICE c = choose(sizes.data(), nlayers, count, memlimit);
  return needbytes(sizes.data(), nlayers, count, c) + overhead(nlayers, c);
}

size_t nnenginebytes(const NNENGINE* e) {
  return e->bytes + overhead(e->nl, CHOICE{e->threads, e->block, e->direct});
}

int nnenginethreads(const NNENGINE* e) { return e->threads; }
int nnengineblock(const NNENGINE* e) { return e->block; }

double nnengineepoch(NNENGINE* e, VECTOR** inputs, VECTOR** targets) {
  double total = 0.0;
  run(e, inputs, targets, e->count, true, &total);
  keeplast(e, e->count, true);
  return total;
}

const double* nnengineforward(NNENGINE* e, VECTOR** inputs, int n) {
  run(e, inputs, nullptr, n, false, nullptr);
  keeplast(e, n, false);
  return e->lay[e->nl - 1].out;
}

void nnenginesetout(NET* net, const double* row) {
  LAYER* o = net->layer[net->n - 1];
  for (int j = 0; j < o->n; ++j) o->neuron[j]->out = row[j];
}
