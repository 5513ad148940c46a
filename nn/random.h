// The random source: the Wichmann-Hill generator (AS 183), three small
// multiplicative congruential generators whose scaled states are added and
// reduced to their fractional part. It starts from fixed states and is never
// reseeded, so every run draws the same sequence.
#pragma once

#include <cstdint>

// Advances the three states by one step and returns a value in [0, 1).
double nnrandom();

// Puts the three states back to their start values (for tests only: the
// programs draw the sequence once, from the start).
void nnrandomreset();

// The three current states (for tests).
void nnrandomstate(int16_t* s1, int16_t* s2, int16_t* s3);
