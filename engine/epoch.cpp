// The engine's pattern loop (see engine.h for what it keeps exact).
//
// Legend: B = patterns per block, pb = patterns in the current block,
// n = units of a layer, k = its inputs, l = layer. Per block and layer:
//   forward   S (pb x n) = beff + X (pb x k) . Weff^T,  out = nnsigmoid(S)
//   gradient  G (n x k) += D^T (n x pb) . X (pb x k),  biasgrad += column sums of D
//   delta     ACC (pb x k) = D (pb x n) . Weff (n x k),  D_below = out (1 - out) ACC
// every product on packed operands (engine/kernels.h).
//
// A call runs in phases, separated by the team's barrier:
//   1. pack the effective weights and gather the first block's inputs;
//   then for each block:
//   2. forward block: one phase per layer, layer 0 up;
//   3. backward block: one phase per layer, output layer down: the squared
//      errors, the bias sums, the gradient product and the delta product of
//      the layer below (and, at layer 0, the next block's inputs).
// Each operand is packed once, by the thread that computes it: a product's
// epilogue, run on each finished tile, writes the tile's values in the
// row-major block and in the panel layouts of the products that read them
// next (the forward outputs of layer l as layer l + 1's forward and gradient
// operands, the deltas of layer l as its gradient and delta operands). Every
// panel is shared and read-only while it is used, so there is no packing
// phase of its own.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/engine_impl.h"
#include "engine/pool.h"
#include "nn/forward.h"
#include "nn/terms.h"

