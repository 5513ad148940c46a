// The memory check made once, right before the network is built: a shape
// that the machine cannot hold is refused before anything is allocated.
//
// With 16-bit sizes an option can ask for 32767 x 32767 weights per layer,
// four blocks of them (8 GiB each) per layer. Allocation of such a block can
// appear to succeed and the process be killed later, when the memory is
// first touched. So the bytes a run will need are added up first and compared
// with what the process can have at most (base/memlimit.h). A run that
// cannot fit ends with fatal error NNERR_MALLOC ("nnerror 0: malloc error",
// status 10).
//
// What is counted: the network (nnnetbytes), the pattern sets (nnsetbytes;
// samp below 1 counts as 0 patterns; the trainer holds inputs and targets,
// the recognizer inputs only) and, for training, the batched engine
// (nnengineneed: its buffers, records and the allocator's share; the
// recognizer needs them only for its batched passes, which it makes only
// where they fit, and otherwise runs the per-pattern pass). Every sum
// saturates at UINT64_MAX instead of wrapping.
#pragma once

#include <cstdint>

#include "app/shape.h"

// When not 0, used in place of nnmemlimit() (tests only).
extern uint64_t appmemlimitset;

// The most memory the process can have: appmemlimitset when set, otherwise
// nnmemlimit() (read once).
uint64_t appmemlimit();

// Bytes of the batched engine for shape s and its samp patterns per epoch.
uint64_t appenginebytes(const SHAPE& s);

// True when the network, the pattern sets (inputs; for training also the
// targets) and, with engine, the engine's buffers fit into the limit.
bool appmemfits(const SHAPE& s, bool training, bool engine);

// The check itself: ends the process with nnerror(NNERR_MALLOC) when the
// network, the inputs, for training also the targets and the engine's
// buffers, exceed the limit. Returns when the run fits.
void appmemcheck(const SHAPE& s, bool training);
