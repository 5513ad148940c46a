// The trainer's settings, its option handling and its usage screen.
//
// trainopts() fills the one TRAINOPTS record, topts, and the three library
// settings wplus, wminus and torerr (nn/net.h) from the options, in the order
// they arrive; an option given twice takes its last value, except "-h=",
// whose values fill hidden[] in order of arrival. Every refusal ends the
// process at once, with the options before it applied:
//   unknown option     "zolvane: unknown command [%s]\n", status 2
//   over-long argument "zolvane: argument too long [%s]\n", status 2
//   "-hh=" before "-i=" and "-o=" above 0   NNERR_IOFIRST
//   "-hh=" above 128                         NNERR_HIDDENMAX
//   fewer "-h=" than "-hh=" after the last option  NNERR_HIDDENSIZES
// The recognizer's "-frecog=" and "-fout=" and "//" comments are ignored, so
// one response file can describe a network for both programs.
#pragma once

#include <cstdint>

#include "app/shape.h"
#include "opt/opt.h"

// The shape fields (ninput, noutput, nhidden, hidden, hgiven, samp: the
// number of training patterns) come from SHAPE.
struct TRAINOPTS : SHAPE {
  char ftrain[OPT_VALUESIZE] = "";         // training set file
  double goal = 0.01;                      // error goal of the training
  int16_t report = 0;                      // progress line interval in epochs, 0 none
  int16_t timing = 0;                      // 1: time the training
  int32_t tdump = 0;                       // seconds between periodic dumps, 0 none
  char fdump[OPT_VALUESIZE] = APP_FDUMPDEFAULT;  // weights file written
  char fdumpin[OPT_VALUESIZE] = "";        // weights file loaded before training
};

// The trainer's settings; start values until trainopts() runs, constant after.
extern TRAINOPTS topts;

// Applies every option of the walk started by optinit(), then the final test.
// Returns only when all options were accepted.
void trainopts();

// Applies one option the reader matched: the code and value text optnext()
// returned. Ends the process on a refusal of the shape options.
void trainapply(int16_t code, const char* value);

// The test after the last option: NNERR_HIDDENSIZES when fewer "-h=" sizes
// were taken than "-hh=" announced.
void trainfinal();

// Writes the usage screen to standard output and ends with status 0.
[[noreturn]] void trainusage();