namespace {

// Part t of T of the range 0 .. n - 1: [*a, *b).
void split(int n, int T, int t, int* a, int* b) {
  *a = static_cast<int>(static_cast<long>(n) * t / T);
  *b = static_cast<int>(static_cast<long>(n) * (t + 1) / T);
}

int panels(int rows, int lanes) { return (rows + lanes - 1) / lanes; }

// --- Panel writers -------------------------------------------------------------

// Rows i0 .. i1 - 1 by columns j0 .. j1 - 1 of a row-major block (src at
// element (i0, j0), rows ld apart) into q, lanes over the rows (a left
// operand: row i, step j) or over the columns (a right operand, or a left
// one fed by columns: step i, lane j), by the variant's writers.
void lanesrows(const NNKERNEL* kr, const PANELS& q, int i0, int i1, int j0, int j1,
               const double* src, ptrdiff_t ld) {
  kr->rowlanes(q.p, q.lanes, q.stride, i0, i1, j0, j1, src, ld);
}
void lanescols(const NNKERNEL* kr, const PANELS& q, int i0, int i1, int j0, int j1,
               const double* src, ptrdiff_t ld) {
  kr->collanes(q.p, q.lanes, q.stride, i0, i1, j0, j1, src, ld);
}

// Sets rows [i0, i1) x columns [j0, j1) of c (leading dimension ld) to
// v[j], or to 0.0 when v is null.
void fill(double* c, int ld, int i0, int i1, int j0, int j1, const double* v) {
  for (int i = i0; i < i1; ++i) {
    double* r = c + static_cast<ptrdiff_t>(i) * ld;
    for (int j = j0; j < j1; ++j) r[j] = v ? v[j] : 0.0;
  }
}

// --- Epilogues, run on each finished tile ----------------------------------

constexpr int TILE = NNK_TILEMAX;  // a tile's values, in an epilogue's array

// The forward product's epilogue context; the fields of buffers a layer
// lacks stay null.
struct FWDCTX {
  const NNKERNEL* kr;
  const double* s;
  double* out = nullptr;  // row-major outputs (output layer, plain loops), or null
  int ld;
  int lastrow;  // row whose sums and outputs the records keep, or -1
  double* lastsum;
  double* lastout;
  const PANELS* fwdx = nullptr;  // hidden layers: the next layer's operands
  const PANELS* gradx = nullptr;
  VECTOR** targets = nullptr;    // output layer in training: the block's targets,
  double* d = nullptr;           // its deltas
  const PANELS* gradd = nullptr; // and their panels (deld null without hidden layers)
  const PANELS* deld = nullptr;
  double* sq = nullptr;          // and each pattern's squared error
};

// The outputs of a finished tile of sums: for a hidden layer only in the
// two panel layouts that the next layer's products read (through a tile of
// their own, so that each is written once from the cache); for the output
// layer row-major, and in training also its deltas.
void fwdepi(void* c, int i0, int i1, int j0, int j1) {
  const FWDCTX* x = static_cast<const FWDCTX*>(c);
  const NNKERNEL* kr = x->kr;
  int overflows = 0;
  const int w = j1 - j0;
  if (x->lastrow >= i0 && x->lastrow < i1)
    for (int j = j0; j < j1; ++j) x->lastsum[j] = x->s[static_cast<ptrdiff_t>(x->lastrow) * x->ld + j];
  if (x->fwdx) {
    // The tile's columns are the lanes of one panel of the gradient operand
    // (tiles and its panels are both nr wide): its rows are that panel's
    // steps i0 .. i1 - 1, written there by the sigmoid rows themselves, and
    // turned from there into the forward operand's lanes.
    const PANELS& gx = *x->gradx;
    const int lanes = gx.lanes;
    double* t = gx.p + (j0 / lanes) * gx.stride + static_cast<ptrdiff_t>(i0) * lanes + j0 % lanes;
    overflows = kr->sigmoidtile(x->s + static_cast<ptrdiff_t>(i0) * x->ld + j0, x->ld, t, lanes, i1 - i0, w);
    nnexpoverflows(overflows);
    lanesrows(kr, *x->fwdx, i0, i1, j0, j1, t, lanes);
    if (x->lastrow >= i0 && x->lastrow < i1)
      for (int j = j0; j < j1; ++j) x->lastout[j] = t[(x->lastrow - i0) * lanes + (j - j0)];
    return;
  }
  if (j0 == 0 && j1 == x->ld) {  // whole rows: one run of the block
    const ptrdiff_t first = static_cast<ptrdiff_t>(i0) * x->ld;
    overflows = kr->sigmoidrow(x->s + first, x->out + first, (i1 - i0) * x->ld);
  } else {
    const ptrdiff_t first = static_cast<ptrdiff_t>(i0) * x->ld + j0;
    overflows = kr->sigmoidtile(x->s + first, x->ld, x->out + first, x->ld, i1 - i0, w);
  }
  nnexpoverflows(overflows);
  if (x->d) {
    // The deltas and the squared errors, which go on from the tile to the
    // left (the row's tiles come in column order: see forwardblock).
    const double* t[NNK_TILEMAX];
    for (int i = i0; i < i1; ++i) {
      t[i - i0] = x->targets[i]->value + j0;
      if (j0 == 0) x->sq[i] = 0.0;
    }
    double* d = x->d + static_cast<ptrdiff_t>(i0) * x->ld + j0;
    kr->outtile(x->out + static_cast<ptrdiff_t>(i0) * x->ld + j0, x->ld, t, d, x->ld, i1 - i0, j1 - j0,
                x->sq + i0);
    lanescols(kr, *x->gradd, i0, i1, j0, j1, d, x->ld);
    if (x->deld) lanesrows(kr, *x->deld, i0, i1, j0, j1, d, x->ld);
  }
}

// The delta product's epilogue context (and the plain loops' hidden deltas).
struct DELCTX {
  const NNKERNEL* kr;
  double* acc;  // the back-propagated sums (plain loops: the deltas on return)
  int ld;
  const double* out = nullptr;    // plain loops: the outputs, row-major
  const PANELS* outp = nullptr;   // packed: the outputs in the layer above's gradient operand
  const PANELS* gradd = nullptr;  // packed: the deltas' panels (deld null for layer 0)
  const PANELS* deld = nullptr;
  int lastrow;                    // packed: row whose deltas the records keep, or -1
  double* lastdelta = nullptr;
};

// The hidden deltas of a finished tile of back-propagated sums: packed, into
// the two panel layouts the gradient and delta products read, from the
// outputs as the layer above's gradient operand holds them (a tile of
// columns lies in one of its panels).
void delepi(void* c, int i0, int i1, int j0, int j1) {
  const DELCTX* x = static_cast<const DELCTX*>(c);
  const NNKERNEL* kr = x->kr;
  if (x->gradd == nullptr) {
    for (int i = i0; i < i1; ++i) {
      double* d = x->acc + static_cast<ptrdiff_t>(i) * x->ld;
      const double* o = x->out + static_cast<ptrdiff_t>(i) * x->ld;
      for (int j = j0; j < j1; ++j) d[j] = nnhiddendelta(o[j], d[j]);
    }
    return;
  }
  const int w = j1 - j0, lanes = x->outp->lanes;
  const double* o = x->outp->p + (j0 / lanes) * x->outp->stride + static_cast<ptrdiff_t>(i0) * lanes +
                    j0 % lanes;
  // The next tile down reads the outputs after these: ask for them now.
  for (int k = 0; k < (i1 - i0) * lanes; k += 8) __builtin_prefetch(o + (i1 - i0) * lanes + k, 0, 3);
  alignas(64) double t[TILE];
  for (int i = i0; i < i1; ++i)
    kr->deltarow(o + (i - i0) * lanes, x->acc + static_cast<ptrdiff_t>(i) * x->ld + j0,
                 t + (i - i0) * w, w);
  lanescols(kr, *x->gradd, i0, i1, j0, j1, t, w);
  if (x->deld) lanesrows(kr, *x->deld, i0, i1, j0, j1, t, w);
  if (x->lastrow >= i0 && x->lastrow < i1)
    for (int j = j0; j < j1; ++j) x->lastdelta[j] = t[(x->lastrow - i0) * w + (j - j0)];
}

// Runs product g on one rectangle of tiles.
void product(const NNKERNEL* kr, const NNKGEMM& g, const TEAMRECT& r) {
  kr->gemm(&g, r.ia, r.ib, r.ja, r.jb);
}

// --- The phases ------------------------------------------------------------

// The block a phase works on: patterns p0 .. p0 + pb - 1 of the call.
struct BLOCK {
  int index, p0, pb;
  int lastrow;  // the call's last pattern in this block, or -1
};

// Part t of `of` of every layer's effective weights (weight + dweight in
// both packed layouts, bias + dbias), and the bias sums cleared.
void packeffective(NNENGINE* e, int t, int of) {
  const NNKERNEL* kr = e->kr;
  int a, z;
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    const double* wt = y.rec->weights;
    const double* dw = y.rec->dweights;
    split(panels(y.n, kr->nr), of, t, &a, &z);
    kr->packright2(y.n, y.k, wt, dw, 1, y.k, y.fwdw.p + a * y.fwdw.stride, a, z);
    if (l > 0) {
      split(panels(y.k, kr->nr), of, t, &a, &z);
      kr->packright2(y.k, y.n, wt, dw, y.k, 1, y.delw.p + a * y.delw.stride, a, z);
    }
    split(y.n, of, t, &a, &z);
    for (int j = a; j < z; ++j) {
      const NEURON* nu = y.rec->neuron[j];
      y.beff[j] = nneffective(nu->bias, nu->dbias);
      y.bg[j] = 0.0;
    }
  }
}

