// The batched training engine (see engine.h for what it keeps exact).
//
// Legend: B = patterns per block, pb = patterns in the current block,
// n = units of a layer, k = its inputs. Per block and layer the work is
//   forward   S (pb x n) = beff + X (pb x k) . Weff^T, out = nnsigmoid(S)
//   gradient  G (n x k) += D^T (n x pb) . X (pb x k), biasgrad += column sums of D
//   delta     ACC (pb x k) = D (pb x n) . Weff (n x k), D_below = out' * ACC
// with every product on the packed operands of nn/kernels.h. Each phase
// splits its outputs among the threads and ends at a barrier; a phase only
// reads what earlier phases finished.
#include "nn/engine.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "nn/forward.h"
#include "nn/kernels.h"
#include "nn/train.h"

int nnenginethreadset = 0;
int nnengineblockset = 0;
int nnenginemodeset = 0;
bool nnenginereference = false;

namespace {

struct ELAYER {
  int n, k;
  LAYER* rec;
  double* beff;     // n: bias + dbias
  double* bf;       // forward right operand: (i, j) = weight[j][i] + dweight[j][i]
  double* bd;       // layer >= 1: right operand of the delta below: (m, j) = weight[m][j] + dweight[m][j]
  double* weff;     // direct mode: n x k, weight + dweight
  double* out;      // B x n
  double* d;        // B x n: deltas, first the accumulators of the layer above's product
  double* bg;       // n: biasgrad sums
  double* lastsum;  // n: sum of the epoch's (or call's) last pattern
};

}  // namespace

struct NNENGINE {
  NET* net;
  int count;    // patterns per epoch
  int threads;  // team size
  int block;    // B
  bool direct;  // small networks: plain loops on row-major arrays, no packing
  const NNKERNEL* kr;
  int nl;  // layers
  ELAYER* lay;
  int k0;      // input size
  double* x0;  // B x k0: the block's input patterns
  double* s;   // B x max n: a layer's sums
  double* pa;  // left operand of the forward and the delta products
  double* pga;  // left operand of the gradient (D^T)
  double* pgb;  // right operand of the gradient (X)
  double* sq;   // B: per-pattern squared error
  std::vector<void*> mem;
};

