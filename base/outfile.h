// The one writer of every output file of both programs (weights files, timed
// dumps, result files): the new content goes to a temporary file beside the
// target, is flushed (and, when asked, synced to disk), closed, and only then
// renamed over the target. A crash, a kill or a full disk during the write
// never leaves a truncated file and never destroys the earlier one.
//
// - A target that exists and is not a regular file (/dev/null, a FIFO, a
//   terminal) is opened and written directly, never replaced.
// - A symbolic link is followed; the file it points to is replaced.
// - The new file gets mode 0666 less the umask, as a file fopen creates.
// - The temporary file has a unique name beside the target and is removed on
//   every failure path, and by nnoutcleanup() from a signal handler.
#pragma once

#include <cstdio>

struct OUTFILE {
  FILE* stream;       // where the content is written
  char* target;       // the file finally written (a link resolved)
  char* temp;         // the temporary file, or nullptr when writing directly
};

// Opens an output file. Returns false (nothing created, errno set) when the
// temporary file, or a non-regular target, cannot be opened for writing.
bool nnoutopen(OUTFILE* f, const char* name);

// Finishes an output file: flush, optional fsync, close, rename over the
// target. Returns false when any of these fails; the temporary file is then
// removed and the earlier target is untouched.
bool nnoutclose(OUTFILE* f, bool sync);

// Gives up an output file: closes and removes the temporary file.
void nnoutabort(OUTFILE* f);

// True when a temporary file can be created (and is removed again) in the
// directory of name, and name is not an existing directory.
bool nnoutprobe(const char* name);

// Removes the temporary file currently open, if any. Async-signal-safe.
void nnoutcleanup();
