// zolvane-check: where a run of zolvane or zolvish would stop, without
// training. It takes the programs' own arguments, walks them with the same
// option reader (options and "@" response files, the same value
// conversions), opens and reads the files with the programs' readers and
// number rule (base/numio), asks the output writer's pre-start check
// (base/outfile), and writes one line on standard output for every problem
// it finds: the file, the line, the field and what was found, e.g.
//   t.trn: line 1, number 1: "0.222222.5" is not a number
//   t.trn: 149 of 150 patterns (1046 numbers, 7 a pattern)
//   w.dmp: holds 40 numbers, the 4-8-3 shape needs 67
//   missing.trn: cannot open: No such file or directory
// then, for each program checked, "zolvane would run" or "zolvane would stop
// with status 2 (train file input error)": the first problem in the order the
// program meets them.
//
// The programs checked are the one named first ("zolvane-check zolvish
// @iris.rsp"); without a name, the trainer when "-ftrain=" is given and the
// recognizer when "-frecog=" is, both when neither is. Both checked are a
// training followed by a recognition: the recognizer's weights file is the
// one the trainer writes, so its content is not checked.
//
// Status: EXIT_CHECK_RUNS when every program checked would run,
// EXIT_CHECK_PROBLEM when a problem was found, EXIT_CHECK_USAGE on a usage
// error (base/exitstatus.h).
#pragma once

// The programs checked.
enum : int {
  CHECK_TRAINER = 1,
  CHECK_RECOGNIZER = 2,
};

// At most this many refused numbers are listed per file; a last line counts
// the others.
constexpr int CHECK_SHOWN = 20;

// Runs the whole check over the programs' arguments argv[1 .. argc-1] (the
// checker's own "--help", "--version" and program name already taken off)
// and returns the exit status. programs: those named, or 0 to choose them
// from the options.
int checkrun(int programs, int argc, char** argv);