namespace {

void split(int n, int T, int t, int* a, int* b) {
  *a = static_cast<int>(static_cast<long>(n) * t / T);
  *b = static_cast<int>(static_cast<long>(n) * (t + 1) / T);
}

int panels(int r, int w) { return (r + w - 1) / w; }

double* take(NNENGINE* e, size_t n, bool* ok) {
  const size_t bytes = (std::max<size_t>(n, 1) * sizeof(double) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) {
    *ok = false;
    return nullptr;
  }
  e->mem.push_back(p);
  return static_cast<double*>(p);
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
// loops beat packing.
bool smallnet(const NET* net) {
  for (int l = 0; l < net->n; ++l)
    if (net->layer[l]->n > 8 || net->layer[l]->k > 8) return false;
  return true;
}

int autoblock(const NET* net, int count) {
  (void)net;
  return std::min(count, 256);
}

// --- Epilogues, run on each finished tile ----------------------------------

struct FWDCTX {
  const double* s;
  double* out;
  int ld;
  int lastrow;  // row whose sums the records keep, or -1
  double* lastsum;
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
}

struct DELCTX {
  double* d;  // holds acc on entry, delta on return
  const double* out;
  int ld;
};

void delepi(void* c, int i0, int i1, int j0, int j1) {
  const DELCTX* x = static_cast<const DELCTX*>(c);
  for (int i = i0; i < i1; ++i) {
    double* d = x->d + static_cast<ptrdiff_t>(i) * x->ld;
    const double* o = x->out + static_cast<ptrdiff_t>(i) * x->ld;
    for (int j = j0; j < j1; ++j) d[j] = (o[j] * (1.0 - o[j])) * d[j];
  }
}

// Sets rows [i0, i1) x columns [j0, j1) of c (leading dimension ld) to
// v[j], or to 0.0 when v is null.
void fill(double* c, int ld, int i0, int i1, int j0, int j1, const double* v) {
  for (int i = i0; i < i1; ++i) {
    double* r = c + static_cast<ptrdiff_t>(i) * ld;
    for (int j = j0; j < j1; ++j) r[j] = v ? v[j] : 0.0;
  }
}

// The region of an m x n product that thread t of T owns, in elements.
struct REGION {
  int ia, ib, ja, jb;  // panels
  int i0, i1, j0, j1;  // elements
};

REGION region(const NNKERNEL* kr, int m, int n, int T, int t) {
  REGION r;
  nnkgrid(panels(m, kr->mr), panels(n, kr->nr), T, t, &r.ia, &r.ib, &r.ja, &r.jb);
  r.i0 = std::min(m, r.ia * kr->mr);
  r.i1 = std::min(m, r.ib * kr->mr);
  r.j0 = std::min(n, r.ja * kr->nr);
  r.j1 = std::min(n, r.jb * kr->nr);
  return r;
}

// --- One call's work, run by every thread of the team ------------------------

void body(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train, double* total) {
  const int T = omp_get_num_threads(), t = omp_get_thread_num();
  const NNKERNEL* kr = e->kr;
  const int mr = kr->mr, nr = kr->nr;
  const int L = e->nl;
  int a, z;

  // Effective weights, once per call: weight + dweight, bias + dbias.
  for (int l = 0; l < L; ++l) {
    ELAYER& y = e->lay[l];
    const double* w = y.rec->weights;
    const double* dw = y.rec->dweights;
    split(panels(y.n, nr), T, t, &a, &z);
    kr->packright2(y.n, y.k, w, dw, 1, y.k, y.bf, a, z);
    if (l > 0) {
      split(panels(y.k, nr), T, t, &a, &z);
      kr->packright2(y.k, y.n, w, dw, y.k, 1, y.bd, a, z);
    }
    split(y.n, T, t, &a, &z);
    for (int j = a; j < z; ++j) {
      const NEURON* nu = y.rec->neuron[j];
      y.beff[j] = nu->bias + nu->dbias;
      y.bg[j] = 0.0;
    }
  }
#pragma omp barrier

  const int B = e->block;
  const int nblocks = (count + B - 1) / B;
  for (int blk = 0; blk < nblocks; ++blk) {
    const int p0 = blk * B;
    const int pb = std::min(B, count - p0);
    const int lastrow = blk == nblocks - 1 ? pb - 1 : -1;

    split(pb, T, t, &a, &z);
    for (int p = a; p < z; ++p)
      std::memcpy(e->x0 + static_cast<ptrdiff_t>(p) * e->k0, inputs[p0 + p]->value,
                  sizeof(double) * e->k0);
#pragma omp barrier

    // Forward, layer 0 up.
    for (int l = 0; l < L; ++l) {
      ELAYER& y = e->lay[l];
      const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
      split(panels(pb, mr), T, t, &a, &z);
      kr->packleft(pb, y.k, x, y.k, 1, e->pa, a, z);
#pragma omp barrier
      const REGION r = region(kr, pb, y.n, T, t);
      fill(e->s, y.n, r.i0, r.i1, r.j0, r.j1, y.beff);
      FWDCTX ctx{e->s, y.out, y.n, lastrow, y.lastsum};
      const NNKGEMM g{pb, y.n, y.k, 0, y.k, e->pa, y.bf, e->s, y.n, false, &fwdepi, &ctx};
      kr->gemm(&g, r.ia, r.ib, r.ja, r.jb);
#pragma omp barrier
    }
    if (!train) continue;

    // Output deltas and each pattern's squared error.
    {
      ELAYER& o = e->lay[L - 1];
      split(pb, T, t, &a, &z);
      for (int p = a; p < z; ++p) {
        const double* tv = targets[p0 + p]->value;
        const double* out = o.out + static_cast<ptrdiff_t>(p) * o.n;
        double* d = o.d + static_cast<ptrdiff_t>(p) * o.n;
        double s = 0.0;
        for (int j = 0; j < o.n; ++j) {
          const double diff = tv[j] - out[j];
          d[j] = (out[j] * diff) * (1.0 - out[j]);
          s = diff * diff + s;
        }
        e->sq[p] = s;
      }
    }
#pragma omp barrier
    if (t == 0)  // in pattern order; sq is next written after several barriers
      for (int p = 0; p < pb; ++p) *total = e->sq[p] + *total;

    // Back-propagation, output layer down.
    for (int l = L - 1; l >= 0; --l) {
      ELAYER& y = e->lay[l];
      const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
      split(panels(y.n, mr), T, t, &a, &z);
      kr->packleft(y.n, pb, y.d, 1, y.n, e->pga, a, z);  // (j, p) = d[p][j]
      split(panels(y.k, nr), T, t, &a, &z);
      kr->packright(y.k, pb, x, y.k, 1, e->pgb, a, z);  // (p, i) = x[p][i]
      if (l > 0) {
        split(panels(pb, mr), T, t, &a, &z);
        kr->packleft(pb, y.n, y.d, y.n, 1, e->pa, a, z);  // (p, m) = d[p][m]
      }
#pragma omp barrier
      {
        double* G = y.rec->weightgrads;
        const REGION r = region(kr, y.n, y.k, T, t);
        if (blk == 0) fill(G, y.k, r.i0, r.i1, r.j0, r.j1, nullptr);
        const NNKGEMM g{y.n, y.k, pb, 0, pb, e->pga, e->pgb, G, y.k, true, nullptr, nullptr};
        kr->gemm(&g, r.ia, r.ib, r.ja, r.jb);
        if (r.ja == 0 && r.i0 < r.i1)  // one owner per unit: the first column of the grid
          for (int p = 0; p < pb; ++p) {
            const double* d = y.d + static_cast<ptrdiff_t>(p) * y.n;
            for (int j = r.i0; j < r.i1; ++j) y.bg[j] = y.bg[j] + d[j];
          }
      }
      if (l > 0) {
        ELAYER& w = e->lay[l - 1];
        const REGION r = region(kr, pb, w.n, T, t);
        fill(w.d, w.n, r.i0, r.i1, r.j0, r.j1, nullptr);
        DELCTX ctx{w.d, w.out, w.n};
        const NNKGEMM g{pb, w.n, y.n, 0, y.n, e->pa, y.bd, w.d, w.n, false, &delepi, &ctx};
        kr->gemm(&g, r.ia, r.ib, r.ja, r.jb);
      }
#pragma omp barrier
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
      FWDCTX ctx{e->s, y.out, y.n, p0 + pb == count ? pb - 1 : -1, y.lastsum};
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
        DELCTX ctx{w.d, w.out, w.n};
        delepi(&ctx, 0, pb, 0, w.n);
      }
    }
  }
}

void run(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train, double* total) {
  if (e->direct) {
    direct(e, inputs, targets, count, train, total);
  } else if (e->threads > 1) {
#pragma omp parallel num_threads(e->threads)
    body(e, inputs, targets, count, train, total);
  } else {
    body(e, inputs, targets, count, train, total);
  }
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

NNENGINE* nnenginenew(NET* net, int count) {
  if (count < 1 || !laidout(net)) return nullptr;
  NNENGINE* e = new (std::nothrow) NNENGINE{};
  if (e == nullptr) return nullptr;
  e->net = net;
  e->count = count;
  e->kr = nnkernel();
  e->nl = net->n;
  e->k0 = net->layer[0]->k;
  double weights = 0;
  int maxn = 0;
  for (int l = 0; l < net->n; ++l) {
    weights += static_cast<double>(net->layer[l]->n) * net->layer[l]->k;
    maxn = std::max<int>(maxn, net->layer[l]->n);
  }
  e->threads = nnenginethreadset > 0 ? nnenginethreadset : autothreads(6.0 * count * weights);
  e->block = std::min(count, nnengineblockset > 0 ? nnengineblockset : autoblock(net, count));
  e->direct = nnenginemodeset == 2 ||
              (nnenginemodeset == 0 && e->threads == 1 && smallnet(net));
  if (e->direct) e->threads = 1;
  const int B = e->block, mr = e->kr->mr, nr = e->kr->nr;

  bool ok = true;
  e->lay = new (std::nothrow) ELAYER[e->nl];
  if (e->lay == nullptr) {
    delete e;
    return nullptr;
  }
  size_t pa = 0, pga = 0, pgb = 0;
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    y.rec = net->layer[l];
    y.n = y.rec->n;
    y.k = y.rec->k;
    y.beff = take(e, y.n, &ok);
    if (e->direct) {
      y.weff = take(e, static_cast<size_t>(y.n) * y.k, &ok);
      y.bf = y.bd = nullptr;
    } else {
      y.weff = nullptr;
      y.bf = take(e, nnkpanelsize(y.n, y.k, nr), &ok);
      y.bd = l > 0 ? take(e, nnkpanelsize(y.k, y.n, nr), &ok) : nullptr;
    }
    y.out = take(e, static_cast<size_t>(B) * y.n, &ok);
    y.d = take(e, static_cast<size_t>(B) * y.n, &ok);
    y.bg = take(e, y.n, &ok);
    y.lastsum = take(e, y.n, &ok);
    pa = std::max({pa, nnkpanelsize(B, y.k, mr), nnkpanelsize(B, y.n, mr)});
    pga = std::max(pga, nnkpanelsize(y.n, B, mr));
    pgb = std::max(pgb, nnkpanelsize(y.k, B, nr));
  }
  e->x0 = take(e, static_cast<size_t>(B) * e->k0, &ok);
  e->s = take(e, static_cast<size_t>(B) * maxn, &ok);
  e->pa = take(e, pa, &ok);
  e->pga = take(e, pga, &ok);
  e->pgb = take(e, pgb, &ok);
  e->sq = take(e, B, &ok);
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
  delete e;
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

namespace {
int loopthreads = 0;
}  // namespace

int nnengineloopthreads() { return loopthreads; }

double nnengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count) {
  struct KEY {
    NET* net;
    int count, threads, block, mode;
    const NNKERNEL* kr;
    bool operator==(const KEY&) const = default;
  };
  static NNENGINE* engine = nullptr;
  static KEY made{};
  static bool failed = false;
  loopthreads = 0;
  if (nnenginereference) return nnepochref(net, inputs, targets, count);
  const KEY key{net, count, nnenginethreadset, nnengineblockset, nnenginemodeset, nnkernel()};
  if (!(key == made)) {
    nnenginefree(engine);
    engine = nnenginenew(net, count);
    failed = engine == nullptr;
    made = key;
  }
  if (failed) return nnepochref(net, inputs, targets, count);
  loopthreads = engine->threads;
  return nnengineepoch(engine, inputs, targets);
}
