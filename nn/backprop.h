// Gradient accumulation over an epoch: nnclear empties the accumulators,
// nnbackprop adds one pattern's share and returns its squared output error.
//
// Sign convention: biasgrad and weightgrad point downhill. For a weight,
// delta * input is minus the derivative of half the pattern's squared error,
// so adding a positive multiple of the gradient lowers the error. Both work at
// the tentative weights (weight + dweight), like the forward pass.
#pragma once

#include <cstdint>

#include "nn/net.h"

// Sets biasgrad and every weightgrad element of every neuron to 0.0
// (output layer first, down to layer 0).
void nnclear(NET* net);

// REQUIRES: nnforward(net, input) has just run for this pattern.
// Overwrites every delta and adds this pattern's share to biasgrad and
// weightgrad; returns the sum over the output neurons of (target - out)^2.
// Only the first (output layer size) elements of target are read.
double nnbackprop(NET* net, VECTOR* input, VECTOR* target);

// The reference pattern loop of an epoch: nnclear, then nnforward and
// nnbackprop for every pattern in order; returns the summed squared output
// error, accumulated as sum = nnbackprop(...) + sum.
double nnepochref(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count);
