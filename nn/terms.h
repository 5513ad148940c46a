// The per-element formulas of an epoch, written once for the reference loop
// (nn/forward.cpp, nn/backprop.cpp, nn/adapt.cpp) and the batched engine, so
// that both compute every value with the same operations in the same order.
//
// Every step of an accumulating sum of products is one fused multiply-add,
// rounded once: the product is held exactly and only the sum is rounded to
// a double. std::fma is exact wherever it runs (an instruction where the
// processor has one, the C library's exact emulation otherwise), so the
// result is the same on every machine.
#pragma once

#include <cmath>

// The effective value of a weight or bias during an epoch: the committed
// value plus the tentative change.
inline double nneffective(double committed, double change) { return committed + change; }

// One step of a running sum of products: a * b + sum, rounded once.
inline double nnstep(double a, double b, double sum) { return std::fma(a, b, sum); }

// The delta of an output unit with output out and diff = target - out.
inline double nnoutdelta(double out, double diff) { return (out * diff) * (1.0 - out); }

// The delta of a hidden unit with output out and back-propagated sum acc.
inline double nnhiddendelta(double out, double acc) { return (out * (1.0 - out)) * acc; }

// One step of a pattern's squared error: diff * diff + s, rounded once.
inline double nnsqstep(double diff, double s) { return std::fma(diff, diff, s); }
