// The batched engine's construction and sizing, and its calls (see engine.h
// for what it keeps exact; epoch.cpp holds the pattern loop itself).
#include "engine/engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/engine_impl.h"
#include "engine/kernels.h"
#include "engine/cpus.h"
#include "engine/pool.h"

int nnenginethreadset = 0;
int nnengineblockset = 0;
int nnenginemodeset = 0;
double nnenginejoinset = 0;

namespace {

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
// a team is only formed when each thread gets enough work between barriers,
// and never more than the process may use (engine/pool.h).
int autothreads(double flops) {
  const int most = nnthreadsmax();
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

// Bytes allocbuf takes for n doubles: whole 64-byte lines, at least one.
size_t rounded(size_t n) { return (std::max<size_t>(n, 1) * sizeof(double) + 63) / 64 * 64; }

// One buffer of an engine: n doubles (0: the engine has none), and for a
// packed operand the lanes of its panels and the doubles from one panel to
// the next.
struct SLOT {
  size_t n = 0;
  int lanes = 0;
  ptrdiff_t stride = 0;
};

// Every buffer of one layer, named as ELAYER's fields.
struct LAYERPLAN {
#define ENGINE_SLOT(type, name) SLOT name;
  ELAYER_BUFFERS(ENGINE_SLOT)
};

// Every buffer of an engine for one shape and choice: nnenginenew allocates
// these and nnengineneed counts them, so the two cannot disagree.
struct PLAN {
  std::vector<LAYERPLAN> lay;
  NNENGINE_BUFFERS(ENGINE_SLOT)  // NNENGINE's own
#undef ENGINE_SLOT
  size_t bytes = 0;  // of all of them, each rounded as allocbuf rounds it
  int buffers = 0;   // how many there are (slots of none left out)
};

SLOT flat(size_t n) { return SLOT{n, 0, 0}; }

// Panels for rows 0 .. R - 1 (lanes) by L steps.
SLOT panels(int R, int L, int lanes) {
  return SLOT{nnkpanelsize(R, L, lanes), lanes, static_cast<ptrdiff_t>(L) * lanes};
}

// A slot into the plan's totals.
void tally(PLAN* p, const SLOT& q) {
  if (q.n == 0) return;
  p->bytes += rounded(q.n);
  ++p->buffers;
}

// The buffers of layer l: n units of k inputs each, B patterns per block.
LAYERPLAN planlayer(int l, int nl, int n, int k, int count, const CHOICE& c, const NNKERNEL* kr) {
  const int B = c.block, mr = kr->mr, nr = kr->nr;
  LAYERPLAN y;
  y.beff = flat(n);
  if (c.direct) {
    y.weff = flat(static_cast<size_t>(n) * k);
  } else {
    y.fwdw = panels(n, k, nr);
    y.fwdx = panels(B, k, mr);
    y.gradx = panels(k, B, nr);
    if (l == 0 && count > B) {  // a second set only where there is a second block
      y.fwdx2 = panels(B, k, mr);
      y.gradx2 = panels(k, B, nr);
    }
    y.gradd = panels(n, B, mr);
    if (l > 0) {
      y.delw = panels(k, n, nr);
      y.deld = panels(B, n, mr);
    }
  }
  if (c.direct || l == nl - 1) {
    y.out = flat(static_cast<size_t>(B) * n);
    y.d = flat(static_cast<size_t>(B) * n);
  }
  y.bg = flat(n);
  y.lastsum = flat(n);
  y.lastout = flat(n);
  y.lastdelta = flat(n);
  return y;
}

// The plan for this shape (sizes: input, then each layer's units), count
// and choice, on the kernel variant kr; its totals over every buffer of the
// lists.
PLAN plan(const int* sizes, int nl, int count, const CHOICE& c, const NNKERNEL* kr) {
  PLAN p;
  for (int l = 0; l < nl; ++l) p.lay.push_back(planlayer(l, nl, sizes[l + 1], sizes[l], count, c, kr));
  if (c.direct) p.x0 = flat(static_cast<size_t>(c.block) * sizes[0]);
  p.s = flat(static_cast<size_t>(c.block) * *std::max_element(sizes + 1, sizes + nl + 1));
  p.sq = flat(count);
#define ENGINE_TALLY(type, name) tally(&p, y.name);
  for (const LAYERPLAN& y : p.lay) {
    ELAYER_BUFFERS(ENGINE_TALLY)
  }
  {
    const PLAN& y = p;
    NNENGINE_BUFFERS(ENGINE_TALLY)
  }
#undef ENGINE_TALLY
  return p;
}

// Bytes beside the buffers: the allocator's share of each of them, the
// engine record, its layer records and the threads' claim counters.
size_t overhead(int buffers, int nl, const CHOICE& c) {
  constexpr size_t PERBUFFER = 64 + 32 + 4096 + 2 * sizeof(void*);
  return static_cast<size_t>(buffers) * PERBUFFER + sizeof(NNENGINE) + nl * sizeof(ELAYER) +
         2 * (static_cast<size_t>(c.threads) * sizeof(TEAMSLOT) + 64) + 1024;
}

// Patterns per block. The plain loops of small networks take 256. The packed
// kernels take the whole count (2048 at most on up to 4 threads), halved
// (down to 256) while the block-sized buffers would take more than 384 MiB
// or a sixteenth of the memory the process may have, and while a block of
// the widest layer exceeds a bound: each layer's epilogue writes two panel
// layouts of its outputs and of its deltas, which later phases read, and
// they should stay in the shared cache. A team of more than 4 threads takes
// a larger bound, 16 MiB: a larger block means fewer barriers per epoch and
// more work between two of them, so that a thread slowed down by anything
// else on the machine is absorbed by the others taking its chunks. Up to 4
// threads take 1 MiB. Alternating runs, epoch min/median: 256-512-256-10 on
// 8192 patterns, one thread, blocks of 256 121/139 ms against 141/149 with
// the 1024 of a 4 MiB bound, four threads 35/39 against 39/41; on 15
// threads 17.0/17.9 ms in blocks of 4096 against 19.1/19.3 in one block,
// and beside 3 busy loops 25.1/25.2 against 25.5/27.0. 1024-1024-1024-10 on
// 4096: one thread 483/501 in 256 against 489/513 in 512; 15 threads
// 51.1/53.1 in 2048 against 54.3/56.6 in one block, and 65.4/70.0 against
// 64.8/67.9 beside the busy loops.
int autoblock(const int* sizes, int nl, int count, CHOICE c, uint64_t limit) {
  if (c.direct) return std::min(count, 256);
  const uint64_t budget = std::min<uint64_t>(uint64_t{384} << 20, limit / 16);
  const int widest = *std::max_element(sizes, sizes + nl + 1);
  const bool team = c.threads > 4;
  c.block = 1;
  const size_t fixed = plan(sizes, nl, count, c, nnkernel()).bytes;
  int b = team ? 32768 : 2048;
  for (; b > 256; b /= 2) {
    c.block = std::min(count, b);
    const uint64_t bound = team ? uint64_t{16} << 20 : uint64_t{1} << 20;
    const bool cached = static_cast<uint64_t>(c.block) * widest * sizeof(double) <= bound;
    if (cached && plan(sizes, nl, count, c, nnkernel()).bytes - fixed <= budget) break;
  }
  return std::min(count, b);
}

CHOICE choose(const int* sizes, int nl, int count, uint64_t limit) {
  double weights = 0;
  for (int l = 0; l < nl; ++l) weights += static_cast<double>(sizes[l]) * sizes[l + 1];
  CHOICE c;
  c.threads = nnenginethreadset > 0 ? nnenginethreadset : autothreads(6.0 * count * weights);
  c.direct = nnenginemodeset == NNENGINE_DIRECT || (nnenginemodeset == 0 && c.threads == 1 && smallnet(sizes, nl));
  if (c.direct) c.threads = 1;
  c.block = std::min(count, nnengineblockset > 0 ? nnengineblockset
                                                : autoblock(sizes, nl, count, c, limit));
  return c;
}

// The buffers of the last engine freed, when it was small, for the next
// engine of the same layout: the fit trains many short runs of one shape in
// one process (a network, a few hundred epochs, freed, again), and fresh
// buffers cost their pages' first touches each time, several epochs' work
// for 1000 patterns of 20-32-4. Such an engine takes them as they are:
// every value an epoch reads it has written first, and the lanes past a
// panel's last row or column, which it never writes, are the zeros of the
// first engine that had them (the same layout has the same such lanes).
struct SPARE {
  std::vector<long> layout;  // the engine's layout (see layoutof), empty: none
  std::vector<void*> mem;    // its buffers, in the order they are taken
  size_t next = 0;           // the next one a new engine takes
};
SPARE spare;
constexpr size_t SPAREMOST = size_t{16} << 20;  // bytes of buffers kept at most

// What decides every buffer's size and every panel's lanes: the kernel
// variant, the plain loops or not, the block, the count and the sizes.
std::vector<long> layoutof(const NNKERNEL* kr, const CHOICE& c, int count, const std::vector<int>& sizes) {
  std::vector<long> v{reinterpret_cast<long>(kr), c.direct, c.block, count};
  v.insert(v.end(), sizes.begin(), sizes.end());
  return v;
}

void dropspare() {
  for (void* p : spare.mem) std::free(p);
  spare = SPARE{};
}

// A zero-filled (or the spare's), 64-byte aligned buffer of the slot's
// doubles, freed with the engine; nullptr for a slot of none.
double* allocbuf(NNENGINE* e, const SLOT& q, bool* ok) {
  if (q.n == 0) return nullptr;
  const size_t bytes = rounded(q.n);
  void* p;
  if (spare.next < spare.mem.size()) {
    p = spare.mem[spare.next++];
  } else {
    p = std::aligned_alloc(64, bytes);
    if (p == nullptr) {
      *ok = false;
      return nullptr;
    }
    std::memset(p, 0, bytes);
  }
  e->mem.push_back(p);
  e->bytes += bytes;
  return static_cast<double*>(p);
}

// The buffer of a slot into its field.
void take(NNENGINE* e, const SLOT& q, bool* ok, double** field) { *field = allocbuf(e, q, ok); }
void take(NNENGINE* e, const SLOT& q, bool* ok, PANELS* field) {
  *field = PANELS{allocbuf(e, q, ok), q.lanes, q.stride};
}

#define ENGINE_TAKE(type, name) take(e, q.name, ok, &y->name);

// Every buffer of a layer, as its plan has them.
void alloclayer(NNENGINE* e, ELAYER* y, const LAYERPLAN& q, bool* ok) { ELAYER_BUFFERS(ENGINE_TAKE) }

// The engine's own buffers.
void allocown(NNENGINE* e, const PLAN& q, bool* ok) {
  NNENGINE* y = e;
  NNENGINE_BUFFERS(ENGINE_TAKE)
}

#undef ENGINE_TAKE

// The engine's layer records, the buffers of its plan and the claim
// counters; false when any cannot be had.
bool allocall(NNENGINE* e, NET* net, const PLAN& p) {
  e->lay = new (std::nothrow) ELAYER[e->nl]{};
  if (e->lay == nullptr) return false;
  bool ok = true;
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    y.rec = net->layer[l];
    y.n = y.rec->n;
    y.k = y.rec->k;
    alloclayer(e, &y, p.lay[l], &ok);
  }
  allocown(e, p, &ok);
  for (TEAMSLOT*& set : e->team.slots) {
    set = new (std::nothrow) TEAMSLOT[e->threads];
    if (set == nullptr) ok = false;
  }
  return ok;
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
      nu->out = y.out ? y.out[row + j] : y.lastout[j];
      if (train) {
        nu->delta = y.d ? y.d[row + j] : y.lastdelta[j];
        nu->biasgrad = y.bg[j];
      }
    }
  }
}