// Block b's inputs into layer 0's two operands (one set for even blocks,
// one for odd ones), part t of `of` of its row panels.
void gatherinputs(NNENGINE* e, VECTOR** inputs, int count, int b, int t, int of) {
  const ELAYER& y = e->lay[0];
  const PANELS& fx = b & 1 ? y.fwdx2 : y.fwdx;
  const PANELS& gx = b & 1 ? y.gradx2 : y.gradx;
  const int mr = e->kr->mr;
  const int p0 = b * e->block, pb = std::min(e->block, count - p0);
  int a, z;
  split(panels(pb, mr), of, t, &a, &z);
  // A panel's patterns at a time.
  const double* src[NNK_TILEMAX];
  for (int p = a * mr; p < std::min(pb, z * mr); p += mr) {
    const int rows = std::min(mr, pb - p);
    for (int i = 0; i < rows; ++i) src[i] = inputs[p0 + p + i]->value;
    e->kr->gatherrows(src, rows, y.k, p, fx.p, fx.stride, gx.p, gx.stride);
  }
}

// The forward block: per layer the sums, the outputs and their panels for
// the next layer; at the output layer in training also the deltas.
void forwardblock(NNENGINE* e, TEAM& tm, const BLOCK& b, VECTOR** targets, bool train) {
  const NNKERNEL* kr = e->kr;
  const int L = e->nl;
  for (int l = 0; l < L; ++l) {
    ELAYER& y = e->lay[l];
    FWDCTX ctx{.kr = kr, .s = e->s, .out = y.out, .ld = y.n, .lastrow = b.lastrow,
               .lastsum = y.lastsum, .lastout = y.lastout};
    if (l < L - 1) {
      ctx.fwdx = &e->lay[l + 1].fwdx;
      ctx.gradx = &e->lay[l + 1].gradx;
    } else if (train) {
      ctx.targets = targets + b.p0;
      ctx.d = y.d;
      ctx.gradd = &y.gradd;
      ctx.deld = l > 0 ? &y.deld : nullptr;
      ctx.sq = e->sq + b.p0;
    }
    const PANELS& fx = l == 0 && (b.index & 1) ? y.fwdx2 : y.fwdx;
    const NNKGEMM g{.m = b.pb, .n = y.n, .len = y.k, .steps = y.k, .a = fx.p, .b = y.fwdw.p,
                    .c = e->s, .ldc = y.n, .from = NNK_ROW, .start = y.beff, .epi = &fwdepi,
                    .ctx = &ctx};
    tm.begin(static_cast<double>(b.pb) * y.n * y.k);
    // In training the output layer is cut into whole rows, so that each
    // pattern's squared error runs over its outputs in order on one thread.
    const TEAMCUT c = l == L - 1 && train
                          ? nnteamcutrows(panels(b.pb, kr->mr), panels(y.n, kr->nr), tm.cut())
                          : nnteamcut(panels(b.pb, kr->mr), panels(y.n, kr->nr), tm.cut(),
                                      kr->mr, kr->nr, y.k);
    tm.share(c.count, [&](int i) { product(kr, g, nnteamrect(c, i)); });
  }
}

