// The recognizer's settings, its option handling and its usage screen.
//
// recogopts() fills the one RECOGOPTS record, ropts, from the options in the
// order they arrive. The shape options behave as in the trainer; every option
// that only the trainer uses (including "-w+=" and "-w-=") is accepted and
// ignored, so one response file can describe a network for both programs.
// Every refusal ends the process at once, with the options before it applied:
//   unknown option     "unknown command [%s]\n", status 2 (no program name)
//   over-long argument "argument too long [%s]\n", status 2
//   "-hh=" before "-i=" and "-o=" above 0   NNERR_IOFIRST
//   "-hh=" above 128                         NNERR_HIDDENMAX
//   fewer "-h=" than "-hh=" after the last option  NNERR_HIDDENSIZES
#pragma once

#include <cstdint>

#include "app/shape.h"
#include "opt/opt.h"

// The shape fields (ninput, noutput, nhidden, hidden, hgiven, samp: the
// number of recognition patterns) come from SHAPE.
struct RECOGOPTS : SHAPE {
  char frecog[OPT_VALUESIZE] = "";         // recognition set file
  char fdump[OPT_VALUESIZE] = APP_FDUMPDEFAULT;  // weights file loaded
  char fout[OPT_VALUESIZE] = APP_FOUTDEFAULT;    // result file
};

// The recognizer's settings; start values until recogopts() runs, constant after.
extern RECOGOPTS ropts;

// Applies every option of the walk started by optinit(), then the final test.
// Returns only when all options were accepted.
void recogopts();

// Applies one option the reader matched: the code and value text optnext()
// returned. Ends the process on a refusal of the shape options.
void recogapply(int16_t code, const char* value);

// The test after the last option: NNERR_HIDDENSIZES when fewer "-h=" sizes
// were taken than "-hh=" announced.
void recogfinal();

// Writes the usage screen to standard output and ends with status 1.
[[noreturn]] void recogusage();
