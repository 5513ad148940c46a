#include "app/engineloop.h"

#include "app/memcheck.h"
#include "engine/engine.h"
#include "engine/kernels.h"
#include "nn/backprop.h"

namespace {
int loopthreads = 0;
}  // namespace

int appengineloopthreads() { return loopthreads; }

double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count) {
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
  const KEY key{net, count, nnenginethreadset, nnengineblockset, nnenginemodeset, nnkernel()};
  if (!(key == made)) {
    nnenginefree(engine);
    engine = nnenginenew(net, count, appmemlimit());
    failed = engine == nullptr;
    made = key;
  }
  if (failed) return nnepochref(net, inputs, targets, count);
  loopthreads = nnenginethreads(engine);
  return nnengineepoch(engine, inputs, targets);
}