// The backward block, output layer down: per layer the gradient product
// and, above layer 0, the delta product of the layer below, in one phase,
// beside the phase's smaller work (the bias sums, at layer 0 the next
// block's inputs), cut into parts that are chunks too.
void backwardblock(NNENGINE* e, TEAM& tm, const BLOCK& b, VECTOR** inputs,
                   int count, bool gather) {
  const NNKERNEL* kr = e->kr;
  const int mr = kr->mr, nr = kr->nr, L = e->nl;
  const bool more = gather && (b.index + 1) * e->block < count;
  for (int l = L - 1; l >= 0; --l) {
    ELAYER& y = e->lay[l];
    const int below = l > 0 ? e->lay[l - 1].n : 0;
    tm.begin(static_cast<double>(b.pb) * y.n * (y.k + below) + (l == 0 && more ? b.pb * y.k : 0));
    const int T = tm.cut(), parts = 2 * T;
    auto small = [&](int t) {
      if (l == 0 && more) gatherinputs(e, inputs, count, b.index + 1, t, parts);  // the other set
      int a, z;
      split(panels(y.n, mr), parts, t, &a, &z);  // the bias sums, by panels of units
      kr->biassums(y.gradd.p, y.gradd.stride, a, z, b.pb, y.n, y.bg);
    };
    const PANELS& gx = l == 0 && (b.index & 1) ? y.gradx2 : y.gradx;
    const NNKGEMM gg{.m = y.n, .n = y.k, .len = e->block, .steps = b.pb, .a = y.gradd.p,
                     .b = gx.p, .c = y.rec->weightgrads, .ldc = y.k,
                     .from = b.index == 0 ? NNK_ZERO : NNK_LOAD};
    const TEAMCUT cg = nnteamcut(panels(y.n, mr), panels(y.k, nr), T, mr, nr, b.pb);
    // In segments, so that each thread's delta rows are the patterns it
    // ran forward (the same cut of the same rows) and its bias sums and
    // gradient tiles an even part of theirs.
    if (l == 0) {
      const int seg[] = {parts, cg.count};
      tm.share(seg, 2, [&](int i) {
        if (i < parts)
          small(i);
        else
          product(kr, gg, nnteamrect(cg, i - parts));
      });
    } else {
      ELAYER& yb = e->lay[l - 1];
      DELCTX ctx{.kr = kr, .acc = e->s, .ld = yb.n, .outp = &y.gradx, .gradd = &yb.gradd,
                 .deld = l - 1 > 0 ? &yb.deld : nullptr, .lastrow = b.lastrow,
                 .lastdelta = yb.lastdelta};
      const NNKGEMM gd{.m = b.pb, .n = yb.n, .len = y.n, .steps = y.n, .a = y.deld.p,
                       .b = y.delw.p, .c = e->s, .ldc = yb.n, .from = NNK_ZERO,
                       .epi = &delepi, .ctx = &ctx};
      const TEAMCUT cd = nnteamcut(panels(b.pb, mr), panels(yb.n, nr), T, mr, nr, y.n);
      const int seg[] = {parts, cg.count, cd.count};
      tm.share(seg, 3, [&](int i) {
        if (i < parts)
          small(i);
        else if (i < parts + cg.count)
          product(kr, gg, nnteamrect(cg, i - parts));
        else
          product(kr, gd, nnteamrect(cd, i - parts - cg.count));
      });
    }
  }
}

