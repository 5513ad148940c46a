// The epoch's pattern loop on the batched engine, for the trainer: appstart
// installs it as nnepochloop (nn/train.h), so that nnepoch runs on it. And
// the engines kept for a network (APPENGINES), which the trainer keeps one
// of for the process and the library one of for each of its networks.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "nn/net.h"

// Makes an engine for net and count patterns per epoch with the memory limit
// of app/memcheck.h; where its buffers cannot be had, with smaller and
// smaller blocks; nullptr when not even the smallest can.
NNENGINE* appenginemake(NET* net, int count);

// The engines made for one network, each kept for the (count, engine
// settings, thread cap) it was made for, so that trainings on the same
// number of patterns one after another make none: the library keeps the two
// most recent (a set cut into chunks has chunks of two sizes at most), the
// trainer one.
struct APPENGINEKEY {
  NET* net;
  int count, threads, block, mode, cap;
  double join;
  const void* kr;
  bool operator==(const APPENGINEKEY&) const = default;
};
struct APPENGINES {
  int keep = 2;  // engines kept: 1 or 2
  NNENGINE* engine[2] = {nullptr, nullptr};
  APPENGINEKEY key[2] = {};
};

// The engine for net and count: one kept, or a new one (the oldest given
// up for it); nullptr when none can be made.
NNENGINE* appengineof(APPENGINES* cache, NET* net, int count);

// Frees every engine of the cache.
void appenginesfree(APPENGINES* cache);

// Makes the engine appengineloop will run on, before training starts: a run
// whose engine cannot be had ends here with NNERR_MALLOC (status 10), never
// on a slower loop. inputs, the training set's rows, stay as they are for
// the whole run (nnenginerows): the engine keeps what it gathers of them.
void appengineready(NET* net, int16_t count, VECTOR** inputs);

// Runs on the process's engine for (net, count), made on first use (or by
// appengineready); ends the process with NNERR_MALLOC when none can be
// made. Allocates only when those or the engine settings change.
double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count);

// Threads of the engine that appengineloop last ran on (nnenginethreads),
// and the threads its last epoch ran on (nnengineteam).
int appengineloopthreads();
int appengineloopteam();
