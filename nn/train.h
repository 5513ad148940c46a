// The training driver: whole-set epochs until the mean square error per output
// unit reaches a goal, with progress lines and timed dumps between epochs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nn/net.h"

// Report interval in epochs; nntrain sets it from its `report` argument.
extern int16_t reportint;

// Set (by the trainer's stop signals, from another thread or a handler) to
// ask training to stop: nntrain returns right after the progress line of the
// epoch under way, or, when it is set during a timed dump, right after that
// dump, before another epoch begins.
extern std::atomic<int> nnstop;

// Trains net on count patterns until an accepted epoch's error is at or below
// goal; returns that error, or 3.37e38 when no epoch ran. eta0 and alpha0 are
// the starting coefficients; report != 0 prints a progress line every |report|
// epochs; tdump != 0 writes the committed network to dumpname every tdump
// seconds (every epoch when negative).
double nntrain(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double goal,
               double eta0, double alpha0, int16_t report, int32_t tdump, const char* dumpname);

// One epoch measured against the carried error preverr: accepted (returns its
// own error, coefficients adapted, change committed) when preverr + torerr is
// at least its error, otherwise rejected (returns preverr).
double nnepoch(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double preverr);

// The pattern loop nnepoch runs: clears the gradients, runs every pattern
// forward and back, and returns the summed squared output error. nnepochref
// (nn/backprop.h) unless a program installs a faster loop that gives the
// same bits.
using NNEPOCHLOOP = double (*)(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count);
extern NNEPOCHLOOP nnepochloop;

// Prints "nntrain: cycle %d, mean square error per unit =%f" when cycle is a
// multiple of reportint (nothing when reportint is 0).
void nnreport(int64_t cycle, double err);
