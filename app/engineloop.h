// The epoch's pattern loop on the batched engine, for the trainer: appstart
// installs it as nnepochloop (nn/train.h), so that nnepoch runs on it.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "nn/net.h"

// Makes an engine for net and count patterns per epoch with the memory limit
// of app/memcheck.h; where its buffers cannot be had, with smaller and
// smaller blocks; nullptr when not even the smallest can.
NNENGINE* appenginemake(NET* net, int count);

// Makes the engine appengineloop will run on, before training starts: a run
// whose engine cannot be had ends here with NNERR_MALLOC (status 10), never
// on a slower loop.
void appengineready(NET* net, int16_t count);

// Runs on an engine kept for the last (net, count, engine settings) seen,
// made on first use (or by appengineready); ends the process with
// NNERR_MALLOC when none can be made. Allocates only when those change.
double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count);

// Threads of the engine that appengineloop last ran on (nnenginethreads),
// and the threads its last epoch ran on (nnengineteam).
int appengineloopthreads();
int appengineloopteam();
