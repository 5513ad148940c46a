// The memory check made once, right before the network is built: a shape
// that the machine cannot hold is refused before anything is allocated.
//
// With 16-bit sizes an option can ask for 32767 x 32767 weights per layer,
// four blocks of them (8 GiB each) per layer. Allocation of such a block can
// appear to succeed and the process be killed later, when the memory is
// first touched. So the bytes a run will need are added up first and compared
// with what the process can have at most: the smaller of the machine's
// physical memory and the memory limit of its control group (cgroup v2
// memory.max, v1 memory.limit_in_bytes, of its own group and every group
// above it), where there is one. A run that cannot fit ends with fatal error
// NNERR_MALLOC ("nnerror 0: malloc error", status 10).
//
// What is counted, in bytes: the network (per layer four blocks of n x k
// doubles, the neuron records with their four VECTOR records and the
// references), the pattern sets (samp below 1 counts as 0 patterns; the
// trainer holds inputs and targets, the recognizer inputs only) and, for
// training, the work buffers of the batched engine (as nnengineneed counts
// them: two more n x k panels per layer, block-sized operand panels and
// rows; the recognizer needs them only for its batched passes, which it
// makes only where they fit, and otherwise runs the per-pattern pass). Every
// sum and product here saturates at UINT64_MAX instead of wrapping; the
// engine's own count cannot overflow 64 bits for 16-bit sizes (at most about
// 6 x 129 x 32767^2 doubles).
// Sizes of 0 or below count as 0: the construction refuses those shapes
// itself.
#pragma once

#include <cstdint>

// Bytes of the network nncreate(nlayers, ninput, noutput, hidden) builds.
uint64_t nnnetbytes(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden);

// Bytes of one pattern set of samp vectors of n values.
uint64_t nnsetbytes(int16_t samp, int16_t n);

// Bytes of the batched engine for that network and samp patterns per epoch:
// nnengineneed and what the allocator and the engine's records add.
uint64_t nnmemengine(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                     int16_t samp);

// The most memory the process can have: the smaller of the physical memory
// and the control-group limit; UINT64_MAX when neither can be read.
uint64_t nnmemlimit();

// The smallest memory limit of the process's control groups, read from the
// membership file (normally /proc/self/cgroup) and the cgroup mount (normally
// /sys/fs/cgroup); UINT64_MAX when there is none ("max", unlimited, or no
// file can be read). Tests point it at a tree of their own.
uint64_t nncgrouplimit(const char* membership, const char* root);

// When not 0, used by nnmemcheck in place of nnmemlimit() (tests only).
extern uint64_t nnmemlimitset;

// True when the network, the pattern sets (inputs; for training also the
// targets) and, with engine, the engine's buffers fit into the limit.
bool nnmemfits(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
               int16_t samp, bool training, bool engine);

// The check itself: adds the network and the inputs (samp vectors of ninput
// values), for training also the targets (samp vectors of noutput values)
// and the engine's buffers, and ends the process with nnerror(NNERR_MALLOC)
// when the sum exceeds the limit. Returns when the run fits.
void nnmemcheck(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                int16_t samp, bool training);
