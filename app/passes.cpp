/*
 * Runs patterns forward in order and hands each output row to a callback, through a batched engine
 * made for this call or, without one, pattern by pattern.
 */
#include "app/passes.h"

#include "app/engineloop.h"
#include "app/memcheck.h"
#include "engine/engine.h"
#include "nn/forward.h"

bool apppasses(NET* net, const SHAPE& s, VECTOR** patterns, int16_t count, APPROW row, void* ctx) {
  if (count < 1) return true;
  NNENGINE* engine = nullptr;
  SHAPE shape = s;
  shape.samp = count;
  if (appmemfits(shape, false, true)) engine = appenginemake(net, count);
  if (engine == nullptr) {
    for (int16_t p = 0; p < count; p++) {
      nnforward(net, patterns[p]);
      if (!row(ctx, net, p)) return false;
    }
    return true;
  }
  const int block = nnengineblock(engine);
  const int16_t nout = net->layer[net->n - 1]->n;
  bool ok = true;
  for (int first = 0; ok && first < count; first += block) {
    // The last block may be short: 10 patterns with a block of 4 run as 4, 4 and 2.
    int n = count - first < block ? count - first : block;
    const double* rows = nnengineforward(engine, patterns + first, n);
    for (int i = 0; ok && i < n; i++) {
      // The callback reads its outputs from net, so each row goes there first.
      nnenginesetout(net, rows + static_cast<size_t>(i) * static_cast<size_t>(nout));
      ok = row(ctx, net, static_cast<int16_t>(first + i));
    }
  }
  nnenginefree(engine);
  return ok;
}
