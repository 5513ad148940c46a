// The recognizer's passes, shared with the library: every pattern run
// forward through the network, in order, and its output row handed over.
#pragma once

#include <cstdint>

#include "app/shape.h"
#include "nn/net.h"

// Takes one pattern's outputs: called for p = 0 .. count - 1 in order, the
// output layer's `out` values holding pattern p's outputs (what nnforward
// leaves). False stops the passes.
using APPROW = bool (*)(void* ctx, NET* net, int16_t p);

// Runs count patterns of shape s (its samp not used) through net, at its
// tentative weights, and hands each row to row. The batched engine runs them
// a block at a time where its buffers fit into the memory the process can
// have (app/memcheck.h), with the rows nnforward would give; otherwise they
// go one by one through nnforward. The engine is made for the call and
// freed after it. False when row stopped them.
bool apppasses(NET* net, const SHAPE& s, VECTOR** patterns, int16_t count, APPROW row, void* ctx);
