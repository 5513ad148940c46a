// The training set file: samp patterns, each ninput input values directly
// followed by noutput target values, as decimal numbers separated by white
// space of any kind. The file carries no count and no shape; both come from
// the trainer's options. Only as many numbers as the patterns need are read.
//
// Memory: each of the two sets is one block holding its table of references,
// its VECTOR records and its values, pattern after pattern (pattern i's values
// start at i * n, n being ninput or noutput), so a set is also one row-major
// matrix. The blocks live until the process ends.
#pragma once

#include <cstdint>

#include "nn/net.h"
#include "base/numio.h"

// The training set in memory: entry i of both tables belongs to pattern i.
// In the trainer's namespace: the recognizer has an inputs of its own.
namespace train {
extern VECTOR** inputs;   // samp vectors of ninput input values
extern VECTOR** targets;  // samp vectors of noutput target values
}  // namespace train

// Reads the training set file name with the sizes of the trainer's options
// into inputs and targets. Failures end the process through nnerror, in this
// order: the file cannot be opened (or is a directory) NNERR_TRAINFILE; samp
// below 1 NNERR_NOPATTERN; memory NNERR_MALLOC; a missing number, text that
// is not a complete number ("x", "1e+"), one run together with the next
// character ("1.5.5", "0,5") or a number whose value rounds to
// infinity NNERR_INPUT; a read error NNERR_TRAINFILE.
void trainload(const char* name);

// Result of trainparse when every pattern was read.
constexpr int16_t TRAINLOAD_OK = -1;

// The parsing step of trainload, without the file and without ending the
// process: reads samp patterns from r. On TRAINLOAD_OK *in and *tg receive two
// new sets (each released by one free() of the table); on any other result,
// the fatal error code trainload would report, nothing is kept.
int16_t trainparse(NUMREADER* r, int16_t samp, int16_t ninput, int16_t noutput,
                   VECTOR*** in, VECTOR*** tg);
