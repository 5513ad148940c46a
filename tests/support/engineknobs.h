// The knobs tests turn to put the engine on a chosen path: its thread count,
// block size, mode and the work a thread joins a phase for (engine/engine.h), the pattern loop nnepoch runs
// (nn/train.h; nnepochref of nn/backprop.h by default), the loops of
// nnadapt and nnupdate (nn/adapt.h; nnadaptrowsref by default) and the
// memory limit override (app/memcheck.h). The guard sets them for the length of a scope
// and puts every one back to its default when it goes, so a test that stops
// early at an ASSERT leaves none set for the tests after it.
//
//   zt::ENGINEKNOBS knobs;
//   knobs.threads(3).block(32);
//
// Header-only: include it only in tests that link the engine and app/.
#pragma once

#include <cstdint>

#include "app/memcheck.h"
#include "engine/engine.h"
#include "nn/adapt.h"
#include "nn/backprop.h"
#include "nn/train.h"

namespace zt {

class ENGINEKNOBS {
 public:
  ENGINEKNOBS() = default;
  ~ENGINEKNOBS() { reset(); }
  ENGINEKNOBS(const ENGINEKNOBS&) = delete;
  ENGINEKNOBS& operator=(const ENGINEKNOBS&) = delete;

  // Threads per epoch; 0: the engine's own choice.
  ENGINEKNOBS& threads(int n) {
    nnenginethreadset = n;
    return *this;
  }
  // Patterns per block; 0: the engine's own choice.
  ENGINEKNOBS& block(int n) {
    nnengineblockset = n;
    return *this;
  }
  // The least work a thread takes part in a phase for; 1: every thread in
  // every phase; 0: the engine's own.
  ENGINEKNOBS& join(double work) {
    nnenginejoinset = work;
    return *this;
  }
  // 1: packed kernels, 2: direct loops (one thread); 0: the engine's own choice.
  ENGINEKNOBS& mode(int m) {
    nnenginemodeset = m;
    return *this;
  }
  // The pattern loop nnepoch runs; nnepochref by default.
  ENGINEKNOBS& loop(NNEPOCHLOOP f) {
    nnepochloop = f;
    return *this;
  }
  // The loops of nnadapt and nnupdate; nnadaptrowsref by default.
  ENGINEKNOBS& rows(const NNADAPTROWS& r) {
    nnadaptrows = r;
    return *this;
  }
  // The memory limit the budget takes; 0: the machine's own.
  ENGINEKNOBS& memlimit(uint64_t bytes) {
    appmemlimitset = bytes;
    return *this;
  }

  // Every knob back to its default.
  static void reset() {
    nnenginethreadset = 0;
    nnengineblockset = 0;
    nnenginemodeset = 0;
    nnenginejoinset = 0;
    nnepochloop = nnepochref;
    nnadaptrows = nnadaptrowsref;
    appmemlimitset = 0;
  }
};

}  // namespace zt