// The team of a new engine: its workers made now, before training starts
// (where fewer can be had, the team is smaller); a team of the engine's own
// choice follows the load, one a test or benchmark sets keeps its size.
void startteam(NNENGINE* e) {
  e->lastteam = 1;
  e->cpus = nnaffinitycpus();
  const int most = e->threads > 1 ? nnteamgrow(e->threads) : 1;
  e->adapt = nnenginethreadset <= 0 && most > 1;
  e->join = nnenginejoinset > 0 ? nnenginejoinset : NNTEAMJOIN;
  nnpacestart(&e->pace, most);
}

}  // namespace

NNENGINE* nnenginenew(NET* net, int count, uint64_t memlimit) {
  if (count < 1 || !laidout(net)) return nullptr;
  NNENGINE* e = new (std::nothrow) NNENGINE{};
  if (e == nullptr) return nullptr;
  e->count = count;
  e->kr = nnkernel();
  e->nl = net->n;
  e->k0 = net->layer[0]->k;
  std::vector<int> sizes{e->k0};
  for (int l = 0; l < net->n; ++l) sizes.push_back(net->layer[l]->n);
  const CHOICE c = choose(sizes.data(), e->nl, count, memlimit);
  e->threads = c.threads;
  e->block = c.block;
  e->direct = c.direct;
  e->layout = layoutof(e->kr, c, count, sizes);
  if (spare.layout != e->layout) dropspare();
  const bool ok = allocall(e, net, plan(sizes.data(), e->nl, count, c, e->kr));
  for (size_t i = spare.next; i < spare.mem.size(); ++i) std::free(spare.mem[i]);  // any not taken
  spare = SPARE{};
  if (!ok) {
    e->layout.clear();  // not all its buffers: none to keep
    nnenginefree(e);
    return nullptr;
  }
  startteam(e);
  return e;
}

