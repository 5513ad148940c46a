// The trainer's run: builds the network from topts, reads the training set,
// loads the weights of an earlier run if "-fdumpin=" names one, trains, and
// writes the final weights file. Returns the process's exit status.
//
// Lines on standard output, in this order: "zolvane: opening dump file [%s]
// ...\n" (only with "-fdumpin="), "zolvane: start\n", the progress lines of
// nntrain, "zolvane: time elapsed = %ld secs\n" (only with "-t"),
// "zolvane: dump neural net to [%s]\n". Standard output is line-buffered, so
// each line reaches a pipe or a file as it is written.
//
// Failures:
//   "-fdumpin=" names a file that does not exist: training starts from the
//     initial weights; any other file that cannot be opened or is not a
//     complete weights file of this shape: NNERR_DUMPFILE, before "start".
//   the batched engine's buffers cannot be had even with its smallest
//     blocks: NNERR_MALLOC before "start" (never a slower loop instead).
//   the final weights file cannot be written (baseoutprobe opens it as the
//     final dump will: an empty name, a directory, a file that opening for
//     writing would refuse or that refuses a write of no bytes, a socket, a link the kernel would not follow,
//     no temporary file or too few descriptors for it), or it is the same
//     regular file as the training set: NNERR_OUTFILE before "start",
//     nothing trained.
//   the final dump fails all the same: "zolvane: cannot write [%s]\n" on
//     standard error, the earlier file untouched, status 255.
//
// Signals (base/signals.h): SIGINT, SIGTERM and SIGHUP before training take
// their default action, once any temporary file has been removed. During
// training the first one lets the epoch under way finish with its progress
// line (or, during a timed dump, lets that dump finish), then the run ends
// as after a training (time line, dump line, final dump) and the process
// dies by that signal (status 255 instead if the dump fails). Another stop
// within 1 s of the first is part of the same request; a later one ends the
// process at once, unsaved, with "zolvane: stopped before the weights were
// written" on standard error; so does a stop while a dump waits for a reader
// (a FIFO that has none), or one that came before such a wait.
#pragma once

#include <cstdint>

int trainrun();

// The stopwatch, in whole seconds of the wall clock as 32-bit signed counts:
// timerstart() takes the start reading; timerlap() returns the reading now
// minus the start reading and makes the reading now the new start.
void timerstart();
int32_t timerlap();
