// Signals in both programs.
//
// The stops, SIGINT, SIGTERM and SIGHUP, are taken by a watcher thread
// (sigwaitinfo; every other thread blocks them, so that none of the engine's
// threads ever runs a handler), where their disposition at start is the
// default; a signal ignored at start (nohup, a background job of a script)
// stays ignored, and SIGPIPE and SIGXFSZ, which main() ignores, stay
// ignored (a closed pipe or a file-size limit fails the write instead).
//   - Outside training (before "start", in zolvish): the temporary output
//     file under way is removed, then the signal takes its default action.
//   - During training (basestoparm): the first stop sets the flag that asks
//     training to stop, which then saves and ends (baseexitsignal). A stop
//     within 1 s (monotonic clock) of the first belongs to the same request
//     (a signal sent to the process and then to its group arrives twice); a
//     later one ends at once: standard output is flushed, "<program>:
//     stopped before the weights were written" goes to standard error, the
//     temporary file is removed, and the process dies by that signal.
//   - During training, while a dump waits for its reader (the open of a FIFO
//     that has none, a write into a full pipe: baseoutwaithook), a stop ends
//     at once, unsaved, as a later one does: the wait may never end. A stop
//     asked for before such a wait ends the process when the wait begins.
//   - Once saved (basestopsaved): a stop ends the process at once.
// Every other signal whose default action ends the process and whose
// disposition at start is the default gets a handler that removes the
// temporary file under way, then lets the signal take its default action.
// Where the watcher thread cannot be made, the stops are handled the same
// way by a handler (without the flush of standard output, which a handler
// may not do).
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <atomic>

// Sets up the signals of a run, before any other thread exists.
void basesignalsinit();

// Training begins: from now on the first stop sets *flag to 1.
void basestoparm(std::atomic<int>* flag);

// The final dump is done: a stop from now on ends the process at once.
void basestopsaved();

// The signal of the first stop during training, or 0.
int basestopsignal();

// Removes any temporary output file, then lets the signal take its default
// action (it is delivered again when the handler returns). Async-signal-safe.
void basediehandler(int sig);
