// Exit statuses of both programs and the checker, and the one way they end.
//
// Every path out of a program ends through baseexit(), which flushes and
// closes standard output first, so that a write error there is never
// reported as success; a training stopped by a signal ends, once its weights
// are saved, through baseexitsignal(), dying by that signal as Unix tools do,
// so that a calling shell script stops too.
//
// Every status but those of the fatal errors is named here; a fatal error
// ends with its own code as status (the error table, nn/nnerror.h), except
// code 0, which ends with EXIT_MALLOC. The error table checks at compile time
// that no code takes a status named here for something else.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

// Exit statuses of both programs.
enum : int {
  EXIT_RUN_OK = 0,          // a completed run; the trainer's usage screen
  EXIT_RECOG_USAGE = 1,     // the recognizer's usage screen
  EXIT_RSPFILE = 1,         // a response file that cannot be opened
  EXIT_BADOPTION = 2,       // an unknown option or an over-long argument
  EXIT_MALLOC = 10,         // fatal error code 0 (its code as status would read as success)
  EXIT_STDOUT = 12,         // standard output could not be written
  EXIT_SIGNAL_BASE = 128,   // a shell's status for a process that died by signal n: 128 + n
  EXIT_WRITEFAIL = 255,     // the final weights file or the result file could not be written
};

// Exit statuses of the checker, zolvane-check.
enum : int {
  EXIT_CHECK_RUNS = 0,      // every program checked would run; --help, --version
  EXIT_CHECK_PROBLEM = 1,   // a problem was found
  EXIT_CHECK_USAGE = 2,     // no options to check, or an unknown "--" option
};

// Ends the process with a status: flushes and closes standard output first,
// and turns a status of 0 into EXIT_STDOUT (with a line on standard error
// naming the program) when standard output could not be written.
[[noreturn]] void baseexit(int status);

// Ends the process by signal sig: standard output flushed and closed (a
// failure there gets its line on standard error), standard error flushed,
// the signal's default action restored, then the signal raised and let
// through.
[[noreturn]] void baseexitsignal(int sig);

// Called first in main(): descriptors 0, 1 and 2 that are closed are opened
// on /dev/null, so that no file the program opens takes their place (the
// exponential's overflow line would go into a result file on descriptor 2).
// A closed descriptor 1 makes the run end as one whose standard output could
// not be written (EXIT_STDOUT where the status would have been 0).
void baseopenstdfds();

// The program name used in the lines the programs write about themselves
// ("zolvane", "zolvish").
void basesetprogname(const char* name);
const char* baseprogname();
