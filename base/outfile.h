// The one writer of every output file of both programs (weights files, timed
// dumps, result files). A target is written as opening it for writing would
// allow, and atomically wherever a rename can do it:
//
// - A regular file (or a name not yet taken) is written to a temporary file
//   beside it, flushed (and, when asked, synced), closed, and only then
//   renamed over it: a crash, a kill or a full disk never leaves a truncated
//   file and never destroys the earlier one. The replaced file keeps its
//   mode, owner and group; a new one gets mode 0666 less the umask, as a file
//   fopen creates. A file that opening for writing would refuse (mode 0444
//   for its user, a read-only file system) is refused.
// - A file with more than one hard link, one whose owner or group cannot be
//   carried over to a new file (another user's file), one beside which no
//   file can be made (an unwritable directory), and one that a rename cannot
//   replace although opening can (a sticky directory, a mount point) is
//   first written completely to a temporary file, then copied into the
//   target itself. A crash during that copy can leave such a target
//   truncated.
// - A target that exists and is not a regular file (/dev/null, a FIFO, a
//   terminal) is opened and written directly, never replaced. The open of a
//   FIFO waits for its reader, and a write waits while a FIFO, a pipe or a
//   terminal takes no more; each such wait is announced to baseoutwaithook,
//   through which a stop during training ends it (base/signals.h).
// - /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N and /proc/self/fd/N are
//   written through a duplicate of descriptor N at its current offset, after
//   standard output is flushed, never truncated.
// - A target written directly (the last two kinds) may be where standard
//   error goes: each write of its stream is preceded by the held lines
//   (base/heldlines.h).
// - A symbolic link is followed only where an ordinary open of the name
//   would follow it: the kernel resolves the name, so a link that
//   fs.protected_symlinks forbids (another user's link in a sticky
//   world-writable directory) is refused (EACCES), and the file it leads to
//   is written, its temporary file and rename in that file's directory.
//
// Temporary files: "." + the target's name (cut to fit the name limit) +
// ".zolv." + six random letters or digits, beside the target. Where the file
// system has O_TMPFILE the file has no name until it is complete, so a kill
// during the write leaves nothing; otherwise it has one from the start. Its
// writer holds an flock on it from its creation to its rename or removal: a
// temporary file of a target that no process has locked is stray (its writer
// was killed), and the first write or probe of a target in a process
// removes those. Every failure path removes the temporary file, and
// baseoutcleanup() does from a signal handler.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstdio>

struct OUTFILE {
  FILE* stream;       // where the content is written
  char* target;       // the file finally written (a link resolved)
  char* temp;         // the temporary file's name (it may not exist yet), or nullptr
  int tempfd;         // the temporary file, locked; -1 when writing directly
  bool named;         // the temporary file has its name already
  int how;            // how the target is written (outfile.cpp)
};

// Opens an output file. Returns false (nothing created, errno set) when the
// target would refuse to be opened for writing (an empty name, a directory:
// EISDIR, a mode that forbids it, a descriptor not open for writing), or
// when no temporary file can be made for it.
bool baseoutopen(OUTFILE* f, const char* name);

// Finishes an output file: flush, optional fsync, close, then the rename or
// the copy into the target. Returns false when any of these fails; the
// temporary file is then removed, and the earlier target is untouched unless
// a copy into it failed part way.
bool baseoutclose(OUTFILE* f, bool sync);

// Gives up an output file: closes and removes the temporary file.
void baseoutabort(OUTFILE* f);

// True when name could be opened by baseoutopen now: the target is opened as
// the final write will open it, with the temporary file and the descriptors
// that write needs, and an existing regular file is written no bytes (which
// a file of /proc that takes no writes refuses, for root too), then given
// up; nothing is left behind. A FIFO is
// not opened, since a reader waiting on it would take the close for the end
// of its data: its permissions are asked, and one without a reader passes
// (the final write waits for one); a socket does not.
bool baseoutprobe(const char* name);

// True when name is a FIFO that baseoutopen would open in place: its write
// waits for a reader.
bool baseoutwaitsreader(const char* name);

// True when name, as baseoutopen would write it (links followed as there, a
// descriptor name as its descriptor), is the same regular file (device and
// inode) as input, a file the run reads: writing it would destroy that
// input. Terminals, pipes, devices and files not yet there never are.
bool baseoutisinput(const char* name, const char* input);

// Called with true just before a write waits for its reader (the open of a
// FIFO that has none, a poll until a FIFO, a pipe or a terminal takes more)
// and with false once the wait is over; nullptr for none. A stop handler
// that must not leave a run waiting without end sets it (base/signals).
extern void (*baseoutwaithook)(bool waiting);

// Removes the temporary file currently open, if it has a name. Async-signal-safe.
void baseoutcleanup();

// Tests only: when true, temporary files are named from their creation, as
// where the file system has no O_TMPFILE.
extern bool baseoutnamedset;
