// Held lines: a line that the threads of a run may produce millions of times
// (the exponential's overflow line) is counted where it arises instead of
// being written at once, and the lines counted are written to standard error
// in batches at the flush points: before any other line on either stream,
// before a write of an output file that goes straight to a descriptor, at
// the end of each epoch, and on every path that ends the process. Standard
// error gets the same bytes as with one write per line, and with both
// streams on one file every line keeps its place relative to standard
// output.
//
// Each thread counts in a slot of its own (a thread that has counted once
// keeps its slot; more threads than slots share them, still exactly). A
// flush takes every slot's count and writes the lines from a fixed buffer
// filled when the line is set, each write whole lines and at most
// BASEHELD_WRITEMAX bytes, so that lines of several processes on one pipe
// stay whole. A kill the program cannot handle loses the lines not yet
// flushed.
//
// The library of the programs' code takes the counts instead (baseheldtake)
// and writes nothing.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes one write of held lines holds (a pipe writes up to 4096
// bytes at once, whole).
constexpr size_t BASEHELD_WRITEMAX = 4096;

// Sets the held line, its line end included (at most 256 bytes), and fills
// the buffer the flushes write from. Called once, before any line is
// counted; later calls change nothing.
void baseheldinit(const char* line);

// n more lines, from any thread.
void baseheldcount(uint64_t n);

// The lines counted and not yet written or taken; they are no longer held.
uint64_t baseheldtake();

// Writes the lines held to standard error (descriptor 2), after a flush
// under way in another thread. Not from a signal handler.
void baseheldflush();

// The same from a signal handler (async-signal-safe): gives up when a flush
// is under way, which may be the interrupted thread's own.
void baseheldflushsafe();
