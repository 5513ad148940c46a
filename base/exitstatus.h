// Exit statuses of both programs and the one way they end.
//
// Every path out of a program ends through nnexit(), which flushes and
// closes standard output first, so that a write error there is never
// reported as success. The statuses that are not fatal-error codes live here;
// the fatal errors' own statuses are in the error table of nn/nnerror.h.
#pragma once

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

// Ends the process with a status: flushes and closes standard output first,
// and turns a status of 0 into EXIT_STDOUT (with a line on standard error
// naming the program) when standard output could not be written.
[[noreturn]] void nnexit(int status);

// The program name used in the lines the programs write about themselves
// ("zolvane", "zolvish").
void nnsetprogname(const char* name);
const char* nnprogname();
