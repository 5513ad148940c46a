#include "app/engineloop.h"

#include <utility>

#include "app/memcheck.h"
#include "engine/engine.h"
#include "engine/kernels.h"
#include "engine/pool.h"
#include "nn/nnerror.h"

namespace {

int loopthreads = 0;

// The trainer's engine: one network, one count for the whole run.
APPENGINES process{1};
NNENGINE* last = nullptr;

APPENGINEKEY keynow(NET* net, int count) {
  return APPENGINEKEY{net,           count,       nnenginethreadset, nnengineblockset,
                      nnenginemodeset, nnthreadcap, nnenginejoinset,   nnkernel()};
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

NNENGINE* appengineof(APPENGINES* cache, NET* net, int count) {
  const APPENGINEKEY key = keynow(net, count);
  for (int i = 0; i < 2; ++i)
    if (cache->engine[i] != nullptr && cache->key[i] == key) {
      if (i == 1) {  // the most recent first
        std::swap(cache->engine[0], cache->engine[1]);
        std::swap(cache->key[0], cache->key[1]);
      }
      return cache->engine[0];
    }
  // The older one makes room: freed before the new one takes its memory.
  nnenginefree(cache->engine[1]);
  cache->engine[1] = nullptr;
  if (cache->keep > 1) {
    cache->engine[1] = cache->engine[0];
    cache->key[1] = cache->key[0];
  } else {
    nnenginefree(cache->engine[0]);
  }
  cache->engine[0] = appenginemake(net, count);
  cache->key[0] = key;
  return cache->engine[0];
}

void appenginesfree(APPENGINES* cache) {
  for (int i = 0; i < 2; ++i) {
    nnenginefree(cache->engine[i]);
    cache->engine[i] = nullptr;
    cache->key[i] = APPENGINEKEY{};
  }
}

void appengineready(NET* net, int16_t count, VECTOR** inputs) {
  if ((last = appengineof(&process, net, count)) == nullptr) nnerror(NNERR_MALLOC);
  nnenginerows(last, inputs);
}

int appengineloopthreads() { return loopthreads; }
int appengineloopteam() { return last != nullptr ? nnengineteam(last) : 0; }

double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count) {
  NNENGINE* e = appengineof(&process, net, count);
  if (e == nullptr) nnerror(NNERR_MALLOC);
  last = e;
  loopthreads = nnenginethreads(e);
  return nnengineepoch(e, inputs, targets);
}