// One call's work, run by every thread of the team: its thread t of n.
struct CALL {
  NNENGINE* e;
  VECTOR** inputs;
  VECTOR** targets;
  int count;
  bool train;
  bool gather;  // layer 0's operands do not hold these rows yet
};

void body(void* ctx, int t, int n) {
  const CALL* c = static_cast<const CALL*>(ctx);
  NNENGINE* e = c->e;
  TEAM tm{&e->team, e->threads, n, t, e->join};
  // The effective weights and the first block's inputs in chunks that any
  // thread may take; later blocks are gathered beside the products of the
  // block before (none of them where the operands hold the rows already).
  double weights = 0;
  for (int l = 0; l < e->nl; ++l) weights += 2.0 * e->lay[l].n * e->lay[l].k;
  tm.begin(weights + (c->gather ? static_cast<double>(std::min(e->block, c->count)) * e->k0 : 0.0));
  const int parts = 6 * tm.cut();
  tm.share(parts, [&](int i) {
    packeffective(e, i, parts);
    if (c->gather) gatherinputs(e, c->inputs, c->count, 0, i, parts);
  });
  const int B = e->block, nblocks = (c->count + B - 1) / B;
  for (int i = 0; i < nblocks; ++i) {
    const int p0 = i * B, pb = std::min(B, c->count - p0);
    const BLOCK b{i, p0, pb, i == nblocks - 1 ? pb - 1 : -1};
    forwardblock(e, tm, b, c->targets, c->train);
    if (c->train) backwardblock(e, tm, b, c->inputs, c->count, c->gather);
  }
}

// --- Small networks on one thread ------------------------------------------
// The plain loops of engine/kernels.h on row-major arrays, as the kernel
// variant in use compiles them; packing and tiles would cost more than they
// save.

void directweights(NNENGINE* e) {
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    const double* wt = y.rec->weights;
    const double* dw = y.rec->dweights;
    const ptrdiff_t nk = static_cast<ptrdiff_t>(y.n) * y.k;
    for (ptrdiff_t i = 0; i < nk; ++i) y.weff[i] = nneffective(wt[i], dw[i]);
    for (int j = 0; j < y.n; ++j) {
      const NEURON* nu = y.rec->neuron[j];
      y.beff[j] = nneffective(nu->bias, nu->dbias);
      y.bg[j] = 0.0;
    }
  }
}

