// The epoch's pattern loop on the batched engine, for the trainer: appstart
// installs it as nnepochloop (nn/train.h), so that nnepoch runs on it.
#pragma once

#include <cstdint>

#include "nn/net.h"

// Runs on an engine kept for the last (net, count, engine settings) seen,
// made on first use with the memory limit of app/memcheck.h; falls back to
// nnepochref when no engine can be made. Allocates only when those change.
double appengineloop(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count);

// Threads of the engine that appengineloop last ran on; 0 when it ran the
// reference loop.
int appengineloopthreads();
