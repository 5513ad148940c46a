// The memory check made once, right before the network is built: a shape
// that the memory free at start cannot hold is refused before anything is
// allocated. And the team of threads, made before it.
//
// With 16-bit sizes an option can ask for 32767 x 32767 weights per layer,
// four blocks of them (8 GiB each) per layer. Allocation of such a block can
// appear to succeed and the process be killed later, when the memory is
// first touched. So the bytes a run will need are added up first and
// compared with the headroom of base/memlimit.h (MemAvailable, the control
// groups' limits less their usage, the address-space limit less the
// process's size), measured once the thread team exists where it is made at
// start (appthreads), so that its stacks and the runtimes' arenas are in it. A run that cannot fit ends with fatal
// error NNERR_MALLOC ("nnerror 0: malloc error", status 10).
//
// What is counted: the network (nnnetbytes), the pattern sets (nnsetbytes;
// samp below 1 counts as 0 patterns; the trainer holds inputs and targets,
// the recognizer inputs only) and, for training, the batched engine
// (nnengineneed: its buffers, records and the allocator's share; the
// recognizer needs them only for its batched passes, which it makes only
// where they fit, and otherwise runs the per-pattern pass), plus a margin
// for what grows beyond them (appmemmargin). Every sum saturates at
// UINT64_MAX instead of wrapping.
#pragma once

#include <cstdint>

#include "app/shape.h"

// When not 0, the headroom itself, taken exactly, without a margin (tests only).
extern uint64_t appmemlimitset;

// The memory the run may still take: appmemlimitset when set, otherwise
// basememheadroom(), read at the first call (appstart makes it after the
// team) or at the latest appmemrefresh (the library's calls, in a process
// that lives on while the machine's memory changes).
uint64_t appmemlimit();
void appmemrefresh();

// Bytes of the network, the pattern sets (inputs; for training also the
// targets) and, with engine, the engine's buffers, without the margin.
uint64_t appmemneed(const SHAPE& s, bool training, bool engine);

// The margin beside bytes counted: bytes / 512 + 8 MiB (0 with
// appmemlimitset).
uint64_t appmemmargin(uint64_t bytes);

// Bytes of the batched engine for shape s and its samp patterns per epoch.
uint64_t appenginebytes(const SHAPE& s);

// True when the network, the pattern sets (inputs; for training also the
// targets) and, with engine, the engine's buffers fit into the headroom
// with the margin.
bool appmemfits(const SHAPE& s, bool training, bool engine);

// The check itself: ends the process with nnerror(NNERR_MALLOC) when the
// network, the inputs, for training also the targets and the engine's
// buffers, exceed the limit. Returns when the run fits.
void appmemcheck(const SHAPE& s, bool training);

// Chooses the threads of the run before the memory is checked and taken:
// the most the process may use (engine/pool.h nnthreadsmax) where no
// limit can keep threads from being made (base/memlimit.h
// basethreadslimited; the engine makes them when it is made). Under such a
// limit: fewer where an address-space limit would not leave the run's memory
// beside their stacks, and the team is made at once, of as many as can be
// created (a thread that cannot be made only makes the team smaller), so
// that the headroom is read with it and no later team grows past it. One
// thread, the calling one, always fits. Returns the number of threads.
int appthreads(const SHAPE& s, bool training);
