// Coefficient adaptation and the weight update after each epoch.
//
// Every weight and bias is a committed value (weight, bias) plus a tentative
// change (dweight, dbias) that the next epoch measures. After an accepted
// epoch nnadapt re-tunes the coefficients and nnupdate(commit = 1) folds the
// change in; after a rejected one nnreject shrinks them and nnupdate
// (commit = 0) leaves the committed values alone. Either way nnupdate forms
// the next trial change: eta * averaged gradient + alpha * last change.
#pragma once

#include <cstdint>

#include "nn/net.h"

// The training coefficients; one process-wide instance, `coef`.
struct COEF {
  double eta;         // learning coefficient (0.5)
  double alpha;       // momentum coefficient (0.9)
  double alpharatio;  // ratio of alpha to eta, set on each accepted epoch (0.5)
};

extern COEF coef;

// v when v >= 0.0001, else 0.0001 (a NaN becomes 0.0001 too).
inline double nnfloor(double v) { return v >= 0.0001 ? v : 0.0001; }

// The inner loops of nnadapt and nnupdate over one layer's block of n
// weights (its neurons' rows one after the other, nn/net.h):
//   sums    the three running sums of nnadapt, in weight order:
//           s[0] = fma(g, g, s[0]), s[1] = fma(dw, dw, s[1]),
//           s[2] = fma(g, dw, s[2]);
//   update  each weight: g = g / c; with commit w = w + dw, then dwo = dw;
//           then dw = g * eta + dwo * alpha (not fused); returns true when
//           a committed w is not finite or a new dw is NaN.
// nnadaptrows is nnadaptrowsref, the plain loops, unless a program installs
// rows that give the same bits (the engine's vector rows, engine/engine.h),
// as it installs its pattern loop (nn/train.h).
struct NNADAPTROWS {
  void (*sums)(const double* g, const double* dw, long n, double* s);
  bool (*update)(double* g, double* w, double* dw, double* dwo, long n, double c, double eta,
                 double alpha, bool commit);
};
extern const NNADAPTROWS nnadaptrowsref;
extern NNADAPTROWS nnadaptrows;

// After an accepted epoch, before nnupdate: sets eta from the cosine between
// the summed gradient and the tested change (weights only, no biases), and
// alpharatio and alpha from the ratio of their lengths. Changes no network
// field.
void nnadapt(NET* net);

// After a rejected epoch, before nnupdate: eta halved (floored), alpha =
// eta * alpharatio.
void nnreject();

// REQUIRES: count >= 1. Divides the gradients by count; when commit is
// nonzero adds the tested change to the committed values and keeps it as the
// last change; then forms the next trial change with the current eta and
// alpha. A commit that would make a committed weight or bias non-finite, or a
// new trial change that is not a number, ends the run with fatal error
// NNERR_DIVERGED (status 11).
void nnupdate(NET* net, int16_t count, int commit);
