// The forward pass: every neuron's weighted input sum and sigmoid output for
// one input pattern, layer 0 first, at the tentative weights (weight + dweight,
// bias + dbias).
//
// This is the reference: every operation in one fixed order, every partial sum
// stored as a double. Any faster path must reproduce it bit for bit, and uses
// nnsigmoid() for the activation.
#pragma once

#include <cfloat>

#include "nn/exp.h"
#include "nn/net.h"

// The exponential's overflow line, "exp: OVERFLOW error\n", one for every
// evaluation that meets the overflow rule. The lines are held
// (base/heldlines.h): counted per thread, written to standard error at the
// flush points (the trainer's at the end of each epoch), taken as a count
// by the library.
//   nnoverflowinit  sets the held line up (before training; nnexpoverflows
//                   does it on its first call otherwise)
//   nnexpoverflows  n more lines, from any thread
//   nnexpoverflow   one more line; out of line: the sigmoid's rare path
void nnoverflowinit();
void nnexpoverflows(int n);
void nnexpoverflow();

// The exponential with its range rules: at or above 709.7822265625 it is the
// largest finite double (and the overflow line is written); at or below
// -708.39599609375 it is 0.0 silently; otherwise e^a correctly rounded
// (nn/exp.h), the same bits on every machine.
inline double nnexp(double a) {
  if (a >= NNEXP_HIGH) {
    nnexpoverflow();
    return DBL_MAX;
  }
  if (a <= NNEXP_LOW) return 0.0;
  return nnexpround(a);
}

// The activation of a neuron with weighted sum `sum`: 1 / (e^-sum + 1).
inline double nnsigmoid(double sum) {
  double e = nnexp(sum * -1.0);
  return 1.0 / (e + 1.0);
}

// Sets sum and out of every neuron for the pattern `input` (only its first k
// elements are read, k being layer 0's input count). Allocates nothing.
void nnforward(NET* net, VECTOR* input);
