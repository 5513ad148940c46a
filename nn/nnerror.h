// Fatal error report: the error codes of both programs, their messages and
// their exit statuses.
//
// Every failure the library or a program detects in its data ends the process
// through nnerror(): one line "nnerror %d: %s\n" on standard output, then exit
// with the status of the code: the code itself, except NNERR_MALLOC, which
// ends with EXIT_MALLOC (base/exitstatus.h, where every other status is
// named). Each code's message stands once, in the table of nnerror.cpp.
#pragma once

#include <cstdint>

#include "base/exitstatus.h"

enum : int16_t {
  NNERR_MALLOC = 0,
  NNERR_TRAINFILE = 1,
  NNERR_INPUT = 2,
  NNERR_IOFIRST = 3,
  NNERR_HIDDENMAX = 4,
  NNERR_NOPATTERN = 5,
  NNERR_HIDDENSIZES = 6,
  NNERR_OUTFILE = 7,
  NNERR_RECOGFILE = 8,
  NNERR_DUMPFILE = 9,
  NNERR_DIVERGED = 11,
};

// The message of a code, or nullptr for a code that is not in the table.
const char* nnerrmessage(int16_t code);

// The exit status that ends the process for a code: EXIT_MALLOC for
// NNERR_MALLOC, otherwise the code (its low 8 bits, for a code not in the
// table).
int nnerrstatus(int16_t code);

// Writes the held overflow lines (base/heldlines.h), then "nnerror %d:
// %s\n" to standard output, and ends the process with the code's status.
// Never returns. While nnerrorunwinds is set (the library's calls, which
// must not end their caller's process) it writes nothing and throws
// NNFAULT{code} instead, to the call's boundary; every code that can reach
// nnerror there releases what it holds first.
[[noreturn]] void nnerror(int16_t code);

struct NNFAULT {
  int16_t code;
};
extern bool nnerrorunwinds;