void directforward(NNENGINE* e, const BLOCK& b) {
  for (int l = 0; l < e->nl; ++l) {
    ELAYER& y = e->lay[l];
    const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
    e->kr->loops.forward(b.pb, y.n, y.k, x, y.k, y.weff, y.k, y.beff, e->s, y.n, nullptr);
    FWDCTX ctx{.kr = e->kr, .s = e->s, .out = y.out, .ld = y.n, .lastrow = b.lastrow,
               .lastsum = y.lastsum, .lastout = y.lastout};
    fwdepi(&ctx, 0, b.pb, 0, y.n);
  }
}

void directbackward(NNENGINE* e, const BLOCK& b, VECTOR** targets, double* total) {
  const int L = e->nl;
  ELAYER& o = e->lay[L - 1];
  const int mr = e->kr->mr;
  for (int p = 0; p < b.pb; p += mr) {
    const int rows = std::min(mr, b.pb - p);
    const double* t[NNK_TILEMAX];
    double* sq = e->sq + b.p0 + p;
    for (int i = 0; i < rows; ++i) {
      t[i] = targets[b.p0 + p + i]->value;
      sq[i] = 0.0;
    }
    const ptrdiff_t row = static_cast<ptrdiff_t>(p) * o.n;
    e->kr->outtile(o.out + row, o.n, t, o.d + row, o.n, rows, o.n, sq);
    for (int i = 0; i < rows; ++i) *total = sq[i] + *total;  // in pattern order
  }
  for (int l = L - 1; l >= 0; --l) {
    ELAYER& y = e->lay[l];
    const double* x = l > 0 ? e->lay[l - 1].out : e->x0;
    double* G = y.rec->weightgrads;
    if (b.p0 == 0) fill(G, y.k, 0, y.n, 0, y.k, nullptr);
    e->kr->loops.grad(b.pb, y.n, y.k, y.d, y.n, x, y.k, G, y.k, y.bg, nullptr);
    if (l > 0) {
      ELAYER& below = e->lay[l - 1];
      e->kr->loops.delta(b.pb, below.n, y.n, y.d, y.n, y.weff, y.k, below.d, below.n, nullptr);
      DELCTX ctx{.kr = e->kr, .acc = below.d, .ld = below.n, .out = below.out, .lastrow = -1};
      delepi(&ctx, 0, b.pb, 0, below.n);
    }
  }
}

void direct(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train, bool gather,
            double* total) {
  directweights(e);
  const int B = e->block;
  for (int p0 = 0; p0 < count; p0 += B) {
    const int pb = std::min(B, count - p0);
    const BLOCK b{p0 / B, p0, pb, p0 + pb == count ? pb - 1 : -1};
    for (int p = 0; gather && p < pb; ++p)
      std::memcpy(e->x0 + static_cast<ptrdiff_t>(p) * e->k0, inputs[p0 + p]->value,
                  sizeof(double) * e->k0);
    directforward(e, b);
    if (train) directbackward(e, b, targets, total);
  }
}

}  // namespace

void nnenginerun(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train,
                 double* total) {
  // The promised rows stay in layer 0's operands from one call to the next
  // where each block has its own set of them: one block (the plain loops'
  // one array), or two for the packed kernels' two sets, of which a call
  // without training fills only the first.
  const int nblocks = (count + e->block - 1) / e->block;
  const bool kept = inputs == e->rows && count == e->count &&
                    (nblocks == 1 || (nblocks == 2 && train && !e->direct));
  const bool gather = !(kept && e->gathered);
  e->gathered = kept;
  if (e->direct) {
    direct(e, inputs, targets, count, train, gather, total);
    return;
  }
  // The team of this call: as the pace says (engine/teampace.h), or the
  // engine's size; fewer where fewer threads can be had.
  const int n = nnteamgrow(e->adapt ? nnpacebegin(&e->pace) : e->threads);
  e->team.start(n, n <= e->cpus);
  CALL c{e, inputs, targets, count, train, gather};
  const auto start = std::chrono::steady_clock::now();
  nnteamrun(n, body, &c);
  if (e->adapt) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    nnpacedone(&e->pace, took.count() / count);
  }
  e->lastteam = n;
  if (train)
    for (int p = 0; p < count; ++p) *total = e->sq[p] + *total;  // in pattern order
}