void nnenginefree(NNENGINE* e) {
  if (e == nullptr) return;
  if (e->bytes <= SPAREMOST && !e->layout.empty()) {  // kept for the next engine like it
    dropspare();
    spare.layout = std::move(e->layout);
    spare.mem = std::move(e->mem);
  }
  for (void* p : e->mem) std::free(p);
  delete[] e->lay;
  for (TEAMSLOT* set : e->team.slots) delete[] set;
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
  const PLAN p = plan(sizes.data(), nlayers, count, c, nnkernel());
  return p.bytes + overhead(p.buffers, nlayers, c);
}

size_t nnenginebytes(const NNENGINE* e) {
  return e->bytes + overhead(static_cast<int>(e->mem.size()), e->nl,
                             CHOICE{e->threads, e->block, e->direct});
}

void nnenginedropkept() { dropspare(); }

void nnenginerows(NNENGINE* e, VECTOR** inputs) {
  e->rows = inputs;
  e->gathered = false;
}

int nnenginethreads(const NNENGINE* e) { return e->threads; }
int nnengineteam(const NNENGINE* e) { return e->lastteam; }
int nnengineblock(const NNENGINE* e) { return e->block; }

double nnengineepoch(NNENGINE* e, VECTOR** inputs, VECTOR** targets) {
  double total = 0.0;
  nnenginerun(e, inputs, targets, e->count, true, &total);
  keeplast(e, e->count, true);
  return total;
}

const double* nnengineforward(NNENGINE* e, VECTOR** inputs, int n) {
  nnenginerun(e, inputs, nullptr, n, false, nullptr);
  keeplast(e, n, false);
  return e->lay[e->nl - 1].out;
}

void nnenginesetout(NET* net, const double* row) {
  LAYER* o = net->layer[net->n - 1];
  for (int j = 0; j < o->n; ++j) o->neuron[j]->out = row[j];
}

namespace {

void adaptsums(const double* g, const double* dw, long n, double* s) {
  nnkernel()->adaptsums(g, dw, n, s);
}

bool update(double* g, double* w, double* dw, double* dwo, long n, double c, double eta,
            double alpha, bool commit) {
  return nnkernel()->update(g, w, dw, dwo, n, c, eta, alpha, commit);
}

}  // namespace

const NNADAPTROWS nnengineadaptrows = {&adaptsums, &update};
