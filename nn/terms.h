// The per-element formulas of an epoch, written once for the reference loop
// (nn/forward.cpp, nn/backprop.cpp) and the batched engine, so that both
// compute every value with the same operations in the same order.
#pragma once

// The effective value of a weight or bias during an epoch: the committed
// value plus the tentative change.
inline double nneffective(double committed, double change) { return committed + change; }

// One step of a running sum of products: a * b + sum.
inline double nnstep(double a, double b, double sum) { return a * b + sum; }

// The delta of an output unit with output out and diff = target - out.
inline double nnoutdelta(double out, double diff) { return (out * diff) * (1.0 - out); }

// The delta of a hidden unit with output out and back-propagated sum acc.
inline double nnhiddendelta(double out, double acc) { return (out * (1.0 - out)) * acc; }

// One step of a pattern's squared error: diff * diff + s.
inline double nnsqstep(double diff, double s) { return diff * diff + s; }
