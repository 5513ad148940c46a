// The network shape both programs take from their options.
//
// The shape options are the same in both programs: "-i=", "-o=", "-hh=",
// "-h=" (one per hidden layer, in order) and "-samp=". appshapeapply takes
// them in the order they arrive; an option given twice takes its last value,
// except "-h=", whose values fill hidden[] in order of arrival and count
// only after "-hh=" and up to its count. Refusals end the process at once:
//   "-hh=" before "-i=" and "-o=" above 0   NNERR_IOFIRST
//   "-hh=" above 128                         NNERR_HIDDENMAX
//   fewer "-h=" than "-hh=" after the last option  NNERR_HIDDENSIZES
#pragma once

#include <cstdint>

#include "nn/net.h"

constexpr int16_t SHAPE_HIDDENMAX = 128;  // entries of hidden[]

// The files both programs (and the checker, which reads their options) use
// when no option names one: the weights file ("-fdump=") and the
// recognizer's result file ("-fout="). String literals, to initialise the
// option records' text fields.
#define APP_FDUMPDEFAULT "zolvane.dmp"
#define APP_FOUTDEFAULT "zolvish.out"

struct SHAPE {
  int16_t ninput = 0;                     // input size
  int16_t noutput = 0;                    // output size
  int16_t nhidden = 0;                    // number of hidden layers
  int16_t hidden[SHAPE_HIDDENMAX] = {};   // hidden layer sizes, first layer first
  int16_t hgiven = 0;                     // entries of hidden[] set so far
  int16_t samp = 0;                       // number of patterns in the set
};

// Applies one option to s when it is a shape option (returns true); returns
// false, changing nothing, for any other code.
bool appshapeapply(SHAPE* s, int16_t code, const char* value);

// The test after the last option: NNERR_HIDDENSIZES when fewer "-h=" sizes
// were taken than "-hh=" announced.
void appshapefinal(const SHAPE& s);

// The same two without ending the process, for a report of every problem
// (the checker): appshapetake applies the option unless it is refused and
// sets *refused to the fatal error code appshapeapply would end with, or
// -1; appshapefinalcode gives appshapefinal's code, or -1.
bool appshapetake(SHAPE* s, int16_t code, const char* value, int16_t* refused);
int16_t appshapefinalcode(const SHAPE& s);

// Layers of the network: the hidden layers and the output layer.
inline int16_t appnlayers(const SHAPE& s) { return static_cast<int16_t>(s.nhidden + 1); }
