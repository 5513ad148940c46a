#include "app/engineloop.h"

#include "app/memcheck.h"
#include "engine/engine.h"
#include "engine/kernels.h"
#include "nn/nnerror.h"

namespace {

int loopthreads = 0;

struct KEY {
  NET* net;
  int count, threads, block, mode;
  double join;
  const NNKERNEL* kr;
  bool operator==(const KEY&) const = default;
};

NNENGINE* engine = nullptr;
KEY made{};

KEY keynow(NET* net, int count) {
  return KEY{net, count, nnenginethreadset, nnengineblockset, nnenginemodeset, nnenginejoinset,
             nnkernel()};
}

// The engine for the key, made when the key changes.
NNENGINE* engineof(NET* net, int count) {
  const KEY key = keynow(net, count);
  if (!(key == made) || engine == nullptr) {
    nnenginefree(engine);
    engine = appenginemake(net, count);
    made = key;
  }
  return engine;
}

}  // namespace

NNENGINE* appenginemake(NET* net, int count) {
  // A smaller limit makes smaller blocks (down to the engine's least); below
  // 1 MiB nothing smaller is left to try.
  for (uint64_t limit = appmemlimit();; limit /= 2) {
    if (NNENGINE* e = nnenginenew(net, count, limit)) return e;
    if (limit < (uint64_t{1} << 20)) return nullptr;
  }
}

void appengineready(NET* net, int16_t count) {
  if (engineof(net, count) == nullptr) nnerror(NNERR_MALLOC);
}

int appengineloopthreads() { return loopthreads; }
int appengineloopteam() { return engine != nullptr ? nnengineteam(engine) : 0; }

double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count) {
  NNENGINE* e = engineof(net, count);
  if (e == nullptr) nnerror(NNERR_MALLOC);
  loopthreads = nnenginethreads(e);
  return nnengineepoch(e, inputs, targets);
}
