// Fatal error report and the exit statuses of both programs.
//
// Every failure the library or a program detects in its data ends the process
// through nnerror(): one line "nnerror %d: %s\n" on standard output, then exit
// with the status of the code. The codes, their messages and the statuses of
// both programs live in this one table.
#pragma once

#include <cstdint>

enum : int16_t {
  NNERR_MALLOC = 0,       // "malloc error"
  NNERR_TRAINFILE = 1,    // "train file reading error"
  NNERR_INPUT = 2,        // "train file input error"
  NNERR_IOFIRST = 3,      // "input/output layer must be specified first"
  NNERR_HIDDENMAX = 4,    // "hidden layer more than specified"
  NNERR_NOPATTERN = 5,    // "no training pattern"
  NNERR_HIDDENSIZES = 6,  // "too many hidden layers specfied"
  NNERR_OUTFILE = 7,      // "output file cannot be opened"
  NNERR_RECOGFILE = 8,    // "recognition file reading error"
  NNERR_DUMPFILE = 9,     // "dump file reading error"
  NNERR_DIVERGED = 11,    // "training diverged"
};

// Exit statuses of both programs.
enum : int {
  EXIT_RUN_OK = 0,          // a completed run; the trainer's usage screen
  EXIT_RECOG_USAGE = 1,     // the recognizer's usage screen
  EXIT_RSPFILE = 1,         // a response file that cannot be opened
  EXIT_BADOPTION = 2,       // an unknown option or an over-long argument
  EXIT_MALLOC = 10,         // fatal error code 0
  EXIT_STDOUT = 12,         // standard output could not be written
  EXIT_SIGNAL_BASE = 128,   // stopped by signal n after saving: 128 + n
  EXIT_WRITEFAIL = 255,     // the final weights file or the result file could not be written
};

// The message of a code, or nullptr for a code that is not in the table.
const char* nnerrmessage(int16_t code);

// The exit status that ends the process for a code.
int nnerrstatus(int16_t code);

// Writes "nnerror %d: %s\n" to standard output and ends the process with the
// code's status. Never returns.
[[noreturn]] void nnerror(int16_t code);

// Ends the process with a status: flushes and closes standard output first,
// and turns a status of 0 into EXIT_STDOUT (with a line on standard error
// naming the program) when standard output could not be written.
[[noreturn]] void nnexit(int status);

// The program name used in nnexit's standard-output line ("zolvane", "zolvish").
void nnsetprogname(const char* name);
const char* nnprogname();
