// Number text: the one reader and the one writer of the decimal numbers in
// every file of both programs (weights file, training set, recognition set,
// result file).
//
// Reading: white space of any kind separates numbers; a number is an optional
// "+" or "-", digits with at most one decimal point (at least one digit), and
// an optional exponent ("e" or "E", an optional sign, digits). Nothing else is
// a number: no "inf", "nan" or hex. A read scans the longest prefix of that
// syntax, as "%lf" does, so "1e+" is scanned whole. Two readings of it:
//  - an input item (basereaditem: the numbers of the training, recognition and
//    weights files): what was scanned must be a complete number ("1e", "+"
//    and "." are not), the byte behind it white space or the end of the
//    source ("1.5.5", "1-1", "0,5" and "0x1p3" are no numbers; that byte is
//    the only one looked at beyond the number), and its value must not
//    round to infinity;
//  - a number prefix (basereadnumber: option values): the longest complete
//    number within what was scanned ("1" of "1e+"), overflow giving
//    infinity.
// In both, a value that underflows reads as zero or a subnormal, correctly
// rounded. Reading is linear in the length of a number, however long. The
// reader pulls the source in chunks and only as far as the numbers asked for
// need, so a FIFO works and a small request over a huge file reads little.
// It never depends on the locale.
//
// Writing: baseformat writes exactly what printf("%f") writes in the C locale.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum NUMSTATUS : int {
  NUM_OK = 0,   // a number was read
  NUM_END = 1,  // only white space was left before the end of the source
  NUM_BAD = 2,  // the text after white space is not a complete number
  NUM_IOERR = 3,  // the source reported a read error
  NUM_RANGE = 4,  // a number whose value rounds to infinity
};

// A buffered reader over a file descriptor, or over a block of memory.
struct NUMREADER {
  int fd;            // source descriptor, or -1 for a memory or stream source
  FILE* stream;      // source stream without a descriptor (read with fread), or nullptr
  char* buf;         // owned buffer (file source) or the memory block
  size_t cap;        // capacity of buf (file source)
  size_t pos;        // next unread byte in buf
  size_t len;        // bytes valid in buf
  bool eof;          // the source has no more bytes
  bool ioerr;        // a read failed
  bool owned;        // buf was allocated by the reader
  bool track;        // lines are counted (basereadertrack)
  uint64_t line;     // with track: the line, from 1, of the byte at linepos
  size_t linepos;    // with track: where in buf the line count stands
};

// Opens a file of numbers for reading: a descriptor, or -1 when the name is
// empty, the file cannot be opened, or it is a directory (which opens on
// Linux but holds no text; errno is then EISDIR).
int baseopenread(const char* name);

// Starts reading a descriptor (not closed by the reader). Returns false when
// the buffer cannot be allocated.
bool basereaderfd(NUMREADER* r, int fd);

// Starts reading an open stdio stream through its descriptor; nothing must
// have been read from the stream before. A stream without a descriptor (a
// memory stream) is read through fread instead.
bool basereaderstream(NUMREADER* r, FILE* stream);

// Starts reading len bytes of memory (not copied; must outlive the reader).
void basereadermem(NUMREADER* r, const char* data, size_t len);

// Releases the reader's buffer.
void basereaderfree(NUMREADER* r);

// Where a reader stands, for a report that names the place (the checker):
// after basereadertrack, basereadline skips white space and gives the line,
// from 1, of the next byte, and basereadtoken copies the text there. Neither
// changes what the reads return. Counting lines costs a pass over the
// bytes, so only a reader that is tracked counts them.
void basereadertrack(NUMREADER* r);
uint64_t basereadline(NUMREADER* r);

// Copies the text at the reader's position, up to the next white space, into
// out (at most max - 1 bytes, terminated; the whole text's length is
// returned) and moves past all of it: after NUM_BAD or NUM_RANGE, the text
// that was refused, so that reading can go on behind it.
size_t basereadtoken(NUMREADER* r, char* out, size_t max);

// Bytes asked for by each read of the source (65536). Tests lower it to put
// numbers across chunk boundaries; a number longer than the buffer grows it.
extern size_t basereadchunk;

// Skips white space and reads one input item into *x: NUM_BAD when the
// longest prefix of a number there is not a complete number or is followed
// by a byte that is not white space, NUM_RANGE when its value rounds to
// infinity. On anything but NUM_OK, *x is left unchanged
// and the reader stays in front of the offending text. A buffer that cannot
// grow for an over-long number counts as NUM_IOERR.
NUMSTATUS basereaditem(NUMREADER* r, double* x);

// Skips white space and reads the longest complete number there into *x
// (overflow gives infinity); NUM_BAD when there is none. Otherwise as
// basereaditem.
NUMSTATUS basereadnumber(NUMREADER* r, double* x);

// Skips white space; true when the source then ends (only white space was
// left), false when any other byte follows or a read error occurs.
bool basereadonlyspace(NUMREADER* r);

// Writes x as printf("%f") does (C locale) into out, which holds at least
// NUMTEXT_MAX bytes; returns the length written (no terminator).
constexpr size_t NUMTEXT_MAX = 330;
size_t baseformat(double x, char* out);

// Appends x formatted as by "%f" followed by suffix to stream; false on a
// write error.
bool basewritenumber(FILE* stream, double x, const char* suffix);
