// The recognizer's run: builds the network from ropts, loads the weights
// file, reads the whole recognition set, then writes one result row per
// pattern. Returns the process's exit status.
//
// Lines on standard output, in this order: "opening dump file [%s] ...\n",
// "start recognizing...\n".
//
// Failures:
//   the weights file cannot be opened, or is not a complete weights file of
//     this shape: NNERR_DUMPFILE, before "start recognizing..." (the
//     recognizer never runs on random weights);
//   the recognition set: as recogload says, before the result file is opened,
//     so an existing result file keeps its content;
//   the result file cannot be opened (base/outfile.h: a file that opening
//     for writing would refuse, or no temporary file for it), or it is the
//     same regular file as the weights file or the recognition set:
//     NNERR_OUTFILE, before anything is written;
//   a write, the close or the rename fails: "zolvish: cannot write [%s]\n" on
//     standard error, the earlier result file untouched, status 255.
//
// Signals: SIGINT and SIGTERM keep their default action, once any temporary
// result file has been removed.
#pragma once

#include <cstdio>

#include "nn/net.h"

int recogrun();

// Runs each of the count patterns through network (app/passes.h) and writes
// its result row to stream, in pattern order, with the overflow lines held
// (written every 256 patterns and at the end). False when a write failed
// (the rest is skipped).
bool recogpasses(NET* network, VECTOR** patterns, int16_t count, FILE* stream);
