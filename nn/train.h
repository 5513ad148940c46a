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
// seconds (every epoch when negative). After each epoch, before its progress
// line, the epoch's held overflow lines are written (base/heldlines.h).
// It runs on nntrainbegin and nntrainrun, as the library's trainings do.
double nntrain(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double goal,
               double eta0, double alpha0, int16_t report, int32_t tdump, const char* dumpname);

// ---- The driver's loop, shared by nntrain and the library ----

// A training under way: what the loop carries from epoch to epoch.
struct NNTRAINING {
  NET* net;
  VECTOR** inputs;
  VECTOR** targets;
  int16_t count;
  double goal;
  double err;     // the carried error: the last accepted epoch's, 3.37e38 before any
  int64_t cycle;  // epochs run so far; the first epoch is cycle 1
};

// How nntrainrun ended.
enum : int {
  NNEND_GOAL = 1,   // the carried error is at or below the goal
  NNEND_LIMIT = 2,  // the epochs asked for ran, the goal not reached
  NNEND_STOP = 3,   // the caller's work after an epoch ended the training
};

// The caller's work after each epoch (nntrain: the held lines, the progress
// line, the timed dumps; the library: its records of the epoch). Returns
// false to end the training there.
using NNAFTEREPOCH = bool (*)(void* ctx, const NNTRAINING* t);

// Starts a training: eta and alpha set to eta0 and alpha0, the carried
// error 3.37e38, no epoch run. alpharatio, torerr and the network are left
// as they are.
void nntrainbegin(NNTRAINING* t, NET* net, VECTOR** inputs, VECTOR** targets, int16_t count,
                  double goal, double eta0, double alpha0);

// Runs epochs while the carried error is above the goal, at most maxepochs
// of them, each followed by after(ctx, t). A training run in several calls
// runs the same epochs as one call. NNEND_STOP only when the goal is not
// reached.
int nntrainrun(NNTRAINING* t, int64_t maxepochs, NNAFTEREPOCH after, void* ctx);

// The state a network has in a fresh process once it is built or loaded,
// for a training that must start as a fresh zolvane run does: every trial
// change and last change (weights and biases), every gradient and every
// per-pattern value zero, and alpharatio at its start value 0.5. The
// committed weights and biases are left as they are.
void nntrainfresh(NET* net);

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
