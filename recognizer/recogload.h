// The recognition set file: samp patterns of ninput input values each, as
// decimal numbers separated by white space of any kind. The file carries no
// count and no shape; both come from the recognizer's options. Only as many
// numbers as the patterns need are read.
//
// Memory: the set is one block holding its table of references, its VECTOR
// records and its values, pattern after pattern (pattern p's values start at
// p * ninput), so it is also one row-major matrix. It lives until the process
// ends.
#pragma once

#include <cstdint>

#include "nn/net.h"
#include "base/numio.h"

// The recognition set in memory: samp vectors of ninput values, in file order.
// Null while samp is 0 or below. In the recognizer's namespace: the trainer
// has an inputs of its own.
namespace recog {
extern VECTOR** inputs;
}  // namespace recog

// Reads the recognition set file name with the sizes of the recognizer's
// options into inputs. The file is opened (so it must exist) and closed even
// when samp is 0 or below; then nothing is read. Failures end the process
// through nnerror: the file cannot be opened (or is a directory, or a read
// fails) NNERR_RECOGFILE; memory NNERR_MALLOC; a missing number, text that
// is not a complete number ("x", "1e+"), one run together with the next
// character ("1.5.5", "0,5") or a number whose value rounds to
// infinity NNERR_INPUT.
void recogload(const char* name);

// Result of recogparse when every pattern was read.
constexpr int16_t RECOGLOAD_OK = -1;

// The parsing step of recogload, without the file and without ending the
// process: reads samp patterns from r. On RECOGLOAD_OK *in receives a new set
// (released by one free() of the table; null when samp is 0 or below); on any
// other result, the fatal error code recogload would report, nothing is kept.
int16_t recogparse(NUMREADER* r, int16_t samp, int16_t ninput, VECTOR*** in);
